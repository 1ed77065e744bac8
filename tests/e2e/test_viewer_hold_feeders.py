"""The viewer hold's feeders on the real binary: a local process that binds and floods every UDP port the relay
and its children use gets nothing onto the air, through live periods and a new attempt, and a fallback feeder
that stops delivering ends the attempt with its own reason."""
import glob
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import FFMPEG, child_pids, process_alive, wait_until
from test_viewer_hold import (FPS, FRAME_BYTES, HEIGHT, HOLD_COLOR, LIVE_COLOR, WIDTH, Destination, HealthWatch,
                              assert_unbroken, hex_color, hold_children, hold_env, near, pixel, rtmp_publisher,
                              udp_ports, wait_picture)

FALLBACK_STALL = "fallback feeder delivered no data for 10 s"


def holding(h):
    return h.get("phase") == "holding" and h["publisher_running"]


def first_failure(watch):
    """The first record of an ended attempt, with its reason."""
    failed = [r for r in watch.all_records() if r["phase"] == "failed" and r["last_error"]]
    return failed[0] if failed else None


# The squatter's picture: far from both the hold colour and the live colour.
SQUAT_COLOR = (0x20, 0xE0, 0x40)
SQUAT_ADDRESSES = ("127.0.0.1", "127.0.0.2", "0.0.0.0")


def squat_stream(path):
    """Valid MPEG-TS of the hold's own shape (H.264 and AAC), in the squatter's colour, as 1316-byte datagrams."""
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    f"color=c={hex_color(SQUAT_COLOR)}:s={WIDTH}x{HEIGHT}:r={FPS}", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-g", str(FPS), "-c:a", "aac", "-f", "mpegts", "-y", path],
                   check=True, timeout=120)
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + 1316] for i in range(0, len(data) - 1315, 1316)]


def process_tree(pid):
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        todo += child_pids(current)
    return pids


class Squatter:
    """A local process's worst: every UDP port the relay and its children hold, looked up ten times a second, is
    bound on each address where it can be, and a valid stream of another picture is sent to it from each of
    those sockets and from one more, at a bounded pace, until stopped (at most 300 s)."""

    def __init__(self, root, datagrams):
        self.root = root
        self.datagrams = datagrams
        self.ports = set()
        self.bound = []
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _squat(self, port):
        for address in SQUAT_ADDRESSES:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((address, port))
                s.setblocking(False)
                self.bound.append(s)
            except OSError:
                s.close()

    def _run(self):
        deadline = time.monotonic() + 300
        plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        plain.setblocking(False)
        at = 0
        while not self._stop.is_set() and time.monotonic() < deadline:
            for pid in process_tree(self.root):
                try:
                    found = udp_ports(pid)
                except OSError:
                    continue
                for port in found - self.ports:
                    self.ports.add(port)
                    self._squat(port)
            for _ in range(20):
                datagram = self.datagrams[at % len(self.datagrams)]
                at += 1
                for port in self.ports:
                    for s in self.bound + [plain]:
                        try:
                            s.sendto(datagram, ("127.0.0.1", port))
                            self.sent += 1
                        except OSError:
                            pass
            self._stop.wait(0.1)
        plain.close()

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for s in self.bound:
            s.close()


def frame_colors(path):
    """The centre pixel of every frame of a recorded segment."""
    out = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-"], capture_output=True, timeout=60).stdout
    return [pixel(out[i:i + FRAME_BYTES], WIDTH // 2, HEIGHT // 2)
            for i in range(0, len(out) - FRAME_BYTES + 1, FRAME_BYTES)]


@pytest.fixture
def held(relay_factory, tmp_path):
    """A relay holding into a recording destination, the hold colour on the air: (destination, relay, watch)."""
    destination = Destination("rtmp", str(tmp_path))
    destination.start()
    relay = relay_factory(env=hold_env(destination), ready=False)
    watch = HealthWatch(relay)
    try:
        relay.wait_ready()
        watch.wait(holding, message="holding")
        wait_picture(destination, HOLD_COLOR)
        yield destination, relay, watch
    finally:
        watch.stop()
        destination.kill()


def test_a_local_process_on_every_port_gets_nothing_on_the_air(held, peers, tmp_path):
    destination, relay, watch = held
    squatter = Squatter(relay.proc.pid, squat_stream(os.path.join(str(tmp_path), "squat.ts")))
    try:
        wait_until(lambda: squatter.sent > 1000, 60, message="the squatter sending")
        checked, checked_dirs = set(), {destination.dir}

        def assert_no_squat_frame():
            """No frame of any complete segment so far, of every recording, shows the squatter's picture."""
            for recording in checked_dirs:
                for segment in sorted(glob.glob(os.path.join(recording, "seg*.ts")))[:-1]:
                    if segment in checked:
                        continue
                    colors = frame_colors(segment)
                    assert not any(near(c, SQUAT_COLOR) for c in colors), segment
                    checked.add(segment)

        # Two live periods and the fallback between and after them, then a new attempt, and live again.
        for period in range(2):
            publisher = rtmp_publisher(peers, relay)
            watch.wait(lambda h: h.get("phase") == "live", message=f"live period {period + 1}")
            wait_picture(destination, LIVE_COLOR)
            publisher.kill()
            publisher.wait(timeout=10)
            watch.wait(lambda h: h.get("phase") == "holding" and not h["ingest_live"],
                       message=f"holding after live period {period + 1}")
            wait_picture(destination, HOLD_COLOR)
            assert_no_squat_frame()
        assert watch.current()["restart_count"] == 0

        destination.kill()
        watch.wait(lambda h: h.get("phase") == "failed", message="failed with the destination gone")
        destination.start()
        checked_dirs.add(destination.dir)
        watch.wait(lambda h: holding(h) and h["restart_count"] >= 1, message="holding in a new attempt")
        wait_picture(destination, HOLD_COLOR)
        publisher = rtmp_publisher(peers, relay)
        watch.wait(lambda h: h.get("phase") == "live", message="live in the new attempt")
        wait_picture(destination, LIVE_COLOR)
        publisher.kill()
        publisher.wait(timeout=10)
        watch.wait(lambda h: h.get("phase") == "holding", message="holding at the end")
        wait_picture(destination, HOLD_COLOR)
        assert_no_squat_frame()
        assert_unbroken(destination, str(tmp_path))
        print(f"squatter: {len(squatter.ports)} ports, {len(squatter.bound)} sockets bound, "
              f"{squatter.sent} datagrams sent; {len(checked)} segments checked")
    finally:
        squatter.stop()


def test_a_frozen_fallback_feeder_ends_the_attempt_with_its_own_reason(held):
    destination, relay, watch = held
    fallback = None
    try:
        fallback = hold_children(relay)["fallback"][0]
        os.kill(fallback, signal.SIGSTOP)
        frozen = time.monotonic()

        failed = wait_until(lambda: first_failure(watch), 30, interval=0.05, message="failed after the freeze")
        print(f"frozen fallback feeder noticed after {time.monotonic() - frozen:.1f} s")
        assert failed["last_error"] == FALLBACK_STALL, failed
        assert relay.wait_for_log(r"WARN velmora_relay::destination_hold: Viewer hold publisher stopped; "
                                  rf"retrying in 500 ms: {FALLBACK_STALL}$")
        assert not relay.find_log(r"took no data")
        wait_until(lambda: not process_alive(fallback), 30, message="the frozen feeder gone with its attempt")

        # The loop retries as for any ended attempt, with a fresh fallback feeder.
        destination.kill()
        destination.start()
        watch.wait(lambda h: holding(h) and h["restart_count"] >= 1, message="holding again")
        wait_picture(destination, HOLD_COLOR)
        assert hold_children(relay)["fallback"][0] != fallback
    finally:
        if fallback and process_alive(fallback):
            os.kill(fallback, signal.SIGCONT)
