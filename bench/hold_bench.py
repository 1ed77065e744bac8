"""Viewer-hold benchmark, run by bench/hold_bench.sh: the relay's hold against a real RTMP destination on
loopback, an ffmpeg listener that records with -c copy and decodes as it receives.

Runs, in order: a relay at 1280x720@30/2500k holding (no publisher), then live (an RTMP publisher pushing a
pre-encoded file of that size with -c copy), then the live/fallback switch series on the same relay; a relay
at 1920x1080@60/20000k live. Figures: the relay's own CPU (children excluded), what the relay lost on the hop
between its ffmpeg children (bytes out of step on the feeders' pipes, packets the destination ffmpeg's input pipe
had no room for; from its "hop losses" lines, target 0), the delay from each switch
line in the relay's log to the first destination frame of the new source, the recording's timestamps (with
its DTS that do not increase per stream, and the audio holes over one AAC frame at the switches), and
the audio/video sync of the live picture (the source flashes a bar and beeps every 3 s). Last, a relay at
1280x720@30/2500k live whose destination is frozen with SIGSTOP: the seconds until "/health" shows `failed`.

Set by hold_bench.sh: HOLD_BENCH_RELAY (the relay binary), HOLD_BENCH_WORK (work folder), HOLD_BENCH_MEDIA
(cache of the encoded sources), HOLD_BENCH_RELAY_CPUS (taskset list for the relay and so its children; empty:
unpinned). Tunables: HOLD_BENCH_SECONDS (60, each CPU window), HOLD_BENCH_SETTLE (5, seconds of the new
picture at the destination before a window opens), HOLD_BENCH_SWITCHES (60), HOLD_BENCH_SIZE
(1280x720@30/2500: the switch series' WxH@FPS/KBPS; another size gets a relay of its own), HOLD_BENCH_DWELL
(3, seconds each new picture is shown before the next switch), HOLD_BENCH_TRACE (1: the per-switch timestamp
trace, and per-frame CSV files in the kept work folder), HOLD_BENCH_LOG (the relay's VELMORA_LOG; the
destination ffmpeg's own lines are DEBUG).
"""
import bisect
import datetime
import hashlib
import json
import math
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"
TICKS = os.sysconf("SC_CLK_TCK")

WORK = os.environ["HOLD_BENCH_WORK"]
RELAY_BIN = os.environ["HOLD_BENCH_RELAY"]
MEDIA = os.environ["HOLD_BENCH_MEDIA"]
RELAY_CPUS = os.environ.get("HOLD_BENCH_RELAY_CPUS", "")
SECONDS = float(os.environ.get("HOLD_BENCH_SECONDS", "60"))
SETTLE = float(os.environ.get("HOLD_BENCH_SETTLE", "5"))
SWITCHES = int(os.environ.get("HOLD_BENCH_SWITCHES", "60"))
SWITCH_SIZE = os.environ.get("HOLD_BENCH_SIZE", "1280x720@30/2500")
DWELL = float(os.environ.get("HOLD_BENCH_DWELL", "3"))
TRACE = os.environ.get("HOLD_BENCH_TRACE", "0") not in ("", "0")
RELAY_LOG = os.environ.get("HOLD_BENCH_LOG", "warn,velmora_relay::destination_hold=debug")
HOLD_COLOR = "0x101820"

# The destination's picture, per frame: small enough to classify in Python at 60 frames/s.
PIC_W, PIC_H = 64, 36
PIC_BYTES = PIC_W * PIC_H
# A solid picture (the fallback) has a luma spread near 0 once scaled; the test pattern has tens of levels.
SOLID_STDDEV = 4.0
# A frame equal to the one before: the destination's decoder repeating the last picture, as it does for the
# frames of a new stream that refer to pictures it never received, until that stream's next key frame.
FROZEN_DIFF = 0.05
# The source's sync marks, every MARK_PERIOD s from 0: a white bar over the top quarter of the picture for
# 0.05 s, and a loud 1 kHz beep over the quiet 440 Hz tone for 0.1 s.
MARK_PERIOD = 3
SOURCE_SECONDS = 21  # a whole number of periods, so looping keeps the marks evenly spaced
BAR_ROWS = PIC_H // 4 - 1
BAR_LEVEL = 200
BEEP_DB, TONE_DB, SILENT_DB = -20.0, -45.0, -60.0
AAC_FRAME = 1024 / 48000
# The largest audio hole allowed anywhere: two AAC frames.
HOLE_TARGET = 2 * AAC_FRAME
# Media time minus wall time at the destination stays within this over a switch series.
CLOCK_TARGET = 0.5
PHASE_TIMEOUT = 90.0
# A CPU window counts only when the destination's timestamps kept this share of real-time pace; below it a
# feeder was short of CPU. Under this share of the frames at that pace, damaged frames were dropped.
PACE_MIN, FRAMES_MIN = 0.98, 0.9
AV_TARGET, GAP_TARGET, DRIFT_TARGET = 0.5, 1.0, 0.5

children = []  # every process started here, killed on exit


def log(message=""):
    print(message, flush=True)


def parse_size(text):
    m = re.fullmatch(r"(\d+)x(\d+)@(\d+)/(\d+)", text)
    if not m:
        raise RuntimeError(f"size {text!r} is not WxH@FPS/KBPS")
    w, h, fps, kbps = (int(g) for g in m.groups())
    return {"w": w, "h": h, "fps": fps, "kbps": kbps, "name": f"{w}x{h}@{fps}/{kbps}k"}


def spawn(argv, **kwargs):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
    children.append(proc)
    return proc


def stop(proc, sig=signal.SIGKILL):
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")


def free_port():
    """A port free for TCP and UDP on 127.0.0.1 right now, not handed out before by this script."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        except OSError:
            continue
        if port not in free_port.given:
            free_port.given.add(port)
            return port


free_port.given = set()


def socket_table(protocol):
    """The rows of /proc/net/PROTOCOL and PROTOCOL6, split into fields."""
    rows = []
    for table in (f"/proc/net/{protocol}", f"/proc/net/{protocol}6"):
        try:
            with open(table) as f:
                rows += [line.split() for line in f.readlines()[1:]]
        except OSError:
            pass
    return rows


def tcp_listening(port):
    """From /proc, so that no probe connection is made: ffmpeg's listener takes exactly one."""
    return any(int(r[1].rsplit(":", 1)[1], 16) == port and r[3] == "0A" for r in socket_table("tcp"))


# ---- /proc figures ----

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime; children are in cutime/cstime


def child_pids(pid):
    """Direct children, from every thread: the relay starts them from its pool threads."""
    pids = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                pids.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return sorted(pids)


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


# ---- the relay ----

SWITCH_RE = re.compile(r"^(\S+Z)\s+INFO velmora_relay::destination_hold: Viewer hold media source switched to "
                       r"(live ingest|fallback)$")
# Totals of the attempt so far; each attempt starts from 0.
HOP_LOSS_RE = re.compile(r"WARN velmora_relay::destination_hold: Viewer hold hop losses so far: (\d+) bytes out of "
                         r"step on the feeder pipes, (\d+) packets the destination's input had no room for$")
ATTEMPT_RE = re.compile(r"INFO velmora_relay::destination_hold: Viewer hold publisher starting ")
HOP_LABELS = ("feeder pipes, bytes out of step", "dest. input full, packets")
NONMONO_RE = re.compile(r"Non-monotonous DTS in output stream \d+:(\d+); previous: (-?\d+), current: (-?\d+)")


def utc_seconds(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Relay:
    def __init__(self, name, size, destination_url):
        self.name = name
        self.http, self.srt, self.srtla, self.rtmp, self.obs = (free_port() for _ in range(5))
        self.key = "bench" + os.urandom(6).hex()
        self.log_path = os.path.join(WORK, f"relay-{name}.log")
        home = os.path.join(WORK, f"home-{name}")
        os.makedirs(home, exist_ok=True)
        env = {
            "PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": home, "NO_COLOR": "1", "VELMORA_LOG": RELAY_LOG,
            "PORT": str(self.http), "UDP_INGEST_PORT": str(self.srt), "SRTLA_INGEST_PORT": str(self.srtla),
            "RTMP_INGEST_PORT": str(self.rtmp), "OBS_MEDIA_PORT": str(self.obs),
            "VELMORA_HLS_DIR": os.path.join(home, "live"), "RTMP_STREAM_KEY": self.key,
            "VELMORA_VIEWER_HOLD_ENABLED": "true", "VELMORA_VIEWER_HOLD_DESTINATION_URL": destination_url,
            "VELMORA_VIEWER_HOLD_WIDTH": str(size["w"]), "VELMORA_VIEWER_HOLD_HEIGHT": str(size["h"]),
            "VELMORA_VIEWER_HOLD_FPS": str(size["fps"]),
            "VELMORA_VIEWER_HOLD_VIDEO_BITRATE_KBPS": str(size["kbps"]),
            "VELMORA_VIEWER_HOLD_COLOR": HOLD_COLOR,
        }
        argv = (["taskset", "-c", RELAY_CPUS] if RELAY_CPUS else []) + [RELAY_BIN]
        self.log_file = open(self.log_path, "wb")
        self.proc = spawn(argv, env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid  # taskset execs the relay in place

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.http}/health", timeout=5) as r:
                return json.loads(r.read())["viewer_hold"]
        except (OSError, ValueError, KeyError):
            return None

    def alive(self):
        return self.proc.poll() is None

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().splitlines()

    def switches(self):
        out = []
        for line in self.log_lines():
            m = SWITCH_RE.match(line)
            if m:
                out.append((utc_seconds(m.group(1)), "live" if m.group(2) == "live ingest" else "fallback"))
        return out

    def roles(self):
        """The relay's ffmpeg children by role."""
        roles = {}
        for pid in child_pids(self.pid):
            argv = cmdline(pid)
            if not argv or "ffmpeg" not in argv[0]:
                continue
            if "-listen" in argv:
                role = "bridge"
            elif any(a.startswith("color=c=") for a in argv):
                role = "fallback feeder"
            elif "-filter_complex" in argv:
                role = "live feeder"
            else:
                role = "destination ffmpeg"
            roles[role] = (pid, None)
        return roles

    def drop_snapshot(self):
        """What the relay lost on the hop so far, from its log: {"relay": {label: {attempt: count}}, "machine": n}.
        Each attempt's "hop losses" lines give its totals so far; a "publisher starting" line begins the next."""
        totals = [[0, 0]]
        for line in self.log_lines():
            if ATTEMPT_RE.search(line):
                totals.append([0, 0])
                continue
            m = HOP_LOSS_RE.search(line)
            if m:
                now = [int(m.group(1)), int(m.group(2))]
                if now[0] < totals[-1][0] or now[1] < totals[-1][1]:
                    totals.append([0, 0])
                totals[-1] = now
        snap = {"relay": {label: {} for label in HOP_LABELS}, "destination": {}, "machine": rcvbuf_errors()}
        for attempt, counts in enumerate(totals):
            for label, count in zip(HOP_LABELS, counts):
                snap["relay"][label][attempt] = count
        return snap

    def stop(self):
        kids = child_pids(self.pid)
        stop(self.proc)
        for pid in kids:  # they die with the relay anyway; this makes sure
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log_file.close()


def drop_delta(before, after):
    """(side, label) -> losses between two snapshots; an attempt begun meanwhile counts from 0."""
    out = {}
    for side in ("relay", "destination"):
        for label, sockets in after[side].items():
            old = before[side].get(label, {})
            out[(side, label)] = sum(d - old.get(inode, 0) for inode, d in sockets.items())
    out[("machine", "RcvbufErrors")] = after["machine"] - before["machine"]
    return out


# ---- the destination ----

SHOWINFO_RE = re.compile(rb"\[Parsed_showinfo_\d+ @ [^\]]+\] n:\s*\d+ pts:\s*-?\d+ pts_time:(\S+)")
AFRAME_RE = re.compile(rb"\[Parsed_ametadata_\d+ @ [^\]]+\] frame:\s*\d+\s+pts:\s*\S+\s+pts_time:(\S+)")
ALEVEL_RE = re.compile(rb"\[Parsed_ametadata_\d+ @ [^\]]+\] lavfi\.astats\.Overall\.RMS_level=(\S+)")


class Destination:
    """The platform stand-in: one ffmpeg RTMP listener, for one connection. It records with -c copy and
    decodes as it receives: a 64x36 grey picture per video frame on standard output (stamped here with its
    arrival time and classified), each frame's timestamp (showinfo) and each audio frame's timestamp and RMS
    level on standard error."""

    def __init__(self, name):
        self.port = free_port()
        self.key = "sk_" + os.urandom(6).hex()
        self.url = f"rtmp://127.0.0.1:{self.port}/app/{self.key}"
        self.recording = os.path.join(WORK, f"recording-{name}.ts")
        self.log_path = os.path.join(WORK, f"destination-{name}.log")
        # (arrival, class, stddev, diff, bar): class F solid, L moving picture, Z the frame before repeated
        self.frames = []
        self.video_pts = []  # (arrival, pts s), one per decoded frame, in order
        self.audio = []  # (arrival, pts s, RMS dB)
        self.nonmono = 0
        argv = [FFMPEG, "-nostdin", "-hide_banner", "-nostats", "-loglevel", "repeat+info",
                # Nothing paced or held back here: a frame's arrival is the relay's doing. Slice threads
                # decode in parallel without delaying a frame.
                "-fflags", "nobuffer", "-flags", "+low_delay", "-thread_type", "slice", "-threads", "3",
                "-probesize", "1000000", "-analyzeduration", "1000000",
                "-listen", "1", "-i", self.url,
                "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "mpegts", self.recording,
                "-map", "0:v:0", "-vf", f"scale={PIC_W}:{PIC_H}:flags=area,format=gray,showinfo",
                "-fps_mode", "passthrough", "-f", "rawvideo", "-flush_packets", "1", "pipe:1",
                "-map", "0:a:0", "-af",
                "astats=metadata=1:reset=1,ametadata=mode=print:key=lavfi.astats.Overall.RMS_level",
                "-f", "null", "-"]
        self.proc = spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.readers = [threading.Thread(target=self._read_pictures, daemon=True),
                        threading.Thread(target=self._read_log, daemon=True)]
        for t in self.readers:
            t.start()
        wait_for(lambda: tcp_listening(self.port) or self.proc.poll() is not None, 30,
                 f"the destination listening on {self.port}")
        if self.proc.poll() is not None:
            raise RuntimeError(f"destination ffmpeg exited with {self.proc.returncode}; see {self.log_path}")

    def _read_pictures(self):
        pipe = self.proc.stdout
        previous = None
        bar_end = BAR_ROWS * PIC_W
        while True:
            chunk = b""
            while len(chunk) < PIC_BYTES:
                more = pipe.read(PIC_BYTES - len(chunk))
                if not more:
                    return
                chunk += more
            arrival = time.time()
            mean = sum(chunk) / PIC_BYTES
            stddev = math.sqrt(max(sum(b * b for b in chunk) / PIC_BYTES - mean * mean, 0.0))
            diff = sum(abs(a - b) for a, b in zip(chunk, previous)) / PIC_BYTES if previous else 255.0
            previous = chunk
            kind = "F" if stddev < SOLID_STDDEV else ("Z" if diff < FROZEN_DIFF else "L")
            bar = min(chunk[:bar_end]) >= BAR_LEVEL
            self.frames.append((arrival, kind, stddev, diff, bar))

    def _read_log(self):
        pending = None
        with open(self.log_path, "wb") as out:
            for line in iter(self.proc.stderr.readline, b""):
                now = time.time()
                m = SHOWINFO_RE.search(line)
                if m:
                    self.video_pts.append((now, float(m.group(1))))
                    continue
                m = AFRAME_RE.search(line)
                if m:
                    pending = (now, float(m.group(1)))
                    continue
                m = ALEVEL_RE.search(line)
                if m:
                    if pending:
                        value = m.group(1).decode()
                        level = float(value) if value not in ("-inf", "nan", "inf") else -math.inf
                        self.audio.append((pending[0], pending[1], level))
                        pending = None
                    continue
                if b"Non-monotonous DTS" in line or b"non monotonically increasing dts" in line:
                    self.nonmono += 1
                out.write(line)

    def alive(self):
        return self.proc.poll() is None

    def shown_since(self, t, kind):
        """Arrival of the first frame of `kind` that arrived after t, or None."""
        frames = self.frames
        for j in range(bisect.bisect_left(frames, (t,)), len(frames)):
            if frames[j][1] == kind:
                return frames[j][0]
        return None

    def stop(self):
        stop(self.proc, signal.SIGINT)  # it ends its recording cleanly
        for t in self.readers:
            t.join(timeout=10)


# ---- media ----

def source_file(size):
    """The publisher's input for a size: H.264 yuv420p at the hold's bitrate with a key frame every second,
    AAC 48 kHz stereo, with the sync marks; made once and kept in the media cache."""
    path = os.path.join(MEDIA, f"source-{size['w']}x{size['h']}p{size['fps']}-{size['kbps']}k-marks.flv")
    if os.path.exists(path):
        return path
    log(f"preparing {os.path.basename(path)} (once; kept in {MEDIA})...")
    os.makedirs(MEDIA, exist_ok=True)
    rate = f"{size['kbps']}k"
    partial = path + ".part"
    subprocess.run(
        [FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i",
         f"testsrc2=size={size['w']}x{size['h']}:rate={size['fps']},noise=alls=12:allf=t,"
         f"drawbox=x=0:y=0:w=iw:h=ih/4:color=white:t=fill:enable='lt(mod(t,{MARK_PERIOD}),0.05)'",
         "-f", "lavfi", "-i",
         f"aevalsrc='0.05*sin(2*PI*440*t)+0.5*sin(2*PI*1000*t)*lt(mod(t,{MARK_PERIOD}),0.1)':s=48000",
         "-t", str(SOURCE_SECONDS), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
         "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate, "-x264-params", "nal-hrd=cbr",
         "-g", str(size["fps"]), "-keyint_min", str(size["fps"]), "-sc_threshold", "0",
         "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2", "-f", "flv", partial], check=True)
    os.rename(partial, path)
    return path


class Publisher:
    """The encoder: the pre-encoded file looped to the relay's RTMP port with -c copy, paced by -re."""

    def __init__(self, relay, path):
        url = f"rtmp://127.0.0.1:{relay.rtmp}/live/{relay.key}"
        with open(os.path.join(WORK, "publisher.log"), "ab") as err:
            self.proc = spawn([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop",
                               "-1", "-i", path, "-c", "copy", "-f", "flv", url],
                              stdout=subprocess.DEVNULL, stderr=err)

    def kill(self):
        stop(self.proc)


# ---- one relay run ----

class Run:
    """A destination, a relay pointed at it, and the cases played on it in order."""

    def __init__(self, name, size):
        self.name = name
        self.size = size
        self.source = source_file(size)
        self.destination = Destination(name)
        self.started = time.time()
        self.relay = Relay(name, size, self.destination.url)
        self.marks = []  # (time, what this script did), for the trace
        self.publisher = None
        self.live = False
        wait_for(lambda: self.check() and self.relay.health(), 30, "the relay's /health")
        wait_for(lambda: self.check() and self.destination.shown_since(self.started, "F"), PHASE_TIMEOUT,
                 "the fallback picture at the destination")

    def check(self):
        if not self.relay.alive():
            raise RuntimeError(f"the relay exited with {self.relay.proc.returncode}; see {self.relay.log_path}")
        if not self.destination.alive():
            raise RuntimeError(f"the destination ffmpeg exited; see {self.destination.log_path}")
        return True

    def steady(self, kind, since, seconds):
        """Waits until the destination has shown `kind` for `seconds` after its first such frame after
        `since`."""
        first = wait_for(lambda: self.check() and self.destination.shown_since(since, kind), PHASE_TIMEOUT,
                         f"the {'live' if kind == 'L' else 'fallback'} picture at the destination")
        wait_for(lambda: self.check() and time.time() >= first + seconds, seconds + 5, "the picture to settle")

    def window(self, seconds):
        """The relay's CPU seconds over `seconds`, and the frames that reached the destination meanwhile."""
        pts = self.destination.video_pts
        c0, t0, n0, p0 = cpu_seconds(self.relay.pid), time.time(), len(self.destination.frames), len(pts)
        while (left := t0 + seconds - time.time()) > 0:
            self.check()
            time.sleep(min(0.5, left))
        c1, t1, n1, p1 = cpu_seconds(self.relay.pid), time.time(), len(self.destination.frames), len(pts)
        advance = pts[p1 - 1][1] - pts[p0][1] if p1 - p0 > 1 else 0.0
        return {"cpu": c1 - c0, "seconds": t1 - t0, "frames": n1 - n0, "fps": self.size["fps"], "advance": advance}

    def go_live(self):
        wait_for(lambda: self.check() and tcp_listening(self.relay.rtmp), 60, "the relay's RTMP bridge")
        since = time.time()
        self.marks.append((since, "publisher started"))
        self.publisher = Publisher(self.relay, self.source)
        self.live = True
        self.steady("L", since, SETTLE if len(self.marks) == 1 else DWELL)

    def go_fallback(self):
        since = time.time()
        self.marks.append((since, "publisher killed"))
        self.publisher.kill()
        self.live = False
        self.steady("F", since, DWELL)

    def cycles(self, count):
        """Live/fallback cycles; a run that is live already starts with the switch to the fallback."""
        for c in range(count):
            if not self.live:
                self.go_live()
            self.go_fallback()
            log(f"  cycle {c + 1}/{count} done")

    def finish(self):
        self.health = self.relay.health()
        self.switches = self.relay.switches()
        self.relay_lines = self.relay.log_lines()
        self.relay.stop()
        self.destination.stop()


# ---- analysis ----

class Timeline:
    """What the destination received, frame by frame: video frames with arrival, pts and class; audio frames
    with arrival, pts and level."""

    def __init__(self, run):
        d = run.destination
        n = min(len(d.frames), len(d.video_pts))
        self.mismatch = len(d.frames) != len(d.video_pts)
        self.video = [(d.frames[j][0], d.video_pts[j][1], d.frames[j][1], d.frames[j][4]) for j in range(n)]
        self.audio = list(d.audio)
        # The zero of the lag figures: the smallest arrival - pts over the first seconds.
        self.v_ref = min((a - p for a, p, _, _ in self.video[:300]), default=0.0)
        self.a_ref = min((a - p for a, p, _ in self.audio[:250]), default=0.0)

    def lag(self, items, lo, hi, ref):
        """The smallest arrival - pts over items[lo:hi], relative to ref: the delay of the least delayed of
        them (bursts only add to it)."""
        values = [items[k][0] - items[k][1] for k in range(max(lo, 0), min(hi, len(items)))]
        return min(values) - ref if values else None


def switch_rows(run, tl):
    """Per relay switch: the delay to the first destination frame of the new source. For a switch to the
    fallback that is the first frame that no longer shows the moving live picture (the decoder repeats the
    last one until the fallback stream's next key frame; "picture" is the delay to that key frame)."""
    video, audio = tl.video, tl.audio
    fps = run.size["fps"]
    rows = []
    for i, (t, to) in enumerate(run.switches):
        until = run.switches[i + 1][0] if i + 1 < len(run.switches) else math.inf
        lo = bisect.bisect_left(video, (t,))
        want = "L" if to == "live" else "F"
        row = {"n": i + 1, "t": t, "to": to, "cut": None, "picture": None}
        rows.append(row)
        picture = next((j for j in range(lo, len(video)) if video[j][0] < until and video[j][2] == want), None)
        if picture is None:
            continue
        cut = picture
        if to == "fallback":
            while cut - 1 >= lo and video[cut - 1][2] in ("Z", "F"):
                cut -= 1
        row["picture"] = video[picture][0] - t
        row["cut"] = video[cut][0] - t
        row["pts_clock"] = video[cut][1] - t
        if cut > 0:
            row["v_jump"] = video[cut][1] - video[cut - 1][1] - 1 / fps
            row["v_gap"] = video[cut][0] - video[cut - 1][0]
            row["v_before"] = tl.lag(video, cut - 2 * fps, cut, tl.v_ref)
            row["v_after"] = tl.lag(video, cut, cut + 2 * fps, tl.v_ref)
        a_lo = bisect.bisect_left(audio, (t,))
        k = next((k for k in range(a_lo, len(audio)) if audio[k][0] < until and
                  (audio[k][2] > TONE_DB if to == "live" else audio[k][2] < SILENT_DB)), None)
        if k:
            per_second = round(1 / AAC_FRAME)
            row["a_jump"] = audio[k][1] - audio[k - 1][1] - AAC_FRAME
            row["a_before"] = tl.lag(audio, k - 2 * per_second, k, tl.a_ref)
            row["a_after"] = tl.lag(audio, k, k + 2 * per_second, tl.a_ref)
            row["av_cut"] = audio[k][1] - video[cut][1]
    # pts of the cut against the relay's clock at the switch, from the first switch on: how far the
    # timestamps of what the relay forwards have moved ahead of (+) or behind its wall time.
    zero = next((r["pts_clock"] for r in rows if "pts_clock" in r), 0.0)
    for r in rows:
        if "pts_clock" in r:
            r["pts_clock"] -= zero
    return rows


def mark_offsets(tl):
    """Audio/video sync of the live picture: for each bar onset in the video, the pts of the nearest beep
    onset in the audio minus the bar's pts."""
    bars = [tl.video[j][1] for j in range(1, len(tl.video)) if tl.video[j][3] and not tl.video[j - 1][3]]
    beeps = [tl.audio[k][1] for k in range(1, len(tl.audio))
             if tl.audio[k][2] > BEEP_DB and tl.audio[k - 1][2] <= BEEP_DB]
    offsets = []
    for v in bars:
        i = bisect.bisect_left(beeps, v)
        near = [beeps[x] for x in (i - 1, i) if 0 <= x < len(beeps)]
        if near:
            a = min(near, key=lambda b: abs(b - v))
            if abs(a - v) < MARK_PERIOD / 2:
                offsets.append(a - v)
    return bars, beeps, offsets


def non_increasing(values):
    return sum(1 for a, b in zip(values, values[1:]) if b <= a)


def cut_audio_holes(run, tl):
    """Per switch, the largest step of the destination's audio pts beyond one AAC frame among the frames that
    arrived from the switch line to the next one (or 5 s after it); and the count of switches where it is
    over one frame, and where a pts repeated or went back."""
    audio = tl.audio
    holes, back = [], 0
    for i, (t, _) in enumerate(run.switches):
        until = min(run.switches[i + 1][0] if i + 1 < len(run.switches) else math.inf, t + 5)
        lo = max(bisect.bisect_left(audio, (t,)), 1)
        steps = [audio[k][1] - audio[k - 1][1] for k in range(lo, len(audio)) if audio[k][0] < until]
        if not steps:
            continue
        holes.append(max(steps) - AAC_FRAME)
        back += any(s <= 0 for s in steps)
    return holes, back


def frozen_at_slate_cuts(run, tl):
    """Per switch to the fallback, the frames that repeat the last live picture (class Z) between the last
    moving live frame and the first fallback frame: what a cut that does not start the slate on a key frame
    shows."""
    video = tl.video
    counts = []
    for i, (t, to) in enumerate(run.switches):
        if to != "fallback":
            continue
        until = run.switches[i + 1][0] if i + 1 < len(run.switches) else math.inf
        lo = bisect.bisect_left(video, (t,))
        picture = next((j for j in range(lo, len(video)) if video[j][0] < until and video[j][2] == "F"), None)
        if picture is None:
            continue
        cut = picture
        while cut - 1 >= lo and video[cut - 1][2] in ("Z", "F"):
            cut -= 1
        counts.append(sum(1 for j in range(cut, picture) if video[j][2] == "Z"))
    return counts


def decode_errors(path):
    """The lines a full decode of the recording writes at level error (missing references, corrupt
    slices, broken AAC frames)."""
    if not os.path.exists(path):
        return None
    out = subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                         text=True, timeout=600).stderr
    return sum(1 for line in out.splitlines() if line.strip())


def backward_steps(values):
    steps = [b - a for a, b in zip(values, values[1:])]
    back = [-s for s in steps if s < 0]
    return len(back), max(back, default=0.0)


def probe_stream(path, stream):
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", stream, "-show_entries", "packet=dts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True, timeout=300).stdout
    values = []
    for line in out.splitlines():
        v = line.split(",")[0].strip()
        if v not in ("", "N/A"):
            values.append(float(v))
    return values


def publisher_lines(lines):
    """The relay's destination ffmpeg's own lines (logged at DEBUG): its "Non-monotonous DTS" backward
    steps in seconds (FLV's millisecond time base) and its "Packet corrupt" count."""
    steps, corrupt = [], 0
    for line in lines:
        if "viewer hold ffmpeg" not in line:
            continue
        steps += [(int(m.group(2)) - int(m.group(3))) / 1000 for m in NONMONO_RE.finditer(line)]
        corrupt += line.count("Packet corrupt")
    return steps, corrupt


# ---- report ----

def verdict(ok):
    return "met" if ok else "not met"


def fmt(value, spec=".2f"):
    return "-" if value is None else format(value, spec)


def print_table(title, header, rows):
    log()
    log(title)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    for r in [header] + rows:
        log("  " + "  ".join(str(x).ljust(w) if i == 0 else str(x).rjust(w)
                             for i, (x, w) in enumerate(zip(r, widths))))


class Report:
    def __init__(self):
        self.results = []

    def target(self, ok):
        self.results.append(bool(ok))
        return verdict(ok)

    def cpu(self, cases):
        rows = []
        slow, lossy = [], []
        for label, w, target in cases:
            pct = w["cpu"] / w["seconds"] * 100
            rate = w["frames"] / w["seconds"]
            pace = w["advance"] / w["seconds"]
            if pace < PACE_MIN:
                slow.append(label)
            elif rate < FRAMES_MIN * w["fps"]:
                lossy.append(label)
            rows.append([label, f"{w['seconds']:.1f}", f"{w['cpu']:.2f}", f"{pct:.2f} %", f"{rate:.1f} of {w['fps']}",
                         f"{pace:.2f}", "-" if target is None else f"<= {target:g} %",
                         "-" if target is None else self.target(pct <= target and label not in slow)])
        print_table("Relay's own CPU (utime+stime of the relay process; its ffmpeg children not counted)",
                    ["case", "seconds", "CPU s", "of one core", "frames/s at dest.", "pts s per s", "target",
                     "result"], rows)
        for label in slow:
            log(f"  {label}: the destination's timestamps advanced at under {PACE_MIN:.0%} of real time: a feeder or"
                f" the destination\n  short of CPU (see the load average), so the relay forwarded less than the case"
                f" asks and its figure is no measure")
        for label in lossy:
            log(f"  {label}: under {FRAMES_MIN:.0%} of the frames reached the destination at real-time pace: frames"
                f" damaged by lost packets,\n  which the destination's decoder drops (see the hop losses below)")

    def drops(self, cases):
        labels = []
        for _, d in cases:
            labels += [k for k in d if k[0] == "relay" and k not in labels]
        rows = []
        for case, d in cases:
            total = sum(v for k, v in d.items() if k[0] == "relay")
            rows.append([case] + [str(d.get(k, 0)) for k in labels] +
                        [str(total), "0", self.target(total == 0), str(d[("machine", "RcvbufErrors")])])
        print_table("What the relay lost on the hop between its ffmpeg children (its \"hop losses\" lines), per case",
                    ["case"] + [k[1] for k in labels] +
                    ["relay total", "target", "result", "machine RcvbufErrors"], rows)
        log("  The hop is pipes: no datagram and no kernel drop. Bytes out of step: skipped by the relay to find a"
            " feeder's\n  TS packets again; packets: whole units the destination ffmpeg's input pipe and the relay's"
            " write buffer\n  had no room for. Machine RcvbufErrors: every UDP socket of the machine, other users'"
            " included, for reference")

    def switches(self, run, tl):
        table = switch_rows(run, tl)
        rows = []
        for r in table:
            stamp = datetime.datetime.fromtimestamp(r["t"], datetime.timezone.utc).strftime("%H:%M:%S.%f")
            row = [str(r["n"]), r["to"], stamp, fmt(r["cut"]), fmt(r["picture"]) if r["to"] == "fallback" else ""]
            if TRACE:
                row += [fmt(r.get("pts_clock"), "+.3f"), fmt(r.get("v_jump"), "+.3f"), fmt(r.get("v_gap"), ".3f"), fmt(r.get("v_before"), "+.3f"),
                        fmt(r.get("v_after"), "+.3f"), fmt(r.get("a_jump"), "+.3f"), fmt(r.get("a_before"), "+.3f"),
                        fmt(r.get("a_after"), "+.3f"), fmt(r.get("av_cut"), "+.3f")]
            rows.append(row)
        header = ["#", "to", "relay log (UTC)", "delay s", "picture s"]
        if TRACE:
            header += ["pts - relay clock", "v pts jump", "v arrival gap", "v lag before", "v lag after", "a pts jump", "a lag before",
                       "a lag after", "a-v cut"]
        print_table(f"Switches at {run.size['name']}: delay from the relay's switch line to the first frame of the"
                    f" new source at the destination", header, rows)
        log("  delay: to the first live frame, or to the first frame that no longer shows the moving live picture;"
            "\n  picture: to the first fallback frame, which waits for the fallback stream's next key frame")
        if TRACE:
            log("  pts - relay clock: video pts of the cut minus the relay's clock at the switch line, from the first"
                " switch on\n  (what the relay forwards, moving ahead of or behind wall time); delay = that + lag"
                " + a constant")
            log("  pts jump: step of the pts at the cut beyond one frame (video) or one AAC frame (audio); arrival"
                " gap: wall time\n  between the two video frames; lag: smallest arrival - pts over 2 s before /"
                " after the cut, relative to the\n  destination's first seconds (constant lag with a forward jump:"
                " something upstream paces by pts);\n  a-v cut: pts of the audio cut - pts of the video cut")
        rows = []
        for direction in ("live", "fallback", "all"):
            picked = [r for r in table if direction in ("all", r["to"])]
            values = [r["cut"] for r in picked if r["cut"] is not None]
            pictures = [r["picture"] for r in picked if r["picture"] is not None]
            missing = len(picked) - len(values)
            if not values:
                rows.append([direction, str(len(picked)), "-", "-", "-", "-", "-", str(missing), "", ""])
                continue
            drift = values[-1] - values[0]
            ok = abs(drift) <= DRIFT_TARGET and missing == 0
            is_target = direction == "all"
            rows.append([direction, str(len(picked)), f"{values[0]:.2f}", f"{values[-1]:.2f}", f"{max(values):.2f}",
                         f"{drift:+.2f}", f"{max(pictures):.2f}", str(missing),
                         f"|last-first| <= {DRIFT_TARGET}" if is_target else "",
                         self.target(ok and len(table) >= SWITCHES) if is_target else f"({verdict(ok)})"])
        print_table(f"Switch delay, {len(table)} switches in the relay's log (target over {SWITCHES})",
                    ["direction", "switches", "first s", "last s", "max s", "last-first s", "max picture s",
                     "not seen", "target", "result"], rows)

    def clock(self, run, tl):
        """Media time minus wall time at the destination over the switch series: at each switch, the least
        delayed frame of the 2 s after the cut against the destination's first seconds."""
        fps = run.size["fps"]
        values = []
        for r in switch_rows(run, tl):
            if r.get("v_after") is not None:
                values.append((r["n"], -r["v_after"]))
        if not values:
            log("\nMedia time minus wall time over the switches: no switch reached the destination")
            return
        worst = max(values, key=lambda v: abs(v[1]))
        ok = abs(worst[1]) <= CLOCK_TARGET
        print_table(f"Media time minus wall time at the destination over {len(values)} switches at"
                    f" {run.size['name']} (+: ahead)",
                    ["first", "last", "largest", "at switch", "target", "result"],
                    [[f"{values[0][1]:+.3f}", f"{values[-1][1]:+.3f}", f"{worst[1]:+.3f}", str(worst[0]),
                      f"within {CLOCK_TARGET:g} s", self.target(ok)]])
        log(f"  one frame is {1 / fps:.3f} s; before this change: +5.58 s after 60 switches at 1280x720@30")

    def feeder_pace(self, label, w, feeder):
        """The live feeder's pace (destination pts per wall second while it is forwarded) beside the CPU
        its ffmpeg used, and the relay's lines about it falling behind."""
        cpu = feeder["cpu"] / w["seconds"] * 100 if feeder and feeder["cpu"] is not None else None
        pace = w["advance"] / w["seconds"]
        print_table(f"Live feeder at {label}", ["pace (pts s per s)", "feeder CPU", "behind-real-time lines"],
                    [[f"{pace:.3f}", "-" if cpu is None else f"{cpu:.0f} % of one core",
                      str(feeder["lag_lines"]) if feeder else "-"]])


    def hold_sizes(self, sizes):
        """What each hold size costs while live: both feeders' ffmpeg (the fallback runs all the time)."""
        rows = []
        for label, w, feeder in sizes:
            share = lambda v: "-" if v is None else f"{v / w['seconds'] * 100:.0f} %"
            total = None if feeder["cpu"] is None or feeder["fallback"] is None else feeder["cpu"] + feeder["fallback"]
            rows.append([label, share(feeder["fallback"]), share(feeder["cpu"]), share(total)])
        print_table("CPU of the hold's ffmpeg feeders while live, in % of one core", ["size", "fallback feeder",
                    "live feeder", "both"], rows)

    def recording(self, run, tl):
        rows = []
        for label, stream in (("video", "v:0"), ("audio", "a:0")):
            times = probe_stream(run.destination.recording, stream)
            steps = [b - a for a, b in zip(times, times[1:])]
            largest = max(steps, default=0.0)
            back, largest_back = backward_steps(times)
            flat = non_increasing(times)
            rows.append([label, str(len(times)), f"{times[-1] - times[0] if times else 0:.1f}", f"{largest:.3f}",
                         str(sum(1 for s in steps if s > GAP_TARGET)), str(back), f"{largest_back:.3f}",
                         f"<= {GAP_TARGET:g} s", self.target(bool(times) and largest <= GAP_TARGET), str(flat),
                         "0", self.target(flat == 0)])
        wall = tl.video[-1][0] - tl.video[0][0] if tl.video else 0.0
        print_table(f"Destination's recording, {run.size['name']} run ({wall:.0f} s of frames): timestamps as ffprobe"
                    f" reads them", ["stream", "packets", "span s", "largest step s", "steps > 1 s",
                                     "backward steps", "largest back s", "target", "result", "DTS not increasing",
                                     "target", "result"], rows)
        if run.switches:
            holes, back = cut_audio_holes(run, tl)
            over = sum(1 for h in holes if h > AAC_FRAME)
            log(f"  audio at the {len(run.switches)} switches, as decoded at the destination: a hole over one AAC frame"
                f" ({AAC_FRAME * 1000:.1f} ms) at {over} of {len(holes)}"
                + (f" (largest {max(holes):.3f} s)" if holes else "")
                + f"; a pts repeated or going back at {back} (target 0): {self.target(back == 0)}")
            big = [h for h in holes if h > HOLE_TARGET]
            log(f"  audio holes at cuts over two AAC frames ({HOLE_TARGET * 1000:.1f} ms): {len(big)} of {len(holes)}"
                f" (target 0): {self.target(not big)}; largest {max(holes, default=0.0):.3f} s (target under"
                f" {HOLE_TARGET:.3f}): {self.target(max(holes, default=0.0) <= HOLE_TARGET)}")
            frozen = frozen_at_slate_cuts(run, tl)
            log(f"  frozen frames at the {len(frozen)} cuts to the slate (the last live picture repeated): {sum(frozen)},"
                f" at {sum(1 for f in frozen if f)} cuts, largest {max(frozen, default=0)} (target 0):"
                f" {self.target(len(frozen) > 0 and sum(frozen) == 0)}")
        errors = decode_errors(run.destination.recording)
        log(f"  decode errors in the recording (ffmpeg -v error, full decode): "
            + (f"{errors} (target 0): {self.target(errors == 0)}" if errors is not None else
               f"no recording: {self.target(False)}"))
        bars, beeps, offsets = mark_offsets(tl)
        live = sum(b[0] - a[0] for a, b in zip(run.switches, run.switches[1:]) if a[1] == "live")
        expected = int(live / MARK_PERIOD)
        # Frames lost or frozen hide the bars: too few matched marks judge nothing.
        enough = len(offsets) >= expected / 2
        if offsets:
            worst = max(offsets, key=abs)
            log(f"  audio/video sync of the live picture (beep pts - bar pts): {len(offsets)} marks matched of about"
                f" {expected} in {live:.0f} s live ({len(bars)} bars, {len(beeps)} beeps), median"
                f" {statistics.median(offsets):+.3f} s, largest {worst:+.3f} s; target within {AV_TARGET} s and at"
                f" least half the marks: {self.target(enough and abs(worst) <= AV_TARGET)}")
            if TRACE:
                log("    " + " ".join(f"{o:+.2f}" for o in offsets))
        elif expected:
            log(f"  audio/video sync of the live picture: no marks matched of about {expected} ({len(bars)} bars,"
                f" {len(beeps)} beeps): {self.target(False)}")
        steps, corrupt = publisher_lines(run.relay_lines)
        log(f"  \"Non-monotonous DTS\": the relay's destination ffmpeg {len(steps)} lines"
            + (f" (largest backward step {max(steps):.3f} s)" if steps else "")
            + f"; the destination listener {run.destination.nonmono} lines."
            f" \"Packet corrupt\" at the relay's destination ffmpeg: {corrupt}")
        vb, vbl = backward_steps([p for _, p, _, _ in tl.video])
        ab, abl = backward_steps([p for _, p, _ in tl.audio])
        gaps = [b[0] - a[0] for a, b in zip(tl.video, tl.video[1:])]
        log(f"  as decoded at the destination: video pts backward steps {vb} (largest {vbl:.3f} s), audio {ab}"
            f" (largest {abl:.3f} s); largest wall-time gap between frames {max(gaps, default=0):.3f} s")
        if len(tl.video) > 1:
            log(f"  video pts advanced {tl.video[-1][1] - tl.video[0][1]:.2f} s over {wall:.2f} s of arrivals;"
                f" {len(run.destination.frames)} pictures, {len(run.destination.video_pts)} showinfo lines"
                + (" (counts differ: the trace pairs them by order)" if tl.mismatch else ""))
        h = run.health or {}
        log(f"  the relay at the end: phase {h.get('phase')}, restart_count {h.get('restart_count')},"
            f" last_error {h.get('last_error')}")


# ---- a destination that freezes ----

FROZEN_TARGET = 15.0


def frozen_destination(size):
    """A destination stopped with SIGSTOP mid-stream, while live: seconds until "/health" shows the attempt
    failed, and the reason it gives."""
    run = Run("frozen", size)
    run.go_live()  # mid-stream at the hold's bitrate: a solid slate is a few kB/s, which buffers hide for long
    frozen = time.time()
    run.destination.proc.send_signal(signal.SIGSTOP)
    try:
        def failed():
            h = run.relay.health()
            return h if h and h.get("phase") == "failed" and h.get("last_error") else None
        record = wait_for(lambda: run.check() and failed(), 60, "failed after the destination froze")
        noticed = time.time() - frozen
    finally:
        run.destination.proc.send_signal(signal.SIGCONT)
    run.publisher.kill()
    run.finish()
    return noticed, record


def report_frozen(report, size, noticed, record):
    print_table("A destination frozen with SIGSTOP mid-stream (polling \"/health\" every 0.1 s)",
                ["case", "seconds to failed", "target", "result", "restart_count", "last_error"],
                [[f"frozen {size['name']}", f"{noticed:.1f}", f"<= {FROZEN_TARGET:g}",
                  report.target(noticed <= FROZEN_TARGET), str(record.get("restart_count")),
                  str(record.get("last_error"))]])


def report_destination_input(report, cases):
    """The destination ffmpeg's own input at the big size: packets its pipe had no room for."""
    key = ("relay", HOP_LABELS[1])
    rows = [[case, str(d.get(key, 0)), "0", report.target(d.get(key, 0) == 0)] for case, d in cases]
    print_table("Packets the destination ffmpeg's input pipe had no room for (the relay's \"hop losses\" lines)",
                ["case", "dropped", "target", "result"], rows)


def dump_trace(run, tl):
    with open(os.path.join(WORK, f"video-{run.name}.csv"), "w") as f:
        f.write("arrival,pts,class,bar\n")
        for a, p, kind, bar in tl.video:
            f.write(f"{a:.6f},{p:.6f},{kind},{int(bar)}\n")
    with open(os.path.join(WORK, f"audio-{run.name}.csv"), "w") as f:
        f.write("arrival,pts,rms_db\n")
        for a, p, level in tl.audio:
            f.write(f"{a:.6f},{p:.6f},{level:.2f}\n")
    with open(os.path.join(WORK, f"events-{run.name}.csv"), "w") as f:
        f.write("time,event\n")
        for t, what in sorted(run.marks + [(t, f"relay switched to {to}") for t, to in run.switches]):
            f.write(f"{t:.6f},{what}\n")

def feeder_cpu_start(run):
    """Each feeder's pid and CPU seconds now (a feeder not running is left out)."""
    out = {}
    for role in ("live feeder", "fallback feeder"):
        entry = run.relay.roles().get(role)
        try:
            if entry:
                out[role] = (entry[0], cpu_seconds(entry[0]))
        except OSError:
            pass
    return out


def feeder_cpu_end(run, start):
    """CPU seconds each feeder used since the start, and the relay's lines about the live one's lag."""
    used = {}
    for role, (pid, cpu0) in start.items():
        try:
            used[role] = cpu_seconds(pid) - cpu0
        except OSError:
            pass
    lines = sum(1 for line in run.relay.log_lines() if "Viewer hold live feeder is" in line)
    return {"cpu": used.get("live feeder"), "fallback": used.get("fallback feeder"), "lag_lines": lines}


def main():
    hold = parse_size("1280x720@30/2500")
    big = parse_size("1920x1080@60/20000")
    series = parse_size(SWITCH_SIZE)
    cycles = max(1, (SWITCHES + 1) // 2)
    with open(RELAY_BIN, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    log(f"relay sha256 {digest}; load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    for size in (hold, big, series):
        source_file(size)
    cpu, drops, series_runs, runs = [], [], [], []
    nothing = {"relay": {}, "destination": {}, "machine": rcvbuf_errors()}

    log(f"{hold['name']}: holding {SECONDS:.0f} s, live {SECONDS:.0f} s"
        + (f", then {SWITCHES} switches" if series == hold else ""))
    run = Run("720p30", hold)
    runs.append(run)
    run.steady("F", run.started, SETTLE)
    cpu.append((f"holding {hold['w']}x{hold['h']}@{hold['fps']}", run.window(SECONDS), 1.0))
    drops.append((f"holding {hold['name']}", drop_delta(nothing, run.relay.drop_snapshot())))
    snap = run.relay.drop_snapshot()
    run.go_live()
    feeder = feeder_cpu_start(run)
    window = run.window(SECONDS)
    sizes = [(hold["name"], window, feeder_cpu_end(run, feeder))]
    cpu.append((f"live {hold['name']}", window, None))
    drops.append((f"live {hold['name']}", drop_delta(snap, run.relay.drop_snapshot())))
    if series == hold:
        snap = run.relay.drop_snapshot()
        run.cycles(cycles)
        drops.append((f"switches, {cycles} cycles {hold['name']}", drop_delta(snap, run.relay.drop_snapshot())))
        series_runs.append(run)
    else:
        run.go_fallback()
    run.finish()

    if series != hold:
        log(f"{series['name']}: {SWITCHES} switches")
        run = Run("series", series)
        runs.append(run)
        snap = run.relay.drop_snapshot()
        run.cycles(cycles)
        drops.append((f"switches, {cycles} cycles {series['name']}", drop_delta(snap, run.relay.drop_snapshot())))
        series_runs.append(run)
        run.finish()

    log(f"{big['name']}: live {SECONDS:.0f} s")
    run = Run("1080p60", big)
    runs.append(run)
    snap = run.relay.drop_snapshot()
    run.go_live()
    feeder = feeder_cpu_start(run)
    big_window = run.window(SECONDS)
    big_feeder = feeder_cpu_end(run, feeder)
    sizes.append((big["name"], big_window, big_feeder))
    cpu.append((f"live {big['name']}", big_window, 3.0))
    drops.append((f"live {big['name']}", drop_delta(snap, run.relay.drop_snapshot())))
    run.go_fallback()
    run.finish()
    big_input = [(f"live {big['name']}", drops[-1][1])]

    log(f"{hold['name']}: live, then the destination frozen with SIGSTOP")
    noticed, frozen_record = frozen_destination(hold)

    log(f"load average at the end {' '.join(open('/proc/loadavg').read().split()[:3])} on {os.cpu_count()} CPUs")
    report = Report()
    report.cpu(cpu)
    report.drops(drops)
    report_destination_input(report, big_input)
    report_frozen(report, hold, noticed, frozen_record)
    timelines = {run.name: Timeline(run) for run in runs}
    for run in series_runs:
        report.switches(run, timelines[run.name])
        report.clock(run, timelines[run.name])
    report.feeder_pace(f"live {big['name']}", big_window, big_feeder)
    report.hold_sizes(sizes)
    for run in runs:
        report.recording(run, timelines[run.name])
        if TRACE:
            dump_trace(run, timelines[run.name])
    log()
    log(f"targets met: {sum(report.results)} of {len(report.results)}")
    return all(report.results)


def on_signal(signum, frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    code = 2
    try:
        code = 0 if main() else 1
    except RuntimeError as error:
        log(f"hold_bench: {error}")
    finally:
        for proc in reversed(children):
            stop(proc)
    sys.exit(code)
