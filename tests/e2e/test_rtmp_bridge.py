"""The RTMP bridge on the real binary: ffmpeg in listen mode fed by a real RTMP publisher, its HLS output
and OBS feed, the restart after each publisher, the stream key, a missing ffmpeg and the child's fate."""
import datetime
import os
import re
import signal
import socket
import subprocess
import time

import pytest
import requests

from conftest import Picked, ffprobe_streams, process_alive, process_cmdline, tcp_listening, wait_until

TARGET = "velmora_relay::rtmp_proxy"
NOT_FOUND = ("RTMP ingest bridge failed: ffmpeg not found. Install ffmpeg or set FFMPEG_BIN to the full "
             "ffmpeg path.")


def push_url(relay, app="live", key="velmora"):
    return f"rtmp://127.0.0.1:{relay.rtmp_port}/{app}/{key}"


def sessions(relay):
    return requests.get(relay.url("/sessions"), timeout=10).json()


def states(relay):
    return sorted(s["state"] for s in sessions(relay))


def ingest_live(relay):
    return requests.get(relay.url("/health"), timeout=10).json()["viewer_hold"]["ingest_live"]


def log_time(line):
    return datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")


def playlist_segments(path):
    try:
        with open(path) as f:
            return [l.strip() for l in f if l.strip().endswith(".ts")]
    except OSError:
        return []


def listening_lines(relay):
    return relay.find_log(rf" INFO {TARGET}: RTMP ingest bridge listening at ")


def wait_listening(relay, count=1):
    return wait_until(lambda: len(listening_lines(relay)) >= count and listening_lines(relay), 60,
                      message=f"bridge run {count} listening")


def push_when_ready(relay, peers, **kwargs):
    """Publishes once the current run's ffmpeg listens (the run logs its line before ffmpeg binds)."""
    seconds = kwargs.pop("seconds", 300)
    wait_until(lambda: tcp_listening(relay.rtmp_port), 60, message=f"RTMP listener on {relay.rtmp_port}")
    return peers.rtmp_push(push_url(relay, **kwargs), seconds=seconds)


def bridge_child(relay):
    """The bridge's ffmpeg: the relay's ffmpeg child in RTMP listen mode."""
    children = [p for p in relay.ffmpeg_children() if "-listen" in process_cmdline(p)]
    return children[0] if children else None


def obs_socket():
    """OBS's side of the feed, on a port the system chose: the relay is then started with it."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.2)
    return sock, {"OBS_MEDIA_PORT": str(sock.getsockname()[1])}


def receive(sock, count, timeout):
    datagrams = []
    deadline = time.monotonic() + timeout
    while len(datagrams) < count and time.monotonic() < deadline:
        try:
            datagrams.append(sock.recv(65536))
        except socket.timeout:
            pass
    return datagrams


def wait_state(relay, wanted, timeout=90):
    return wait_until(lambda: states(relay) == sorted(wanted), timeout,
                      message=f"sessions {sorted(wanted)} (have {states(relay)})")


def test_publisher_reaches_hls_http_and_the_obs_feed(relay_factory, peers):
    key = "e2e-k3y-Secret"
    sock, obs = obs_socket()
    relay = relay_factory(env={"RTMP_APP": "studio", "RTMP_STREAM_KEY": key, "RTMP_INGEST_PORT": Picked("+{}"),
                               **obs})
    port = relay.rtmp_port
    playlist = os.path.join(relay.hls_dir, "stream.m3u8")
    line = wait_listening(relay)[0]
    assert line.endswith(f"RTMP ingest bridge listening at rtmp://localhost:{port}/studio/<redacted> and writing "
                         f"OBS media feed udp://@127.0.0.1:{relay.obs_port} plus fallback {playlist}")
    pid = wait_until(lambda: bridge_child(relay), 30, message="bridge ffmpeg child")
    argv = process_cmdline(pid)
    assert len(argv) == 46
    assert argv[15] == f"rtmp://0.0.0.0:{port}/studio/{key}"
    assert argv[24] == f"udp://127.0.0.1:{relay.obs_port}?pkt_size=1316"
    assert argv[44:] == [os.path.join(relay.hls_dir, "stream-%d.ts"), playlist]
    assert wait_state(relay, ["Pending"]) and ingest_live(relay) is False

    try:
        push_when_ready(relay, peers, app="studio", key=key)
        relay.wait_for_log(rf" INFO {TARGET}: ffmpeg: Input #0, flv, from "
                           rf"'rtmp://0\.0\.0\.0:{port}/studio/<redacted>':$", 60)
        wait_state(relay, ["Active"])
        assert sessions(relay)[0]["active_links"] == 1
        assert ingest_live(relay) is True

        datagrams = receive(sock, 300, 60)
    finally:
        sock.close()
    assert len(datagrams) == 300
    # pkt_size is the largest datagram: whole 188-byte TS packets, filled to 1316 unless the muxer flushes.
    sizes = [len(d) for d in datagrams]
    assert max(sizes) == 1316 and all(size % 188 == 0 for size in sizes)
    assert sizes.count(1316) > len(sizes) / 2
    assert all(d[i] == 0x47 for d in datagrams for i in range(0, len(d), 188))

    segments = wait_until(lambda: len(playlist_segments(playlist)) >= 3 and playlist_segments(playlist), 90,
                          message=f"three segments in {playlist}")
    numbers = [int(re.fullmatch(r"stream-(\d+)\.ts", s).group(1)) for s in segments]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
    started = log_time(line).replace(tzinfo=datetime.timezone.utc).timestamp()
    assert started - 5 <= numbers[0] <= time.time()  # numbered from the epoch second of ffmpeg's start

    served = requests.get(relay.url("/live/stream.m3u8"), timeout=10)
    assert served.status_code == 200 and served.text.startswith("#EXTM3U")
    assert ffprobe_streams(relay.url("/live/stream.m3u8")) == ["audio", "video"]
    assert key not in relay.log_text()


@pytest.mark.parametrize("ending", ["ends", "killed"])
def test_each_publisher_gets_a_new_run_and_session(relay, peers, ending):
    wait_listening(relay)
    late = os.path.join(relay.hls_dir, "stream-1.ts")
    open(late, "wb").close()  # stale files are cleared by the first run only

    first = push_when_ready(relay, peers, seconds=4 if ending == "ends" else 300)
    wait_state(relay, ["Active"])
    assert ingest_live(relay) is True
    if ending == "killed":
        first.kill()
    first.wait(timeout=60)

    second_run = wait_listening(relay, 2)[1]
    lines = relay.lines[:]
    restart = next(i for i, l in enumerate(lines) if "Restarting RTMP ingest bridge" in l)
    last_ffmpeg = [l for l in lines[:restart] if f" {TARGET}: ffmpeg: " in l][-1]
    pause = (log_time(second_run) - log_time(last_ffmpeg)).total_seconds()
    assert 0.45 <= pause <= 3.0, f"{pause}s from ffmpeg's last line to the next run"
    ended = ["Stopped"] if ending == "ends" else ["Failed", "Stopped"]
    wait_until(lambda: states(relay) in [sorted([e, "Pending"]) for e in ended], 30,
               message=f"first session ended ({states(relay)})")
    assert ingest_live(relay) is False
    if ending == "ends":
        assert [s["live_seconds"] for s in sessions(relay) if s["state"] == "Stopped"][0] >= 2
    assert os.path.exists(late)

    push_when_ready(relay, peers)
    wait_until(lambda: states(relay).count("Active") == 1 and len(states(relay)) == 2, 90,
               message=f"second session Active ({states(relay)})")
    assert ingest_live(relay) is True
    playlist = os.path.join(relay.hls_dir, "stream.m3u8")
    wait_until(lambda: playlist_segments(playlist), 90, message="segments of the second run")


def test_wrong_stream_key_does_not_get_through(relay_factory, peers, tmp_path):
    hls = tmp_path / "nested" / "folders" / "live"  # created with every missing parent
    sock, obs = obs_socket()
    relay = relay_factory(env={"RTMP_STREAM_KEY": "right-k3y", **obs}, hls_dir=str(hls))
    wait_listening(relay)
    playlist = hls / "stream.m3u8"
    try:
        wrong = push_when_ready(relay, peers, key="wrong-k3y")
        relay.wait_for_log(rf" WARN {TARGET}: RTMP ingest bridge refused a publisher with a wrong stream key$")
        relay.wait_for_log(rf" INFO {TARGET}: ffmpeg: .*Unexpected stream <redacted>, expecting <redacted>$")
        relay.wait_for_log(rf" WARN {TARGET}: ffmpeg exited with status exit code: 137$")
        wait_until(lambda: wrong.poll() is not None, 60, message="refused publisher gone")
        wait_listening(relay, 2)
        assert receive(sock, 1, 2) == []
        assert not playlist.exists()
        assert states(relay) == ["Failed", "Pending"]
        assert ingest_live(relay) is False
        assert not relay.find_log(r"Input #0|Stream mapping:")

        push_when_ready(relay, peers, key="right-k3y")
        wait_until(lambda: "Active" in states(relay), 90, message=f"right key Active")
        assert len(receive(sock, 10, 60)) == 10
    finally:
        sock.close()
    wait_until(lambda: playlist_segments(str(playlist)), 90, message="segments for the right key")
    text = relay.log_text()
    assert "right-k3y" not in text and "wrong-k3y" not in text


def test_without_ffmpeg_each_run_fails_and_retries(relay_factory):
    relay = relay_factory(env={"FFMPEG_BIN": None, "PATH": "/nonexistent"})
    pattern = rf" ERROR {TARGET}: {re.escape(NOT_FOUND)}$"
    errors = wait_until(lambda: len(relay.find_log(pattern)) >= 3 and relay.find_log(pattern), 60,
                        message=f"three failed runs")
    gaps = [(log_time(b) - log_time(a)).total_seconds() for a, b in zip(errors, errors[1:])]
    assert all(gap >= 0.45 for gap in gaps), gaps
    assert len(relay.find_log(rf" INFO {TARGET}: Restarting RTMP ingest bridge$")) >= 2
    assert sessions(relay) == []
    assert listening_lines(relay) == []
    assert relay.ffmpeg_children() == []


def test_stale_stream_output_is_cleared_before_the_first_run(relay_factory, tmp_path):
    hls = tmp_path / "live"
    hls.mkdir()
    stale = ["stream.m3u8", "stream-17.ts", "stream0.ts", "streams.m4s"]
    kept = ["srt-1.ts", "srt-1.m3u8", "stream.m3u8.tmp", "stream.mp4"]
    for name in stale + kept:
        (hls / name).write_bytes(b"x")
    relay = relay_factory(hls_dir=str(hls))
    wait_listening(relay)
    assert sorted(os.listdir(hls)) == sorted(kept)


def test_ffmpeg_gets_no_terminal_input_and_no_unread_output_pipe(relay_factory):
    relay = relay_factory(stdin=subprocess.PIPE)  # the relay's own input is not /dev/null here
    pid = wait_until(lambda: bridge_child(relay), 60, message="bridge ffmpeg child")
    streams = [os.readlink(f"/proc/{pid}/fd/{n}") for n in (0, 1, 2)]
    assert os.readlink(f"/proc/{relay.proc.pid}/fd/0").startswith("pipe:")
    assert streams[:2] == ["/dev/null", "/dev/null"]
    assert streams[2].startswith("pipe:")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_killing_the_relay_leaves_no_ffmpeg(relay, peers, sig):
    pid = wait_until(lambda: bridge_child(relay), 60, message="bridge ffmpeg child")
    push_when_ready(relay, peers)
    wait_state(relay, ["Active"])
    relay.proc.send_signal(sig)
    relay.proc.wait(timeout=30)
    wait_until(lambda: not process_alive(pid), 30, message=f"ffmpeg {pid} gone after the relay's death")
