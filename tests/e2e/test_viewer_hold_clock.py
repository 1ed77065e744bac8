"""The viewer hold's outgoing clock on the real binary: live/fallback cycles into a real RTMP listener that
decodes what it receives and hands every FLV tag, with its arrival time, to the test; a live input slowed
on purpose, which the relay reports; and live/fallback cycles with such an input, whose lag is reported and
then reported taken back, into a destination that records with a muxer that wants each stream's DTS to
increase."""
import datetime
import http.server
import os
import signal
import subprocess
import threading
import time

import requests

from conftest import FFMPEG, FFPROBE, PeerLog, listening_peer, wait_until, watch
from test_viewer_hold import HealthWatch, hold_children, hold_env, rtmp_publisher

CYCLES = 20
SIZE, FPS = (1280, 720), 30
# Limits on what the destination receives.
MAX_CLOCK_DRIFT = 0.5
MAX_STEP = 0.1 + 1 / FPS + 0.002  # FLV stamps are whole milliseconds
MAX_AV_OFFSET = 0.1


# How long after its log line a cut's first frames reach the destination, at the most.
CUT_ARRIVAL = 2.0


def log_time(line):
    """The wall time of one relay log line, from its RFC 3339 UTC stamp."""
    stamp = line.split(" ", 1)[0].rstrip("Z")
    return datetime.datetime.fromisoformat(stamp).replace(tzinfo=datetime.timezone.utc).timestamp()


class FlvListener:
    """An RTMP listener that decodes the stream and copies it as FLV to a pipe; each tag is kept as
    (arrival, 'v' or 'a', timestamp in seconds)."""

    def __init__(self, key):
        self.protocol = "rtmp"
        self.tags = []
        log = watch(PeerLog("FLV destination"))

        def start(port):
            self.url = f"rtmp://127.0.0.1:{port}/app/{key}"
            return subprocess.Popen(
                [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-listen", "1", "-i", self.url,
                 "-map", "0", "-c", "copy", "-f", "flv", "pipe:1", "-map", "0", "-f", "null", "-"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log.file)
        self.proc, self.port = listening_peer(start, "tcp")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        out = self.proc.stdout
        if len(out.read(13)) < 13:  # FLV header and the first previous-tag size
            return
        while True:
            header = out.read(11)
            if len(header) < 11:
                return
            arrival = time.time()
            size = int.from_bytes(header[1:4], "big")
            stamp = int.from_bytes(header[4:7], "big") | header[7] << 24
            if len(out.read(size + 4)) < size + 4:
                return
            kind = {9: "v", 8: "a"}.get(header[0])
            if kind:
                self.tags.append((arrival, kind, stamp / 1000))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def clock_env(destination):
    env = hold_env(destination)
    env.update({"VELMORA_VIEWER_HOLD_WIDTH": str(SIZE[0]), "VELMORA_VIEWER_HOLD_HEIGHT": str(SIZE[1]),
                "VELMORA_VIEWER_HOLD_FPS": str(FPS), "VELMORA_VIEWER_HOLD_VIDEO_BITRATE_KBPS": "1500"})
    return env


def windows(tags, kind, seconds=1.0):
    """Per window of arrival time: the largest lead (timestamp minus arrival), the least delayed tag's."""
    out = {}
    for arrival, k, stamp in tags:
        if k == kind:
            slot = int(arrival // seconds)
            out[slot] = max(out.get(slot, float("-inf")), stamp - arrival)
    return out


def test_viewer_hold_clock_stays_with_wall_time_over_switches(relay_factory, peers):
    destination = FlvListener("sk_clock")
    relay = relay_factory(env=clock_env(destination), ready=False)
    watch = HealthWatch(relay)
    switch_line = r"INFO velmora_relay::destination_hold: Viewer hold media source switched to "
    try:
        relay.wait_ready()
        watch.wait(lambda h: h.get("phase") == "holding" and h["publisher_running"], timeout=120,
                   message="holding")
        wait_until(lambda: len(destination.tags) > 100, 60, message="the destination receives the fallback")
        for cycle in range(CYCLES):
            lives = len(relay.find_log(switch_line + "live ingest"))
            # A solid colour is cheap to encode at any size, so the cycles measure the hold.
            publisher = rtmp_publisher(peers, relay, size=SIZE, fps=FPS, bitrate="800k")
            wait_until(lambda: len(relay.find_log(switch_line + "live ingest")) > lives, 120,
                       message=f"cycle {cycle}: switched to live")
            time.sleep(1.5)  # the dwell is what is measured, not waited on
            fallbacks = len(relay.find_log(switch_line + "fallback"))
            publisher.kill()
            publisher.wait(timeout=10)
            wait_until(lambda: len(relay.find_log(switch_line + "fallback")) > fallbacks, 60,
                       message=f"cycle {cycle}: back to the fallback")
            # Ingest back within 4 s of the last live datagram would find the fallback held off (the
            # switch's rule), a hole in the stream rather than a step of its clock.
            time.sleep(3.5)
        assert destination.proc.poll() is None, "the destination's stream ended"
        assert watch.current()["restart_count"] == 0
    finally:
        watch.stop()
        destination.kill()

    tags = destination.tags
    video = [(a, s) for a, k, s in tags if k == "v"]
    assert len(video) > FPS * 60, f"only {len(video)} video frames reached the destination"
    settled = video[0][0] + 3  # the destination's own start settles first
    # A cut reaches the destination a few tenths of a second after its log line; steps elsewhere are a
    # loaded feeder's own and are covered by the drift check below.
    cuts = [log_time(line) for line in relay.find_log(switch_line)]
    assert len(cuts) >= 2 * CYCLES, f"only {len(cuts)} switches in the log"
    steps = [(b[1] - a[1], b[0]) for a, b in zip(video, video[1:])
             if a[0] >= settled and any(cut <= b[0] <= cut + CUT_ARRIVAL for cut in cuts)]
    assert steps, "no frame reached the destination after a cut"
    worst = max(steps)
    large = [(round(step, 3), round(at - video[0][0], 1)) for step, at in steps if step > MAX_STEP]
    assert worst[0] <= MAX_STEP, (f"forward step of {worst[0]:.3f} s at a cut, {worst[1] - video[0][0]:.1f} s "
                                  f"in; all past the limit (step, at): {large}")

    leads = windows(tags, "v")
    slots = sorted(leads)[2:]  # the destination's own start settles first
    first = leads[slots[0]]
    drift = [(leads[s] - first, s) for s in slots]
    far = max(drift, key=lambda d: abs(d[0]))
    assert abs(far[0]) <= MAX_CLOCK_DRIFT, (
        f"media time minus wall time moved {far[0]:+.3f} s by {far[1] - slots[0]} s "
        f"(first {first:+.3f}, last {leads[slots[-1]] - first:+.3f}); the relay's lines on a live feeder "
        f"short of CPU: {relay.find_log('Viewer hold live feeder')}")

    audio = windows(tags, "a")
    offsets = [(audio[s] - leads[s], s) for s in slots if s in audio]
    assert offsets, "no audio reached the destination"
    worst_av = max(offsets, key=lambda o: abs(o[0]))
    assert abs(worst_av[0]) <= MAX_AV_OFFSET, (
        f"audio/video apart by {worst_av[0]:+.3f} s at {worst_av[1] - slots[0]} s")


class ThrottledHls:
    """Serves the relay's HLS to the live feeder, each segment only after a delay longer than it lasts, so
    the feeder cannot keep real time."""

    def __init__(self, segment_delay=1.6):
        outer = self
        self.relay = None  # set once the relay is started: its port is known only then

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                try:
                    reply = requests.get(outer.relay.base + self.path, timeout=10)
                except (requests.RequestException, AttributeError):
                    self.send_error(502)
                    return
                if self.path.split("?")[0].endswith(".ts"):
                    time.sleep(segment_delay)
                self.send_response(reply.status_code)
                self.send_header("Content-Type", reply.headers.get("Content-Type", "application/octet-stream"))
                self.send_header("Content-Length", str(len(reply.content)))
                self.end_headers()
                self.wfile.write(reply.content)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()
        outer.url = f"http://127.0.0.1:{self.port}/live/stream.m3u8"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_viewer_hold_reports_a_live_feeder_behind_real_time(relay_factory, peers):
    destination = FlvListener("sk_lag")
    throttled = ThrottledHls()
    env = hold_env(destination)
    env.update({"VELMORA_VIEWER_HOLD_INPUT_URL": throttled.url})
    relay = relay_factory(env=env, ready=False)
    throttled.relay = relay
    try:
        relay.wait_ready()
        rtmp_publisher(peers, relay)
        relay.wait_for_log(r"Viewer hold media source switched to live ingest", timeout=120)
        line = relay.wait_for_log(r"WARN velmora_relay::destination_hold: Viewer hold live feeder is "
                                  r"\d+\.\d s behind real time$", timeout=120)
        assert line
    finally:
        throttled.close()
        destination.kill()


class RecordingListener:
    """An RTMP listener that records by stream copy into MPEG-TS, whose muxer wants each stream's DTS to
    increase; its log level shows the lines about those that do not."""

    def __init__(self, key, folder):
        self.protocol = "rtmp"
        self.name = "recording destination"
        self.recording = os.path.join(folder, "recording.ts")
        self.log_path = os.path.join(folder, "destination.log")

        def start(port):
            self.url = f"rtmp://127.0.0.1:{port}/app/{key}"
            with open(self.log_path, "wb") as log:
                return subprocess.Popen(
                    [FFMPEG, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "repeat+verbose", "-listen",
                     "1", "-i", self.url, "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "mpegts",
                     self.recording], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self.proc, self.port = listening_peer(start, "tcp")
        watch(self)

    def tail(self):
        return "\n".join(self.log_lines()[-60:])

    def finish(self):
        """Ends the recording cleanly."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().splitlines()


def packet_dts(path, stream):
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", stream, "-show_packets", "-show_entries",
                          "packet=dts", "-of", "csv=p=0", path], capture_output=True, text=True, timeout=120).stdout
    return [int(v) for v in (line.split(",")[0].strip() for line in out.splitlines()) if v not in ("", "N/A")]


NON_MONOTONIC = ("Non-monotonous DTS", "non monotonically increasing dts")


def test_viewer_hold_reports_lag_taken_back_and_dts_always_increase(relay_factory, peers, tmp_path):
    destination = RecordingListener("sk_dts", str(tmp_path))
    throttled = ThrottledHls()  # the live feeder cannot keep real time
    env = hold_env(destination)
    env.update({"VELMORA_VIEWER_HOLD_INPUT_URL": throttled.url})
    relay = relay_factory(env=env, ready=False)
    throttled.relay = relay
    switch_line = r"INFO velmora_relay::destination_hold: Viewer hold media source switched to "
    behind = r"WARN velmora_relay::destination_hold: Viewer hold live feeder is \d+\.\d s behind real time$"
    caught_up = (r"WARN velmora_relay::destination_hold: Viewer hold live feeder caught up with real time "
                 r"\(\d+\.\d s behind\)$")
    try:
        relay.wait_ready()
        relay.wait_for_log(r"Viewer hold publisher connected to destination", timeout=120)
        for cycle in range(3):
            lives = len(relay.find_log(switch_line + "live ingest"))
            publisher = rtmp_publisher(peers, relay)
            wait_until(lambda: len(relay.find_log(switch_line + "live ingest")) > lives, 120,
                       message=f"cycle {cycle}: switched to live")
            if cycle == 0:
                relay.wait_for_log(behind, timeout=120)
            else:
                time.sleep(3)  # the dwell is what is measured, not a wait
            fallbacks = len(relay.find_log(switch_line + "fallback"))
            publisher.kill()
            publisher.wait(timeout=10)
            wait_until(lambda: len(relay.find_log(switch_line + "fallback")) > fallbacks, 60,
                       message=f"cycle {cycle}: back to the fallback")
            if cycle == 0:
                # The live period ended behind: the fallback's stretch takes the lag back.
                relay.wait_for_log(caught_up, timeout=120)
            time.sleep(4.5)  # past the 4 s in which the fallback is held off; see the first test
        # A later live period may have fallen behind again: its line too gets its answer.
        wait_until(lambda: len(relay.find_log(caught_up)) == len(relay.find_log(behind)), 120,
                   message="a caught-up line for every behind line")
        assert destination.proc.poll() is None, "the destination's recording ended early"
    finally:
        throttled.close()
        destination.finish()

    # In pairs: behind, caught up, behind, caught up...
    lines = relay.find_log(f"{behind}|{caught_up}")
    kinds = ["caught" if "caught up" in l else "behind" for l in lines]
    assert kinds and kinds == ["behind", "caught"] * (len(kinds) // 2), lines
    complaints = [l for l in destination.log_lines() if any(m in l for m in NON_MONOTONIC)]
    complaints += [l for l in relay.find_log(r"viewer hold ffmpeg: ") if any(m in l for m in NON_MONOTONIC)]
    assert not complaints, f"{len(complaints)} lines about DTS, the first: {complaints[:5]}"
    for stream in ("v:0", "a:0"):
        dts = packet_dts(destination.recording, stream)
        assert len(dts) > 100, f"stream {stream}: only {len(dts)} packets recorded"
        flat = [(i, a, b) for i, (a, b) in enumerate(zip(dts, dts[1:])) if b <= a]
        assert not flat, (f"stream {stream}: {len(flat)} DTS that do not increase, the first (index, before, "
                          f"after): {flat[:5]}")
