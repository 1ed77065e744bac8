"""Fixtures shared by the end-to-end suites: the real relay binary, free ports, real media peers.

Ports. ctest runs every test file as its own pytest process, in parallel, beside other suites and programs, so a
port is never just "free": it can be taken between being picked and being bound. The one mechanism:
- `free_port(kind)` picks a port outside the kernel's ephemeral range (so no connect() or bind to port 0
  anywhere on the machine is handed it) and holds a lock file on it for the life of this process (so no other
  test process using this module picks it). Prefer a port the system chooses and the test reads back (bind to
  0, or `PORT=0` for the relay) wherever the program allows it.
- A server started on picked ports raises `PortTaken` when its log or exit says a port was in use; the starter
  runs under `on_fresh_ports(start)`, which picks again and starts again.
- The relay (`Relay`, the `relay_factory` fixture) does this for every port kind: its HTTP port is chosen by the
  system (`PORT=0`, read back from the relay's own listener); its SRT, SRTLA, RTMP and OBS ports are picked and,
  when one of them is lost, the relay is started again on new ones before the test sees it. An env value of
  `Picked("+{}")` asks for a picked port written in a given form; any other value is the test's own and is kept.
- Peers: `SrtlaSender` picks its own listen port; `listening_peer` starts an ffmpeg (or any) listener on a
  picked port. Use them rather than passing `free_port()` to a server.

Failures. Every relay and peer a test starts is registered with the test; when the test fails (an assertion, a
timed-out wait, an error in a fixture), the report gets the tail of each one's log as it is at that moment.
"""
import fcntl
import os
import random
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

PORT_LOCKS = os.path.join(tempfile.gettempdir(), "velmora-e2e-ports")
_held = {}  # port -> its open lock file, held until this process ends
_held_lock = threading.Lock()
TAIL_LINES = 60


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    reserved = set()
    try:
        with open("/proc/sys/net/ipv4/ip_local_reserved_ports") as f:
            for part in filter(None, f.read().strip().split(",")):
                first, _, last = part.partition("-")
                reserved.update(range(int(first), int(last or first) + 1))
    except (OSError, ValueError):
        pass
    return low, high, reserved


def _candidate_ports():
    # Above the well-known defaults (the relay's own 3000-10000 among them), outside the ephemeral range.
    low, high, reserved = _ephemeral_ports()
    ports = [p for p in range(20000, 65536) if not low <= p <= high and p not in reserved]
    return ports or [p for p in range(20000, 65536) if p not in reserved]


_candidates = _candidate_ports()


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                return False
    return True


def free_port(kind="tcp"):
    """A port free for both TCP and UDP right now, outside the ephemeral range and held by no other test
    process of this suite (a lock file, released when this process ends). `kind` is kept for callers' clarity."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    for _ in range(1000):
        port = random.choice(_candidates)
        with _held_lock:
            if port in _held:
                continue
            lock = open(os.path.join(PORT_LOCKS, str(port)), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                lock.close()
                continue
            if not _bindable(port):
                lock.close()
                continue
            _held[port] = lock
            return port
    raise RuntimeError("no free port found")


class PortTaken(Exception):
    """A server found a port picked for it taken by the time it bound it."""


def on_fresh_ports(start, attempts=5):
    """Calls start() (which picks its ports with free_port) until it does not raise PortTaken."""
    for _ in range(attempts):
        try:
            return start()
        except PortTaken as taken:
            lost = taken
    pytest.fail(f"ports taken {attempts} times in a row, last: {lost}")


class Picked:
    """An env value for a port the harness picks, written as `form` gives it ("{}" the plain number)."""

    def __init__(self, form="{}"):
        self.form = form


# ---- what a failing test shows ----

_watched = []  # the relays and peers of the running test: objects with `name` and `tail()`


def watch(item):
    _watched.append(item)
    return item


@pytest.fixture(autouse=True)
def _watch_scope():
    _watched.clear()
    yield
    _watched.clear()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for i, watched in enumerate(list(_watched)):
            try:
                text = watched.tail()
            except Exception as error:  # a report must come out whatever the peer's state
                text = f"(log unavailable: {error})"
            report.sections.append((f"log tail {i + 1}: {watched.name} ({report.when})", text or "(empty)"))


def _tail_text(lines, count=TAIL_LINES):
    return "\n".join(lines[-count:])


def wait_until(predicate, timeout=30.0, interval=0.1, message="condition"):
    """Polls until predicate() gives a truthy value and returns it; fails the test at the deadline. `message`
    may be a callable, so that what it shows is taken when the wait fails."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except PortTaken:
            raise
        except Exception as error:  # a peer not up yet is the normal case while polling
            last_error = error
        time.sleep(interval)
    if callable(message):
        message = message()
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


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def port_sockets(protocol, port, state=None):
    """(inode, local port) of the `protocol` sockets on the local port (every port when None), in `state` when
    given (the kernel's hex state code)."""
    found = []
    for table in (f"/proc/net/{protocol}", f"/proc/net/{protocol}6"):
        try:
            with open(table) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            continue
        for row in rows:
            local = int(row[1].rsplit(":", 1)[1], 16)
            if port in (None, local) and state in (None, row[3]):
                found.append((int(row[9]), local))
    return found


def owns_tcp_listener(pid, port):
    """Whether process `pid` holds the socket listening on the TCP port."""
    inodes = socket_inodes(pid)
    return any(inode in inodes for inode, _ in port_sockets("tcp", port, "0A"))


def holder(protocol, port, pids, state=None):
    """Who holds the port: "own" when one of `pids` does, "other" when only other processes do, else None."""
    held = port_sockets(protocol, port, state)
    if not held:
        return None
    mine = set().union(*(socket_inodes(p) for p in pids))
    return "own" if any(inode in mine for inode, _ in held) else "other"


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


# The relay's port variables: the attribute that holds each, its protocol and the socket state that means bound.
RELAY_PORTS = {
    "UDP_INGEST_PORT": ("srt_port", "udp", None),
    "SRTLA_INGEST_PORT": ("srtla_port", "udp", None),
    "RTMP_INGEST_PORT": ("rtmp_port", "tcp", "0A"),
    "OBS_MEDIA_PORT": ("obs_port", "udp", None),
}
# What the relay logs when a port it binds is taken.
PORT_IN_USE = {"srt_port": r"SRT ingest: failed to bind [^ ]*:{}: ",
               "srtla_port": r"SRTLA ingest: failed to bind [^ ]*:{}: ",
               "rtmp_port": r"ffmpeg: rtmp://0\.0\.0\.0:{}/.*: Address already in use"}


class Relay:
    """One relay process with its own HLS folder; its log lines are collected as they come. Ports: see the top
    of this file."""

    def __init__(self, env=None, args=None, hls_dir=None, stdin=subprocess.DEVNULL, wrapper=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="velmora-e2e-")
        self.hls_dir = hls_dir or os.path.join(self.tmp.name, "live")
        self.name = "relay"
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.tmp.name,
            "TMPDIR": self.tmp.name,
            "VELMORA_LOG": "info",
            "NO_COLOR": "1",
            "PORT": "0",
            "VELMORA_HLS_DIR": self.hls_dir,
        }
        self.env.update({name: Picked() for name in RELAY_PORTS})
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self._picked = {name: value for name, value in self.env.items() if isinstance(value, Picked)}
        port_text = self.env.get("PORT", "")
        own = isinstance(port_text, str) and port_text.isdigit() and int(port_text) != 0
        self._port = int(port_text) if own else None
        self.lines = []
        self.stderr_lines = []
        self._lines_lock = threading.Lock()
        self._command = (list(wrapper) + [RELAY_BIN] + (args or []), stdin)
        self._pick()
        self._spawn()
        watch(self)

    def _pick(self):
        for name, form in self._picked.items():
            port = free_port("udp" if RELAY_PORTS.get(name, ("", "tcp"))[1] == "udp" else "tcp")
            self.env[name] = form.form.format(port)
            if name == "PORT":
                self._port = port
            else:
                setattr(self, RELAY_PORTS[name][0], port)
        for name, (attr, _, _) in RELAY_PORTS.items():
            if name not in self._picked:
                value = self.env.get(name, "").lstrip("+")
                setattr(self, attr, int(value) if value.isdigit() else None)

    def _spawn(self):
        # `wrapper`: a command that execs the relay in its own process (prlimit), so the pid is the relay's.
        argv, stdin = self._command
        self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=stdin)
        with self._lines_lock:
            self.lines = []
            self.stderr_lines = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lines_lock:
                sink.append(raw.decode(errors="replace").rstrip("\n"))

    def _port_lost(self):
        """The picked port another process had taken when the relay (or its RTMP bridge) bound it, or None."""
        if "PORT" in self._picked and self.proc.poll() is not None:
            for r in self._readers:
                r.join(timeout=5)
            if self.proc.returncode == 101 and any("error binding to" in l for l in self.stderr_lines):
                return "PORT"
        for name in self._picked:
            attr = RELAY_PORTS.get(name, (None,))[0]
            pattern = PORT_IN_USE.get(attr)
            if pattern and self.find_log(pattern.format(getattr(self, attr))):
                return name
        port = getattr(self, "rtmp_port", None)
        if "RTMP_INGEST_PORT" in self._picked and holder(
                "tcp", port, [self.proc.pid] + child_pids(self.proc.pid), "0A") == "other":
            return "RTMP_INGEST_PORT"
        return None

    def _ingest_bound(self):
        """Whether the relay holds the SRT and SRTLA ports picked for it."""
        pids = [self.proc.pid]
        return all(holder("udp", getattr(self, RELAY_PORTS[name][0]), pids) == "own"
                   for name in ("UDP_INGEST_PORT", "SRTLA_INGEST_PORT") if name in self._picked)

    def _restart(self, lost):
        self.proc.kill()
        self.proc.wait(timeout=10)
        for r in self._readers:
            r.join(timeout=5)
        self._pick()
        self._spawn()

    @property
    def port(self):
        """The HTTP port: the test's own, the one picked, or the one the system chose, read from the relay's
        own listener."""
        if self._port is None and self.proc.poll() is None:
            inodes = socket_inodes(self.proc.pid)
            listening = [local for inode, local in port_sockets("tcp", None, "0A") if inode in inodes]
            if len(listening) == 1:
                self._port = listening[0]
        return self._port

    @port.setter
    def port(self, value):
        self._port = value

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, path):
        return self.base + path

    def log_text(self):
        with self._lines_lock:
            return "\n".join(self.lines)

    def tail(self):
        with self._lines_lock:
            text = _tail_text(self.lines)
            if self.stderr_lines:
                text += "\n--- standard error:\n" + _tail_text(self.stderr_lines)
        exit_text = "" if self.proc.poll() is None else f"\n--- exited with {self.proc.returncode}"
        return text + exit_text

    def find_log(self, pattern):
        with self._lines_lock:
            return [l for l in self.lines if re.search(pattern, l)]

    def wait_for_log(self, pattern, timeout=30.0):
        return wait_until(lambda: self.find_log(pattern), timeout,
                          message=lambda: f"log line /{pattern}/\n--- log tail:\n{self.tail()}")

    def wait_ready(self, timeout=60.0):
        """Waits until the HTTP API answers and the ingest ports picked for the relay are its own; a relay
        that lost a picked port to another process is started again on new ones."""
        restarts = 0

        def up():
            nonlocal restarts
            lost = self._port_lost()
            if lost and restarts < 5:
                restarts += 1
                self._restart(lost)
                return False
            if self.proc.poll() is not None:
                pytest.fail(f"relay exited with {self.proc.returncode}\n{self.tail()}")
            port = self.port
            # Only the relay's own listener counts: another server on the port would answer too.
            if port is None or not owns_tcp_listener(self.proc.pid, port) or not self._ingest_bound():
                return False
            requests.get(self.url("/__ready__"), timeout=2)
            return True
        wait_until(up, timeout, message=lambda: f"relay HTTP API and ingest ports\n--- log tail:\n{self.tail()}")
        return self

    def ffmpeg_children(self):
        return [p for p in child_pids(self.proc.pid) if process_alive(p) and "ffmpeg" in " ".join(process_cmdline(p)[:1])]

    def stop(self):
        children = child_pids(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        for r in self._readers:
            r.join(timeout=2)
        # The relay's ffmpeg children end by their parent-death signal, a moment after the relay: one still
        # writing a segment leaves its folder not empty under the removal, which is then tried again.
        wait_until(lambda: not any(process_alive(p) for p in children), 30, message="the relay's children to end")

        def removed():
            try:
                self.tmp.cleanup()
                return True
            except OSError:
                return False
        wait_until(removed, 30, message=f"the relay's folder {self.tmp.name} removed")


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


def listening_peer(start, protocol, timeout=30):
    """A peer server on a picked port: start(port) gives its Popen; waits until that process holds the port
    (listening, for TCP) and gives (proc, port). One that ends while another process holds the port is
    started again on a new one."""
    state = "0A" if protocol == "tcp" else None

    def once():
        port = free_port(protocol)
        proc = start(port)

        def bound():
            if proc.poll() is not None:
                if holder(protocol, port, [], state) == "other":
                    raise PortTaken(f"{protocol} port {port}")
                pytest.fail(f"peer {proc.args[0]} exited with {proc.returncode} before binding {port}")
            return holder(protocol, port, [proc.pid], state) == "own"
        wait_until(bound, timeout, message=f"peer {proc.args[0]} on {protocol} port {port}")
        return proc, port
    return on_fresh_ports(once)


class PeerLog:
    """A peer process's standard error, kept in a file for the failure report."""

    def __init__(self, name):
        self.name = name
        self.file = tempfile.TemporaryFile()

    def tail(self):
        self.file.flush()
        self.file.seek(0)
        return _tail_text(self.file.read().decode(errors="replace").splitlines())


class Peers:
    """Media peers (ffmpeg and friends) started by a test; all killed at teardown. Their standard error goes
    to the failure report unless the caller takes it."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        if "stderr" not in kwargs:
            log = watch(PeerLog(" ".join(os.path.basename(a) for a in argv[:1]) + f" #{len(self.procs) + 1}"))
            kwargs["stderr"] = log.file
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
    its event lines are collected as they come. Its listen port (where the SRT caller sends) is picked here and
    picked again when taken; read it from `listen_port`."""

    def __init__(self, srtla_port, extra=(), links=SRTLA_LINKS):
        self.links = list(links)
        self.name = f"srtla_test_sender on {','.join(self.links)}"

        def start(port):
            argv = [os.path.join(TOOLS_DIR, "srtla_test_sender"), "--srtla", f"127.0.0.1:{srtla_port}",
                    "--listen", str(port), "--links", ",".join(self.links), "--max-seconds", "240"] + list(extra)
            self.lines = []
            # stdin stays a pipe: the sender ends when it closes.
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()
            return self.proc
        watch(self)
        _, self.listen_port = listening_peer(start, "udp")

    def tail(self):
        return _tail_text(list(self.lines))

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
