"""The viewer hold's feeders on the real binary: each feeder transport takes its own feeder's datagrams alone,
a flood into one reaches nothing and does not hold up an attempt's end, and a fallback feeder that stops
delivering ends the attempt with its own reason."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import FFMPEG, process_alive, wait_until
from test_viewer_hold import (FPS, HEIGHT, HOLD_COLOR, LIVE_COLOR, WIDTH, Destination, HealthWatch,
                              assert_unbroken, decode_last_frame, hex_color, hold_children, hold_env, near, pixel,
                              udp_sockets, wait_picture)

FALLBACK_STALL = "fallback feeder delivered no data for 10 s"


def holding(h):
    return h.get("phase") == "holding" and h["publisher_running"]


def first_failure(watch):
    """The first record of an ended attempt, with its reason."""
    failed = [r for r in watch.all_records() if r["phase"] == "failed" and r["last_error"]]
    return failed[0] if failed else None


def feeder_transport(relay, feeder_pid):
    """The relay's transport socket for the feeder: the one connected to the port the feeder sends from."""
    feeder_ports = {local[1] for local, _, _ in udp_sockets(feeder_pid)}
    transports = [local for local, peer, _ in udp_sockets(relay.proc.pid)
                  if peer[0] == "127.0.0.1" and peer[1] in feeder_ports]
    return transports[0] if len(transports) == 1 else None


def lookalike_stream(path):
    """Valid MPEG-TS of the hold's own shape (H.264 and AAC on the same PIDs), in the live colour."""
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    f"color=c={hex_color(LIVE_COLOR)}:s={WIDTH}x{HEIGHT}:r={FPS}", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-g", str(FPS), "-c:a", "aac", "-f", "mpegts", "-y", path],
                   check=True, timeout=120)
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + 1316] for i in range(0, len(data) - 1315, 1316)]


class Flood:
    """Sends the datagrams over and over at full speed from a local socket, until stopped (at most 120 s)."""

    def __init__(self, target, datagrams):
        self.target = target
        self.datagrams = datagrams
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        deadline = time.monotonic() + 120
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            while not self._stop.is_set() and time.monotonic() < deadline:
                for datagram in self.datagrams:
                    try:
                        s.sendto(datagram, self.target)
                        self.sent += 1
                    except OSError:
                        pass

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)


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


def test_a_flood_into_a_feeder_transport_reaches_nothing(held, tmp_path):
    destination, relay, watch = held
    flood = None
    try:
        fallback = hold_children(relay)["fallback"][0]
        transport = wait_until(lambda: feeder_transport(relay, fallback), 30,
                               message="the fallback transport connected to the fallback feeder's port")
        datagrams = lookalike_stream(os.path.join(str(tmp_path), "lookalike.ts"))

        # Valid-looking stream in another colour, flooded at the transport: nothing of it goes out.
        recorded = len(destination.segments())
        flood = Flood(transport, datagrams)
        wait_until(lambda: len(destination.segments()) >= recorded + 4, 60, message="recording under the flood")
        assert flood.sent > 1000, flood.sent
        assert destination.alive(), "the destination ffmpeg ended under the flood"
        for segment in destination.segments()[recorded:]:
            frame = decode_last_frame(segment)
            assert frame is not None, segment
            assert near(pixel(frame, WIDTH // 2, HEIGHT // 2), HOLD_COLOR), segment
        assert_unbroken(destination, str(tmp_path))
        assert watch.current()["restart_count"] == 0

        # The destination goes away while the flood goes on: the attempt ends and is retried as usual.
        destination.kill()
        watch.wait(lambda h: h.get("phase") == "failed", message="failed under the flood")
        ended = time.monotonic()
        failed = first_failure(watch)
        watch.wait(lambda h: h.get("phase") == "reconnecting" and h["restart_count"] >= 1, timeout=10,
                   message="the retry under the flood")
        print(f"retry {time.monotonic() - ended:.2f} s after the attempt ended: {failed['last_error']}")
        assert relay.wait_for_log(r"WARN velmora_relay::destination_hold: Viewer hold publisher stopped; "
                                  r"retrying in 500 ms: ")
    finally:
        if flood:
            flood.stop()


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
