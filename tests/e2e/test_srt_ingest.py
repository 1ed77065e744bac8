"""SRT callers pushed through the real relay: sessions, ffmpeg children, HLS output and the "/live" route."""
import asyncio
import json
import os
import re
import threading

import pytest
import requests

from conftest import FFMPEG, child_pids, ffprobe_streams, process_alive, process_cmdline, stand_in, wait_until

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
PLAYLIST_TYPE = "application/vnd.apple.mpegurl"


def session_children(relay):
    """The relay's live children that serve SRT sessions (reading "pipe:0"); the RTMP bridge's ffmpeg is not one."""
    return [p for p in child_pids(relay.proc.pid) if process_alive(p) and "pipe:0" in process_cmdline(p)]


def started_session(relay, stream_name, known=()):
    """The id of a session whose task logged its start for this stream name (one not in `known`)."""
    def find():
        for line in relay.find_log(rf"SRT ingest: session ({UUID}) started for {re.escape(stream_name)} from "):
            sid = re.search(rf"session ({UUID}) started", line).group(1)
            if sid not in known:
                return sid
        return None
    return wait_until(find, 60, message=f"session start for {stream_name}")


def ended_bytes(relay, sid, stream_name, timeout=60):
    line = relay.wait_for_log(rf"SRT ingest: session {sid} ended for {re.escape(stream_name)} \((\d+) bytes received\)$",
                              timeout)[0]
    return int(re.search(r"\((\d+) bytes received\)$", line).group(1))


def playlist_segments(text):
    return [l for l in text.splitlines() if l and not l.startswith("#")]


def wait_for_hls(relay, sid, segments=2):
    """The playlist of the session on disk, listing at least `segments` segments that exist on disk."""
    path = os.path.join(relay.hls_dir, f"srt-{sid}.m3u8")

    def ready():
        with open(path) as f:
            names = playlist_segments(f.read())
        present = [n for n in names if os.path.exists(os.path.join(relay.hls_dir, n))]
        return names if len(present) >= segments else None
    return wait_until(ready, 90, message=f"HLS output of {sid}")


def api_has_session_routes(relay):
    return requests.get(relay.url("/sessions"), timeout=5).status_code == 200


def session_stats(relay, sid):
    return requests.get(relay.url(f"/sessions/{sid}/stats"), timeout=5).json()


class EventStream:
    """Collects the text frames of one session's WebSocket event stream in a background thread."""

    def __init__(self, relay, sid):
        import websockets  # only needed when the event route exists
        self.frames = []
        self._lock = threading.Lock()
        self._stop = None
        self._loop = asyncio.new_event_loop()
        self._url = f"ws://127.0.0.1:{relay.port}/sessions/{sid}/events"
        self._websockets = websockets
        self._connected = threading.Event()
        self._thread = threading.Thread(target=self._loop.run_until_complete, args=(self._run(),), daemon=True)
        self._thread.start()
        assert self._connected.wait(30), "event stream did not connect"

    async def _run(self):
        self._stop = asyncio.Event()
        async with self._websockets.connect(self._url) as ws:
            self._connected.set()
            while not self._stop.is_set():
                try:
                    text = await asyncio.wait_for(ws.recv(), 0.2)
                except asyncio.TimeoutError:
                    continue
                with self._lock:
                    self.frames.append(json.loads(text))

    def events(self, tag):
        with self._lock:
            return [f["data"] for f in self.frames if f.get("event") == tag]

    def close(self):
        if self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)


def event_stream_if_available(relay, sid):
    """The session's event stream, or None while the relay has no event route yet."""
    try:
        status = requests.get(relay.url(f"/sessions/{sid}/events"), timeout=5).status_code
    except requests.RequestException:
        return None
    if status in (404, 405):
        return None
    stream = EventStream(relay, sid)
    relay.wait_for_log(r"Relay: WebSocket client connected to event stream")
    return stream


def fetch(relay, name):
    return requests.get(relay.url(f"/live/{name}"), timeout=10)


@pytest.mark.parametrize("streamid,stream_name,logged", [
    (None, "default", "None"),
    ("cam-1", "cam-1", 'Some("cam-1")'),
])
def test_caller_becomes_a_session_with_hls_output(relay, peers, streamid, stream_name, logged):
    relay.wait_for_log(rf"INFO velmora_relay::srt_ingest: SRT ingest: starting listener on 0\.0\.0\.0:{relay.srt_port}$")
    relay.wait_for_log(rf"INFO velmora_relay::srt_ingest: SRT ingest: listening on 0\.0\.0\.0:{relay.srt_port}$")
    pusher = peers.srt_push(relay.srt_port, streamid=streamid)
    relay.wait_for_log(rf"SRT ingest: connection request from 127\.0\.0\.1:\d+ \(stream_id={re.escape(logged)}\)$")
    sid = started_session(relay, stream_name)
    events = event_stream_if_available(relay, sid)
    try:
        names = wait_for_hls(relay, sid)
        assert all(re.fullmatch(rf"srt-{sid}-\d{{4,}}\.ts", n) for n in names), names
        relay.wait_for_log(r"INFO velmora_relay::srt_ingest: ffmpeg-srt: .*Input #0")
        relay.wait_for_log(r"ffmpeg-srt: .*Stream mapping:")

        playlist = fetch(relay, f"srt-{sid}.m3u8")
        assert playlist.status_code == 200
        assert playlist.headers["Content-Type"] == PLAYLIST_TYPE
        assert playlist.headers["Cache-Control"] == "no-store"
        assert playlist.text.startswith("#EXTM3U")
        assert "#EXT-X-ENDLIST" not in playlist.text
        segment_name = wait_until(lambda: next((n for n in playlist_segments(fetch(relay, f"srt-{sid}.m3u8").text)
                                                if fetch(relay, n).status_code == 200), None), 30,
                                  message="a fetchable segment")
        segment = fetch(relay, segment_name)
        assert segment.headers["Content-Type"] == "video/mp2t"
        assert segment.headers["Cache-Control"] == "no-store"
        assert segment.content[:1] == b"\x47"  # MPEG-TS sync byte
        assert ffprobe_streams(relay.url(f"/live/srt-{sid}.m3u8")) == ["audio", "video"]

        children = session_children(relay)
        assert len(children) == 1
        assert "ffmpeg" in process_cmdline(children[0])[0]
        assert os.path.join(relay.hls_dir, f"srt-{sid}.m3u8") in process_cmdline(children[0])
        if api_has_session_routes(relay):
            wait_until(lambda: session_stats(relay, sid).get("status") == "Active", 30, message="Active")

        pusher.kill()
        total = ended_bytes(relay, sid, stream_name)
        assert total > 100_000
        # The relay's ffmpeg gets its 5 s after the end of its input and is gone afterwards.
        wait_until(lambda: not any(process_alive(p) for p in children), 15, message="ffmpeg exit")
        assert session_children(relay) == []
        assert not relay.find_log(rf"SRT ingest {stream_name}: ffmpeg did not flush")
        if api_has_session_routes(relay):
            stats = wait_until(lambda: (s := session_stats(relay, sid)).get("status") == "Stopped" and s, 30,
                               message="Stopped")
            assert stats["bytes_received"] == total
            assert stats["bytes_forwarded"] == total
        if events:
            stopped = wait_until(lambda: events.events("session.stopped"), 30, message="session.stopped")
            assert stopped[0]["session_id"] == sid
            assert stopped[0]["total_bytes"] == total
            assert not events.events("session.failed")
    finally:
        if events:
            events.close()
    assert relay.proc.poll() is None


def test_missing_ffmpeg_fails_the_session_and_the_next_caller_is_served(relay_factory, peers, tmp_path):
    later = tmp_path / "tools" / "ffmpeg"  # absent for the first caller, present for the second
    relay = relay_factory(env={"FFMPEG_BIN": str(later), "PATH": "/nonexistent"})
    peers.srt_push(relay.srt_port, streamid="first", seconds=30)
    first = started_session(relay, "first")
    relay.wait_for_log(r"ERROR velmora_relay::srt_ingest: SRT ingest first: failed to start ffmpeg: ffmpeg not found\. "
                       r"Install ffmpeg or set FFMPEG_BIN to the full ffmpeg path\.$")
    if api_has_session_routes(relay):
        assert session_stats(relay, first)["status"] == "Failed"
    assert not relay.find_log(rf"session {first} ended")

    later.parent.mkdir()
    later.symlink_to(FFMPEG)
    peers.srt_push(relay.srt_port, streamid="second")
    second = started_session(relay, "second")
    assert second != first
    wait_for_hls(relay, second, segments=1)
    assert len(session_children(relay)) == 1
    assert not os.path.exists(os.path.join(relay.hls_dir, f"srt-{first}.m3u8"))


def test_two_callers_get_two_sessions(relay, peers):
    pushers = [peers.srt_push(relay.srt_port, streamid=f"cam-{i}") for i in (1, 2)]
    sids = [started_session(relay, f"cam-{i}") for i in (1, 2)]
    assert sids[0] != sids[1]
    for sid in sids:
        wait_for_hls(relay, sid, segments=1)
        assert fetch(relay, f"srt-{sid}.m3u8").status_code == 200
    children = wait_until(lambda: len(session_children(relay)) == 2 and session_children(relay), 30,
                          message="two ffmpeg children")
    ports = {re.search(r"from 127\.0\.0\.1:(\d+)$", relay.find_log(rf"session {sid} started")[0]).group(1) for sid in sids}
    assert len(ports) == 2

    pushers[0].kill()
    ended_bytes(relay, sids[0], "cam-1")
    wait_until(lambda: len(session_children(relay)) == 1, 15, message="first ffmpeg gone")
    assert not relay.find_log(rf"session {sids[1]} ended")
    pushers[1].kill()
    ended_bytes(relay, sids[1], "cam-2")
    wait_until(lambda: session_children(relay) == [] and not any(process_alive(p) for p in children), 15,
               message="every ffmpeg gone")


@pytest.mark.parametrize("case", ["copies", "exits-early", "ignores-end"])
def test_ffmpeg_behaviours(relay_factory, peers, tmp_path, case):
    sink = tmp_path / "received.ts"
    body = {
        "copies": f'cat > "{sink}"',
        "exits-early": "exit 1",
        "ignores-end": "cat > /dev/null; while :; do sleep 1; done",
    }[case]
    relay = relay_factory(env={"FFMPEG_BIN": str(stand_in(tmp_path, body))})
    pusher = peers.srt_push(relay.srt_port, seconds=6)
    sid = started_session(relay, "default")
    if case != "exits-early":
        wait_until(lambda: session_children(relay), 30, message="the stand-in running")
    total = ended_bytes(relay, sid, "default", timeout=90)
    assert pusher.wait(timeout=60) == 0 or case == "exits-early"

    if case == "copies":
        # Everything received on the SRT socket reached ffmpeg's standard input, nothing more.
        wait_until(lambda: sink.stat().st_size == total, 30, message=f"{total} bytes in the sink")
        assert total > 100_000
        assert not relay.find_log(r"WARN")
        expected = "Stopped"
    elif case == "exits-early":
        relay.wait_for_log(r"WARN velmora_relay::srt_ingest: SRT ingest default: ffmpeg write error: ")
        relay.wait_for_log(r"WARN velmora_relay::srt_ingest: SRT ingest default: ffmpeg exited with status exit code: 1$")
        expected = "Failed"
    else:
        relay.wait_for_log(r"WARN velmora_relay::srt_ingest: SRT ingest default: ffmpeg did not flush within timeout; "
                           r"killing$", 30)
        expected = "Stopped"
    wait_until(lambda: session_children(relay) == [], 30, message="no session child left")
    if api_has_session_routes(relay):
        stats = wait_until(lambda: (s := session_stats(relay, sid)).get("status") == expected and s, 30,
                           message=expected)
        assert stats["bytes_received"] == total
    assert relay.proc.poll() is None


def test_stalled_ffmpeg_holds_back_only_its_own_connection(relay_factory, peers, tmp_path):
    # The first session's stand-in reads nothing until released; the second copies into a sink.
    body = (f'if mkdir "{tmp_path}/first" 2>/dev/null; then\n'
            f'  while [ ! -e "{tmp_path}/release" ]; do sleep 0.1; done\n'
            f'  cat > /dev/null\n'
            f'else\n'
            f'  cat > "{tmp_path}/second.ts"\n'
            f'fi')
    relay = relay_factory(env={"FFMPEG_BIN": str(stand_in(tmp_path, body))})
    stalled_pusher = peers.srt_push(relay.srt_port, streamid="stalled")
    stalled = started_session(relay, "stalled")
    wait_until(lambda: (tmp_path / "first").exists(), 30, message="the stalled stand-in")
    peers.srt_push(relay.srt_port, streamid="flowing", seconds=5)
    flowing = started_session(relay, "flowing")

    total = ended_bytes(relay, flowing, "flowing", timeout=90)
    assert total > 100_000
    wait_until(lambda: (tmp_path / "second.ts").stat().st_size == total, 30, message="the second sink complete")
    assert not relay.find_log(rf"session {stalled} ended")
    assert requests.get(relay.url("/live/none.ts"), timeout=5).status_code == 404

    (tmp_path / "release").touch()
    stalled_pusher.kill()
    assert ended_bytes(relay, stalled, "stalled", timeout=90) > 0
    wait_until(lambda: session_children(relay) == [], 30, message="no session child left")
    assert not relay.find_log(r"ffmpeg write error")


def test_caller_naming_a_pending_session_takes_it_over(relay, peers):
    created = requests.post(relay.url("/sessions"), timeout=5)
    if created.status_code == 404:
        pytest.skip("the relay has no session creation route yet")
    assert created.status_code == 200
    sid = created.json()["session_id"]
    peers.srt_push(relay.srt_port, streamid=sid.upper())  # any standard text form names it
    relay.wait_for_log(rf"SRT ingest: session {sid} started for {sid.upper()} from 127\.0\.0\.1:\d+$")
    wait_for_hls(relay, sid, segments=1)
    wait_until(lambda: session_stats(relay, sid).get("status") == "Active", 30, message="Active")
    assert len(relay.find_log(r"SRT ingest: session .* started for ")) == 1  # no new session was made
    assert sid in [s["session_id"] for s in requests.get(relay.url("/sessions"), timeout=5).json()]

    # Once the session is no longer Pending, its id gets a new session instead.
    peers.srt_push(relay.srt_port, streamid=sid)
    other = started_session(relay, sid, known={sid})
    assert other != sid
