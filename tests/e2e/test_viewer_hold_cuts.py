"""The viewer hold's cuts on the real binary, judged by what an RTMP recorder gets: live and slate periods,
where every cut to the slate begins on a key frame with no frozen and no dropped frame, the audio has no
hole over 0.05 s and the recording decodes without an error; and a live feeder stopped for 1.5 s while it
is on the air, which loses nothing."""
import os
import signal
import subprocess
import time

from conftest import FFMPEG, FFPROBE, free_port, tcp_listening, wait_until
from test_viewer_hold import HealthWatch, hold_children, hold_env, rtmp_publisher, WIDTH, HEIGHT, FPS

SWITCH_LINE = r"INFO velmora_relay::destination_hold: Viewer hold media source switched to "
CYCLES = 3
# The live picture: a white bar on black that moves one column on per frame, so each frame tells its
# number (modulo the columns) and a lost or repeated frame shows.
BAR = 4
COLUMNS = WIDTH // BAR
BAR_PICTURE = (f"color=c=black:s={WIDTH}x{HEIGHT}:r={FPS}[bg];color=c=white:s={BAR}x{HEIGHT}:r={FPS}[bar];"
               f"[bg][bar]overlay=x='mod(n*{BAR},{WIDTH})'[out0]")
FRAME = 1 / FPS
FLV_STEP = 0.0015  # FLV stamps are whole milliseconds
AAC_FRAME = 1024 / 48000
MAX_AUDIO_HOLE = 0.05


class Recorder:
    """An RTMP listener that records what it gets, as it gets it, to FLV."""

    def __init__(self, workdir):
        self.port = free_port("tcp")
        self.url = f"rtmp://127.0.0.1:{self.port}/app/sk_cuts"
        self.path = os.path.join(workdir, "recording.flv")
        self.proc = subprocess.Popen(
            [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-listen", "1", "-i", self.url,
             "-map", "0", "-c", "copy", "-flush_packets", "1", "-f", "flv", self.path],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: tcp_listening(self.port), 30, message="RTMP recorder listening")

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # it closes its recording cleanly
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait(timeout=10)


def packets(path, stream):
    """(pts s, duration s, key) per packet of the recording's stream, in decode order."""
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", stream, "-show_entries",
                          "packet=pts_time,duration_time,flags", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=300, check=True).stdout
    rows = []
    for line in out.splitlines():
        fields = line.strip().split(",")
        if len(fields) >= 3 and fields[0] not in ("", "N/A"):
            duration = float(fields[1]) if fields[1] not in ("", "N/A") else 0.0
            rows.append((float(fields[0]), duration, "K" in fields[2]))
    return rows


def pictures(path):
    """Per decoded frame: 'S' for the solid slate, or the live bar's column."""
    out = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-vf",
                          f"scale={COLUMNS}:1:flags=area,format=gray", "-fps_mode", "passthrough", "-f", "rawvideo",
                          "pipe:1"], capture_output=True, timeout=300, check=True).stdout
    frames = []
    for at in range(0, len(out) - COLUMNS + 1, COLUMNS):
        row = out[at:at + COLUMNS]
        column = max(range(COLUMNS), key=lambda c: row[c])
        frames.append("S" if row[column] - min(row) < 60 else column)
    return frames


def decode_errors(path):
    out = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True, timeout=300).stderr
    return [line for line in out.splitlines() if line.strip()]


def audio_holes(audio):
    """Each step of the audio's timestamps beyond the packet before it: (hole s, at s)."""
    return [(b[0] - a[0] - (a[1] or AAC_FRAME), b[0]) for a, b in zip(audio, audio[1:])]


def run_hold(relay_factory, tmp_path, body):
    """Starts a relay holding into a recorder, runs `body(relay)` and returns the recording's path."""
    recorder = Recorder(str(tmp_path))
    relay = relay_factory(env=hold_env(recorder), ready=False)
    watch = HealthWatch(relay)
    try:
        relay.wait_ready()
        watch.wait(lambda h: h.get("phase") == "holding" and h["publisher_running"], timeout=120,
                   message="holding")
        wait_until(lambda: recorder.size() > 2000, 60, message="the recorder receives the slate")
        body(relay)
        assert recorder.proc.poll() is None, "the destination's stream ended"
        assert watch.current()["restart_count"] == 0
    finally:
        watch.stop()
        recorder.stop()
    return recorder.path


def switch_count(relay, to):
    return len(relay.find_log(SWITCH_LINE + to))


def go_live(peers, relay):
    lives = switch_count(relay, "live ingest")
    publisher = rtmp_publisher(peers, relay, picture=BAR_PICTURE)
    wait_until(lambda: switch_count(relay, "live ingest") > lives, 120, message="switched to live")
    return publisher


def frame_steps(video):
    return [(b[0] - a[0], i + 1) for i, (a, b) in enumerate(zip(video, video[1:]))]


def test_every_cut_to_the_slate_is_clean(relay_factory, peers, tmp_path):
    def cycles(relay):
        for cycle in range(CYCLES):
            publisher = go_live(peers, relay)
            time.sleep(3)  # the live period is what is recorded, not waited on
            fallbacks = switch_count(relay, "fallback")
            publisher.kill()
            publisher.wait(timeout=10)
            wait_until(lambda: switch_count(relay, "fallback") > fallbacks, 60,
                       message=f"cycle {cycle}: back to the slate")
            # Ingest back within 4 s of the last live datagram finds the fallback held off (the switch's
            # rule): the slate period outlasts that.
            time.sleep(4.5)

    path = run_hold(relay_factory, tmp_path, cycles)
    video, audio, frames = packets(path, "v:0"), packets(path, "a:0"), pictures(path)
    assert len(video) > FPS * 20
    assert len(frames) == len(video), "every video packet recorded decodes to a frame"
    cuts = [i for i in range(1, len(frames)) if frames[i] == "S" and frames[i - 1] != "S"]
    assert len(cuts) >= CYCLES, f"only {len(cuts)} cuts to the slate in the recording"
    for i in cuts:
        assert video[i][2], f"the cut to the slate at {video[i][0]:.3f} s begins on a non-key frame"
        assert i >= 2 and frames[i - 2] != frames[i - 1], \
            f"the last live picture is frozen before the cut at {video[i][0]:.3f} s"
    # Dropped frames: every step is one frame; only the slate's catch-up stretch shows one frame twice.
    for step, i in frame_steps(video):
        stretched = frames[i] == "S" and frames[i - 1] == "S" and abs(step - 2 * FRAME) <= FLV_STEP
        assert abs(step - FRAME) <= FLV_STEP or stretched, \
            f"video steps {step:.3f} s at {video[i][0]:.3f} s ({frames[i - 1]} -> {frames[i]})"
    holes = audio_holes(audio)
    worst = max(holes, default=(0.0, 0.0))
    assert worst[0] <= MAX_AUDIO_HOLE, f"an audio hole of {worst[0]:.3f} s at {worst[1]:.3f} s"
    errors = decode_errors(path)
    assert not errors, f"{len(errors)} decode errors in the recording: {errors[:5]}"


def test_a_live_feeder_stopped_for_a_moment_loses_nothing(relay_factory, peers, tmp_path):
    """"Loses nothing", from what the recorder got over the live period with the stall: the video's
    timestamps step by one frame throughout (nothing skipped, nothing re-anchored), the audio's have no
    hole over 0.05 s, and the live picture moves one frame on from each frame to the next, or repeats one
    (a frame the live feeder's own frame-rate filter doubled), but never skips one; the stream stays on
    live and the feeder is not restarted."""
    stalled = {}

    def stall(relay):
        publisher = go_live(peers, relay)
        try:
            # Live for a while before the stall, so the period is one the recorder has settled in.
            time.sleep(3)
            feeders = hold_children(relay).get("live", [])
            assert len(feeders) == 1, f"live feeders: {feeders}"
            fallbacks = switch_count(relay, "fallback")
            os.kill(feeders[0], signal.SIGSTOP)
            try:
                time.sleep(1.5)  # the stall itself
            finally:
                os.kill(feeders[0], signal.SIGCONT)
            time.sleep(4)  # live on after it
            stalled["fallbacks"] = switch_count(relay, "fallback") - fallbacks
            stalled["feeders"] = hold_children(relay).get("live", [])
            stalled["feeder"] = feeders[0]
        finally:
            publisher.kill()
            publisher.wait(timeout=10)

    path = run_hold(relay_factory, tmp_path, stall)
    assert stalled["fallbacks"] == 0, "the stall switched to the slate"
    assert stalled["feeders"] == [stalled["feeder"]], "the live feeder was restarted"
    video, audio, frames = packets(path, "v:0"), packets(path, "a:0"), pictures(path)
    assert len(frames) == len(video), "every video packet recorded decodes to a frame"
    live = [i for i in range(len(frames)) if frames[i] != "S"]
    assert len(live) > FPS * 6, f"only {len(live)} live frames recorded"
    first, last = live[0], live[-1]
    assert all(frames[i] != "S" for i in range(first, last + 1)), "the slate within the live period"
    for step, i in frame_steps(video[first:last + 1]):
        assert abs(step - FRAME) <= FLV_STEP, f"video steps {step:.3f} s at {video[first + i][0]:.3f} s"
    skipped = [(frames[i] - frames[i - 1]) % COLUMNS - 1 for i in range(first + 1, last + 1)]
    lost = [(n, video[first + 1 + k][0]) for k, n in enumerate(skipped) if n > 0 and n != COLUMNS - 1]
    assert not lost, f"live frames lost (count, at s): {lost[:10]}"
    period = [a for a in audio if video[first][0] <= a[0] <= video[last][0]]
    worst = max(audio_holes(period), default=(0.0, 0.0))
    assert worst[0] <= MAX_AUDIO_HOLE, f"an audio hole of {worst[0]:.3f} s at {worst[1]:.3f} s"
