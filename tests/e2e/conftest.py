"""Fixtures shared by the end-to-end suites: the real relay binary, free ports, real media peers."""
import os
import re
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest
import requests

RELAY_BIN = os.environ.get("VELMORA_BIN", os.path.join(os.path.dirname(__file__), "../../build/velmora-relay"))
TOOLS_DIR = os.environ.get("VELMORA_TOOLS_DIR", os.path.dirname(RELAY_BIN))
FFMPEG = "/usr/bin/ffmpeg"
FFPROBE = "/usr/bin/ffprobe"

_reserved = set()
_reserved_lock = threading.Lock()


def free_port(kind="tcp"):
    """A port free for both TCP and UDP right now, not handed out before in this test process."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "tcp" else socket.SOCK_STREAM) as o:
                o.bind(("127.0.0.1", port))
        except OSError:
            continue
        with _reserved_lock:
            if port in _reserved:
                continue
            _reserved.add(port)
        return port


def wait_until(predicate, timeout=30.0, interval=0.1, message="condition"):
    """Polls until predicate() gives a truthy value and returns it; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # a peer not up yet is the normal case while polling
            last_error = error
        time.sleep(interval)
    pytest.fail(f"timed out after {timeout}s waiting for {message}" + (f" (last error: {last_error})" if last_error else ""))


def _socket_on_port(protocol, port, state=None):
    """Whether a socket of `protocol` ("tcp" or "udp") has the local port, in `state` when given (the
    kernel's hex state code), read from /proc so that no probe is sent."""
    for table in (f"/proc/net/{protocol}", f"/proc/net/{protocol}6"):
        try:
            with open(table) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        if any(int(row[1].rsplit(":", 1)[1], 16) == port and state in (None, row[3]) for row in rows):
            return True
    return False


def tcp_listening(port):
    """Whether something listens on the TCP port; no probe connection is made: ffmpeg's listener takes
    exactly one connection per run."""
    return _socket_on_port("tcp", port, "0A")


def owns_tcp_listener(pid, port):
    """Whether process `pid` holds the socket listening on the TCP port."""
    try:
        inodes = {os.readlink(f"/proc/{pid}/fd/{fd}")[len("socket:["):-1] for fd in os.listdir(f"/proc/{pid}/fd")
                  if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:[")}
    except OSError:
        return False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        if any(int(row[1].rsplit(":", 1)[1], 16) == port and row[3] == "0A" and row[9] in inodes for row in rows):
            return True
    return False


def udp_bound(port):
    """Whether a UDP socket is bound to the port."""
    return _socket_on_port("udp", port)


def child_pids(pid):
    """Direct children of a process, from /proc: those of every thread, since the relay forks from its pool."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []
    pids = []
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                pids.extend(int(p) for p in f.read().split())
        except OSError:
            continue
    return sorted(set(pids))


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def process_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class Relay:
    """One relay process on free ports with its own HLS folder; its log lines are collected as they come."""

    def __init__(self, env=None, args=None, hls_dir=None, stdin=subprocess.DEVNULL, wrapper=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-e2e-")
        self.hls_dir = hls_dir or os.path.join(self.tmp.name, "live")
        self.port = free_port("tcp")
        self.srt_port = free_port("udp")
        self.srtla_port = free_port("udp")
        self.rtmp_port = free_port("tcp")
        self.obs_port = free_port("udp")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp.name,
            "TMPDIR": self.tmp.name,
            "VELMORA_LOG": "info",
            "NO_COLOR": "1",
            "PORT": str(self.port),
            "UDP_INGEST_PORT": str(self.srt_port),
            "SRTLA_INGEST_PORT": str(self.srtla_port),
            "RTMP_INGEST_PORT": str(self.rtmp_port),
            "OBS_MEDIA_PORT": str(self.obs_port),
            "VELMORA_HLS_DIR": self.hls_dir,
        }
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        # A port the test chose itself is the test's to keep; one picked here may be taken by another test's
        # server before the relay binds it, and is then picked again.
        self._own_port = str(self.port) == self.env.get("PORT")
        if self.env.get("PORT", "").isdigit():
            self.port = int(self.env["PORT"])
        self.lines = []
        self._lines_lock = threading.Lock()
        self._command = (list(wrapper) + [RELAY_BIN] + (args or []), stdin)
        self._spawn()

    def _spawn(self):
        # `wrapper`: a command that execs the relay in its own process (prlimit), so the pid is the relay's.
        argv, stdin = self._command
        self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin)
        self.stderr_lines = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines), daemon=True)]
        for r in self._readers:
            r.start()

    def _bind_lost(self):
        """The relay exited because another process had taken the HTTP port picked for it."""
        for r in self._readers:
            r.join(timeout=5)
        return self._own_port and self.proc.returncode == 101 and any("error binding to" in l for l in self.stderr_lines)

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lines_lock:
                sink.append(raw.decode(errors="replace").rstrip("\n"))

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def log_text(self):
        with self._lines_lock:
            return "\n".join(self.lines)

    def find_log(self, pattern):
        with self._lines_lock:
            return [l for l in self.lines if re.search(pattern, l)]

    def wait_for_log(self, pattern, timeout=30.0):
        return wait_until(lambda: self.find_log(pattern), timeout, message=f"log line /{pattern}/\n--- log:\n{self.log_text()}")

    def wait_ready(self, timeout=30.0):
        """Waits until the HTTP API answers."""
        def up():
            if self.proc.poll() is not None:
                if self._bind_lost():
                    self.port = free_port("tcp")
                    self.env["PORT"] = str(self.port)
                    with self._lines_lock:
                        self.lines.clear()
                    self._spawn()
                    return False
                pytest.fail(f"relay exited with {self.proc.returncode}\n{self.log_text()}\n{self.stderr_lines}")
            # Only the relay's own listener counts: another server on the port would answer too.
            if not owns_tcp_listener(self.proc.pid, self.port):
                return False
            requests.get(self.url("/__ready__"), timeout=2)
            return True
        wait_until(up, timeout, message="relay HTTP API")
        return self

    def ffmpeg_children(self):
        return [p for p in child_pids(self.proc.pid) if process_alive(p) and "ffmpeg" in " ".join(process_cmdline(p)[:1])]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        for r in self._readers:
            r.join(timeout=2)
        self.tmp.cleanup()


@pytest.fixture
def relay_factory():
    started = []

    def start(env=None, args=None, ready=True, **kwargs):
        relay = Relay(env=env, args=args, **kwargs)
        started.append(relay)
        if ready:
            relay.wait_ready()
        return relay

    yield start
    for relay in started:
        relay.stop()


@pytest.fixture
def relay(relay_factory):
    return relay_factory()


class Peers:
    """Media peers (ffmpeg and friends) started by a test; all killed at teardown."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, **kwargs)
        self.procs.append(proc)
        return proc

    def srt_push(self, port, streamid=None, seconds=60, host="127.0.0.1", rate="", extra=None):
        """An encoder: lavfi test picture and tone, H.264 + AAC in MPEG-TS, pushed as an SRT caller."""
        url = f"srt://{host}:{port}?mode=caller&latency=200000&pkt_size=1316"
        if streamid is not None:
            url += f"&streamid={streamid}"
        return self.start(test_stream_args(seconds) + (extra or []) + ["-f", "mpegts", url])

    def rtmp_push(self, url, seconds=60):
        return self.start(test_stream_args(seconds) + ["-f", "flv", url])

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass


def test_stream_args(seconds):
    return [FFMPEG, "-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate=25:duration={seconds}",
            "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
            "-g", "25", "-b:v", "800k", "-c:a", "aac", "-b:a", "96k"]


@pytest.fixture
def peers():
    p = Peers()
    yield p
    p.stop_all()


def ffprobe_streams(url, timeout=60):
    """Codec types ffprobe finds reading a URL (an HLS playlist over HTTP)."""
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", url],
                         capture_output=True, text=True, timeout=timeout)
    return sorted(set(out.stdout.split()))


def stand_in(tmp_path, body):
    """An executable that the relay starts in ffmpeg's place. Started by the RTMP bridge it just waits; for an
    SRT session it runs `body` as the shell itself (no exec), so its arguments stay visible in /proc."""
    path = tmp_path / "stand-in-ffmpeg"
    path.write_text('#!/bin/sh\ncase " $* " in *" pipe:0 "*) ;; *) exec sleep 3600 ;; esac\n' + body + "\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


SRTLA_LINKS = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]


class SrtlaSender:
    """The project's bonding test sender (tests/tools/srtla_test_sender) over the SRTLA_LINKS source addresses;
    its event lines are collected as they come."""

    def __init__(self, srtla_port, listen_port, extra=(), links=SRTLA_LINKS):
        self.links = list(links)
        argv = [os.path.join(TOOLS_DIR, "srtla_test_sender"), "--srtla", f"127.0.0.1:{srtla_port}",
                "--listen", str(listen_port), "--links", ",".join(self.links), "--max-seconds", "240"] + list(extra)
        # stdin stays a pipe: the sender ends when it closes.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.lines.append(raw.decode(errors="replace").strip())

    def has(self, pattern):
        return any(re.search(pattern, line) for line in list(self.lines))

    def wait_registered(self, timeout=30):
        """Until the group is registered and every link has its REG3."""
        wait_until(lambda: self.has(r"^registered group=[0-9a-f]{512}$"), timeout,
                   message=f"REG2 with the group id\n{self.lines}")
        for ip in self.links:
            wait_until(lambda: self.has(rf"^link {re.escape(ip)} reg3$"), timeout, message=f"REG3 on {ip}\n{self.lines}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
