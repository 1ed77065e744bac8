"""The viewer hold on the real binary: real feeder and destination ffmpeg children pushing to a real RTMP or
SRT listener on loopback, the fallback picture, the switch to the live program of an RTMP publisher and back,
an unbroken recorded stream, the phases in "/health", a destination that goes away and comes back, and the
stream key kept out of the log."""
import glob
import json
import os
import secrets
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import (FFMPEG, FFPROBE, PeerLog, child_pids, listening_peer, process_alive, process_cmdline,
                      socket_inodes, tcp_listening, udp_bound, wait_until, watch)

HOLD_COLOR = (0x33, 0x66, 0xCC)
LIVE_COLOR = (0xE0, 0x40, 0x20)
WIDTH, HEIGHT, FPS = 320, 180, 15
FRAME_BYTES = WIDTH * HEIGHT * 3
# YUV 4:2:0 and back moves a solid colour by a few steps per channel.
COLOR_TOLERANCE = 14
MAX_TIMESTAMP_GAP = 1.0


def hex_color(rgb):
    return "0x" + "".join(f"{c:02X}" for c in rgb)


class Destination:
    """A streaming platform stand-in: an ffmpeg listener that records what it receives as 1-second MPEG-TS
    segments. It serves one connection; `restart` brings it back on the same port with a new recording."""

    def __init__(self, protocol, workdir):
        self.protocol = protocol
        self.workdir = workdir
        self.key = "sk_" + secrets.token_hex(8)
        self.port = None
        self.proc = None
        self.run = 0

    @property
    def url(self):
        if self.protocol == "rtmp":
            return f"rtmp://127.0.0.1:{self.port}/app/{self.key}"
        return f"srt://127.0.0.1:{self.port}?streamid={self.key}&latency=200000"

    def _listen(self, port):
        self.port = port
        if self.protocol == "rtmp":
            source = ["-listen", "1", "-i", self.url]
        else:
            source = ["-i", f"srt://127.0.0.1:{port}?mode=listener&latency=200000"]
        self.proc = subprocess.Popen(
            [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "warning"] + source +
            ["-map", "0", "-c", "copy", "-f", "segment", "-segment_time", "1", "-segment_format", "mpegts",
             os.path.join(self.dir, "seg%05d.ts")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log.file)
        return self.proc

    def start(self):
        """The first start picks the port; later ones come back on it, the port the relay was given."""
        self.run += 1
        self.dir = os.path.join(self.workdir, f"recording-{self.run}")
        os.makedirs(self.dir)
        self.log = watch(PeerLog(f"{self.protocol} destination, run {self.run}"))
        if self.port is None:
            listening_peer(self._listen, "tcp" if self.protocol == "rtmp" else "udp")
            return
        self._listen(self.port)
        ready = tcp_listening if self.protocol == "rtmp" else udp_bound
        wait_until(lambda: ready(self.port), 30, message=f"{self.protocol} destination listening on {self.port}")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=10)

    def alive(self):
        return self.proc.poll() is None

    def segments(self):
        """Complete segments, oldest first: the newest one is still being written."""
        return sorted(glob.glob(os.path.join(self.dir, "seg*.ts")))[:-1]


def decode_last_frame(path):
    out = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"], capture_output=True, timeout=60).stdout
    if len(out) < FRAME_BYTES:
        return None
    return out[len(out) - FRAME_BYTES:]


def pixel(frame, x, y):
    at = (y * WIDTH + x) * 3
    return tuple(frame[at:at + 3])


def near(rgb, want):
    return all(abs(a - b) <= COLOR_TOLERANCE for a, b in zip(rgb, want))


def newest_picture(destination):
    """The centre pixel of the last frame of the newest complete segment."""
    segments = destination.segments()
    if not segments:
        return None
    frame = decode_last_frame(segments[-1])
    return pixel(frame, WIDTH // 2, HEIGHT // 2) if frame else None


def wait_picture(destination, want, timeout=90):
    seen = []

    def shows():
        rgb = newest_picture(destination)
        seen.append(rgb)
        return rgb is not None and near(rgb, want)
    wait_until(shows, timeout, interval=0.5, message=f"picture {want} at the destination (last seen {seen[-3:]})")


def loudest_sample(path):
    out = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-"],
                         capture_output=True, timeout=60).stdout
    samples = [int.from_bytes(out[i:i + 2], "little", signed=True) for i in range(0, len(out) - 1, 2)]
    return max((abs(s) for s in samples), default=None)


def stream_times(path, stream):
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", stream, "-show_entries", "packet=dts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True, timeout=120).stdout
    values = (line.split(",")[0].strip() for line in out.splitlines())
    return sorted(float(v) for v in values if v not in ("", "N/A"))


def recorded_times(destination, tmp_path):
    """The packet times of each stream of the recording so far, joined."""
    joined = os.path.join(tmp_path, f"joined-{destination.run}.ts")
    with open(joined, "wb") as out:
        for segment in destination.segments():
            with open(segment, "rb") as f:
                out.write(f.read())
    return {stream: stream_times(joined, stream) for stream in ("v:0", "a:0")}


def assert_unbroken(destination, tmp_path):
    """The recording, joined, is one stream: video and audio without a timestamp gap over 1 s. It is looked at
    once it covers more than 10 s: the recording keeps pace with the wall clock, so how soon that is depends
    only on how fast the steps before went."""
    def long_enough():
        times = recorded_times(destination, tmp_path)
        covered = all(len(t) > 10 and t[-1] - t[0] > 10 for t in times.values())
        return times if covered else None
    def describe():
        ends = {stream: (t[:1], t[-1:]) for stream, t in recorded_times(destination, tmp_path).items()}
        return f"a recording over 10 s (first and last times: {ends})"
    times = wait_until(long_enough, 90, interval=1, message=_Lazy(describe))
    for stream, t in times.items():
        gaps = [b - a for a, b in zip(t, t[1:])]
        assert max(gaps) <= MAX_TIMESTAMP_GAP, f"stream {stream}: timestamp gap of {max(gaps):.3f}s"


class _Lazy:
    """A failure message built only when it is shown."""

    def __init__(self, build):
        self.build = build

    def __str__(self):
        return self.build()

    def __format__(self, spec):
        return self.build()


class HealthWatch:
    """Polls "/health" in the background and keeps every distinct viewer-hold record, in order."""

    def __init__(self, relay):
        self.relay = relay
        self.records = []
        self.texts = set()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _poll(self):
        while not self._stop.is_set():
            try:
                text = requests.get(self.relay.url("/health"), timeout=5).text
                hold = json.loads(text)["viewer_hold"]
                with self._lock:
                    self.texts.add(text)
                    if not self.records or self.records[-1] != hold:
                        self.records.append(hold)
            except (requests.RequestException, ValueError, KeyError):
                pass
            self._stop.wait(0.05)

    def current(self):
        with self._lock:
            return dict(self.records[-1]) if self.records else {}

    def phases(self):
        """The phases seen, repeats folded."""
        with self._lock:
            phases = []
            for record in self.records:
                if not phases or phases[-1] != record["phase"]:
                    phases.append(record["phase"])
            return phases

    def all_records(self):
        with self._lock:
            return list(self.records)

    def wait(self, predicate, timeout=90, message="viewer-hold state"):
        def describe():
            relay = self.relay
            return (f"{message}; records: {self.all_records()[-6:]}; relay exit: {relay.proc.poll()}; "
                    f"stderr:\n" + "\n".join(relay.stderr_lines) + f"; log tail:\n" + "\n".join(relay.lines[-40:]))
        return wait_until(lambda: predicate(self.current()), timeout, message=_Lazy(describe))

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


def hold_env(destination):
    return {
        "VELMORA_LOG": "info,velmora_relay::destination_hold=debug",
        "VELMORA_VIEWER_HOLD_ENABLED": "true",
        "VELMORA_VIEWER_HOLD_DESTINATION_URL": destination.url,
        "VELMORA_VIEWER_HOLD_WIDTH": str(WIDTH),
        "VELMORA_VIEWER_HOLD_HEIGHT": str(HEIGHT),
        "VELMORA_VIEWER_HOLD_FPS": str(FPS),
        "VELMORA_VIEWER_HOLD_VIDEO_BITRATE_KBPS": "300",
        "VELMORA_VIEWER_HOLD_AUDIO_BITRATE_KBPS": "64",
        "VELMORA_VIEWER_HOLD_COLOR": hex_color(HOLD_COLOR),
        "VELMORA_VIEWER_HOLD_RESTART_DELAY_MS": "500",
    }


def rtmp_publisher(peers, relay, size=(WIDTH, HEIGHT), fps=FPS, bitrate="300k", picture=None):
    """An encoder pushing a solid live colour (or another lavfi picture) with a tone to the relay's RTMP
    bridge."""
    picture = picture or f"color=c={hex_color(LIVE_COLOR)}:s={size[0]}x{size[1]}:r={fps}"
    wait_until(lambda: tcp_listening(relay.rtmp_port), 60, message=f"RTMP bridge on {relay.rtmp_port}")
    return peers.start([
        FFMPEG, "-hide_banner", "-loglevel", "error", "-re",
        "-f", "lavfi", "-i", picture,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        "-g", str(fps), "-b:v", bitrate, "-c:a", "aac", "-b:a", "64k",
        "-f", "flv", f"rtmp://127.0.0.1:{relay.rtmp_port}/live/velmora"])


def hold_children(relay):
    """The relay's ffmpeg children by role."""
    roles = {}
    for pid in child_pids(relay.proc.pid):
        if not process_alive(pid):
            continue
        argv = process_cmdline(pid)
        if not argv or "ffmpeg" not in argv[0]:
            continue
        if "-listen" in argv:
            role = "bridge"
        elif any(a.startswith("color=c=") for a in argv):
            role = "fallback"
        elif "-filter_complex" in argv:
            role = "live"
        else:
            role = "publisher"
        roles.setdefault(role, []).append(pid)
    return roles


def udp_ports(pid):
    """The local ports of the process's UDP sockets, IPv4 and IPv6, from /proc/net/udp and udp6."""
    inodes = socket_inodes(pid)
    ports = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[9]) in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def assert_hops_are_pipes(relay, protocol):
    """The feeders write to standard output and the destination ffmpeg reads standard input: none of them
    holds a UDP socket, but for an SRT destination's own connection."""
    children = hold_children(relay)
    publisher = children["publisher"][0]
    argv = process_cmdline(publisher)
    assert argv[argv.index("-i") + 1] == "pipe:0", argv
    assert os.readlink(f"/proc/{publisher}/fd/0").startswith("pipe:"), "destination input is not a pipe"
    for feeder in children.get("fallback", []) + children.get("live", []):
        assert process_cmdline(feeder)[-1] == "pipe:1", process_cmdline(feeder)
        assert os.readlink(f"/proc/{feeder}/fd/1").startswith("pipe:"), "feeder output is not a pipe"
        assert not udp_ports(feeder), (feeder, udp_ports(feeder))
    assert len(udp_ports(publisher)) <= (1 if protocol == "srt" else 0), udp_ports(publisher)


@pytest.mark.parametrize("protocol", ["rtmp", "srt"])
def test_viewer_hold_keeps_the_destination_fed(relay_factory, peers, tmp_path, protocol):
    destination = Destination(protocol, str(tmp_path))
    destination.start()
    relay = relay_factory(env=hold_env(destination), ready=False)
    watch = HealthWatch(relay)
    try:
        relay.wait_ready()
        run_the_hold(relay, destination, watch, peers, str(tmp_path))
    finally:
        watch.stop()
        destination.kill()


def run_the_hold(relay, destination, watch, peers, tmp_path):
    # No ingest: the fallback picture in the hold colour, with silence.
    watch.wait(lambda h: h.get("phase") == "holding" and h["publisher_running"], message="holding")
    assert watch.phases()[0] == "starting", watch.phases()
    assert watch.current()["target_protocol"] == destination.protocol
    assert_hops_are_pipes(relay, destination.protocol)
    wait_picture(destination, HOLD_COLOR)
    loudest = loudest_sample(destination.segments()[-1])
    assert loudest is not None and loudest < 64, f"fallback audio is not silent (peak {loudest})"
    assert "live" not in hold_children(relay)

    # An RTMP publisher: the live picture reaches the destination.
    publisher = rtmp_publisher(peers, relay)
    watch.wait(lambda h: h.get("phase") == "live", message="live")
    # The default live input: the relay's own playlist on the port the system chose for it (PORT=0).
    assert relay.env["PORT"] == "0"
    feeder = wait_until(lambda: hold_children(relay).get("live"), 30, message="the live feeder")[0]
    assert f"http://127.0.0.1:{relay.port}/live/stream.m3u8" in process_cmdline(feeder)
    live = watch.current()
    assert live["ingest_live"] and live["forwarding_live"] and live["publisher_running"]
    wait_picture(destination, LIVE_COLOR)

    # The publisher stops: back to the fallback.
    publisher.kill()
    publisher.wait(timeout=10)
    watch.wait(lambda h: h.get("phase") == "holding" and not h["ingest_live"], message="holding after live")
    assert not watch.current()["forwarding_live"]
    wait_picture(destination, HOLD_COLOR)
    wait_until(lambda: "live" not in hold_children(relay), 30, message="live feeder gone")

    # One attempt carried all of it, and the destination's stream never ended.
    assert watch.phases()[:4] == ["starting", "holding", "live", "holding"], watch.phases()
    assert watch.current()["restart_count"] == 0
    assert destination.alive()
    assert_unbroken(destination, tmp_path)
    assert len(relay.find_log(r"Viewer hold publisher connected to destination")) >= 1
    assert relay.find_log(r"INFO velmora_relay::destination_hold: Viewer hold publisher starting protocol="
                          rf"{destination.protocol} input=relay-hls resolution={WIDTH}x{HEIGHT}@{FPS}$")

    # The destination goes away: attempts fail and are retried, redacted, without a relay restart.
    children = hold_children(relay)
    old_feeders = children.get("fallback", []) + children.get("publisher", [])
    destination.kill()
    watch.wait(lambda h: h.get("phase") == "failed" and h["last_error"], message="failed")
    watch.wait(lambda h: h.get("phase") == "reconnecting" and h["restart_count"] >= 1, message="reconnecting")
    watch.wait(lambda h: h["restart_count"] >= 3, message="repeated attempts")
    wait_until(lambda: not any(process_alive(p) for p in old_feeders), 30,
               message="the ended attempt's ffmpeg children gone")
    errors = [r["last_error"] for r in watch.all_records() if r["last_error"]]
    assert any("<destination-redacted>" in e for e in errors) or destination.protocol == "rtmp", errors
    assert all(destination.key not in e for e in errors)
    warn = relay.wait_for_log(r"WARN velmora_relay::destination_hold: Viewer hold publisher stopped; retrying "
                              r"in 500 ms: ffmpeg exited with status exit code: ")
    assert warn

    # It comes back: the stream resumes, in the same relay process.
    destination.start()
    watch.wait(lambda h: h.get("phase") == "holding" and h["publisher_running"], message="holding again")
    wait_picture(destination, HOLD_COLOR)
    assert relay.proc.poll() is None
    assert watch.phases()[-2:] == ["reconnecting", "holding"], watch.phases()
    roles = hold_children(relay)
    assert len(roles.get("fallback", [])) == 1 and len(roles.get("publisher", [])) == 1, roles

    # The stream key never reached the log or "/health".
    assert destination.key not in relay.log_text()
    assert relay.find_log(r"DEBUG velmora_relay::destination_hold: viewer hold ffmpeg: .*<destination-redacted>")
    assert all(destination.key not in text for text in watch.texts)

    # Killed with SIGKILL, the relay takes every ffmpeg child with it.
    pids = [p for group in hold_children(relay).values() for p in group]
    relay.proc.send_signal(signal.SIGKILL)
    relay.proc.wait(timeout=10)
    wait_until(lambda: not any(process_alive(p) for p in pids), 30, message="ffmpeg children gone with the relay")


class SilentDestination:
    """A hung ingest server: accepts every TCP connection and never answers or reads."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.key = "sk_" + secrets.token_hex(8)
        self.url = f"rtmp://127.0.0.1:{self.port}/app/{self.key}"
        self.protocol = "rtmp"
        self.accepted = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.server.close()
        for conn in self.accepted:
            conn.close()


def test_viewer_hold_gives_up_on_a_destination_that_never_answers(relay_factory):
    destination = SilentDestination()
    relay = relay_factory(env=hold_env(destination), ready=False)
    watch = HealthWatch(relay)
    try:
        relay.wait_ready()
        # The attempt is given up after the destination's I/O timeout, not held for good.
        watch.wait(lambda h: h.get("phase") == "failed" and h["last_error"], timeout=25, message="failed")
        first = watch.current()
        assert "timed out" in first["last_error"], first
        assert destination.key not in first["last_error"]
        watch.wait(lambda h: h["restart_count"] >= 2, timeout=60, message="retried")
        assert len(destination.accepted) >= 2
    finally:
        watch.stop()
        destination.close()


def test_viewer_hold_ends_the_attempt_when_the_destination_freezes(relay_factory, peers, tmp_path):
    destination = Destination("rtmp", str(tmp_path))
    destination.start()
    relay = relay_factory(env=hold_env(destination), ready=False)
    watch = HealthWatch(relay)
    try:
        relay.wait_ready()
        watch.wait(lambda h: h.get("phase") == "holding" and h["publisher_running"], message="holding")
        # A moving picture fills the hold's bitrate: the frozen listener's system then stops acknowledging
        # within seconds (a solid slate of a few kB/s would keep its receive buffer taking data for a minute).
        rtmp_publisher(peers, relay, picture=f"testsrc2=s={WIDTH}x{HEIGHT}:r={FPS},noise=alls=40:allf=t")
        watch.wait(lambda h: h.get("phase") == "live", message="live")
        recorded = len(destination.segments())
        wait_until(lambda: len(destination.segments()) >= recorded + 2, 60, message="the live recording")
        publisher = hold_children(relay)["publisher"][0]
        destination.proc.send_signal(signal.SIGSTOP)
        frozen = time.monotonic()

        def failed_for_it():
            return [r for r in watch.all_records()
                    if r["phase"] == "failed" and r["last_error"] and "took no data" in r["last_error"]]
        failed = wait_until(failed_for_it, 20, interval=0.05, message="failed after the destination froze")
        noticed = time.monotonic() - frozen
        assert failed[0]["last_error"] == "destination took no data for 10 s", failed
        assert failed[0]["restart_count"] >= 1
        assert not process_alive(publisher), "the stalled destination ffmpeg was left running"
        assert relay.wait_for_log(r"WARN velmora_relay::destination_hold: Viewer hold publisher stopped; "
                                  r"retrying in 500 ms: destination took no data for 10 s")
        print(f"frozen destination noticed after {noticed:.1f} s")
    finally:
        watch.stop()
        if destination.proc.poll() is None:
            destination.proc.send_signal(signal.SIGCONT)
        destination.kill()
