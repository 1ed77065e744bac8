"""Registrations that carry no traffic must not lock a bonding sender out: the groups that REG1s from anyone
create give their places to the project's bonding test sender, at once and while more keep arriving."""
import os
import re
import socket
import threading
import time

from conftest import SrtlaSender, ffprobe_streams, free_port, stand_in, wait_until
from conftest import test_stream_args as stream_args  # a plain name, so pytest does not collect it

REG1, REG2 = 0x9200, 0x9201
MAX_GROUPS = 256  # the relay's default bound


def reg1(n):
    return REG1.to_bytes(2, "big") + n.to_bytes(4, "big") + os.urandom(124) + bytes(128)


class Reg1Flood(threading.Thread):
    """REG1s at `rate` a second, each from a fresh source port, for `seconds` and on until `done` is set."""

    def __init__(self, port, rate=200, seconds=30):
        super().__init__(daemon=True)
        self.to = ("127.0.0.1", port)
        self.rate = rate
        self.seconds = seconds
        self.sent = 0
        self.done = threading.Event()

    def run(self):
        start = time.monotonic()
        while time.monotonic() - start < self.seconds or not self.done.is_set():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(reg1(self.sent), self.to)
            self.sent += 1
            delay = start + self.sent / self.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def stop(self):
        self.done.set()
        self.join(timeout=self.seconds + 30)


def test_a_table_full_of_groups_no_link_joined_gives_way_to_a_bonding_sender(relay_factory, peers):
    relay = relay_factory(env={"VELMORA_LOG": "info,velmora_srtla=debug"})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flood:
        flood.bind(("127.0.0.1", 0))
        flood.settimeout(10)
        for n in range(MAX_GROUPS):
            flood.sendto(reg1(n), ("127.0.0.1", relay.srtla_port))
            reply = flood.recv(2048)
            assert len(reply) == 258 and int.from_bytes(reply[:2], "big") == REG2, f"REG1 {n}: {reply[:2].hex()}"

    local = free_port("udp")
    sender = SrtlaSender(relay.srtla_port, local)
    try:
        sender.wait_registered()
        relay.wait_for_log(r"DEBUG velmora_srtla::receiver: SRTLA receiver removed group [0-9a-f]{512} "
                           r"\(target 127\.0\.0\.1:\d+\): the group table is full and no link has joined it; its "
                           r"place goes to a REG1 from 127\.0\.0\.1:\d+$")
        peers.srt_push(local, seconds=60)
        playlist = wait_until(lambda: [n for n in os.listdir(relay.hls_dir) if n.endswith(".m3u8")]
                              if os.path.isdir(relay.hls_dir) else None, 60, message="playlist")[0]
        assert set(ffprobe_streams(relay.url("/live/" + playlist))) >= {"audio", "video"}
    finally:
        sender.stop()


def test_fresh_reg1s_at_200_a_second_leave_a_bonding_sender_every_byte(relay_factory, peers, tmp_path):
    sink = tmp_path / "received.ts"
    relay = relay_factory(env={"FFMPEG_BIN": str(stand_in(tmp_path, f'cat > "{sink}"'))})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    flood = Reg1Flood(relay.srtla_port)
    flood.start()
    try:
        wait_until(lambda: flood.sent > 2 * MAX_GROUPS, 30, message="REG1s enough to fill the group table twice")
        local = free_port("udp")
        sender = SrtlaSender(relay.srtla_port, local)
        try:
            sender.wait_registered()
            progress = tmp_path / "progress"
            # The caller lingers at its end, so its last datagrams are delivered before it closes.
            pusher = peers.start(stream_args(12) + [
                "-progress", str(progress), "-f", "mpegts",
                f"srt://127.0.0.1:{local}?mode=caller&latency=200000&pkt_size=1316&linger=5"])
            assert pusher.wait(timeout=120) == 0
            sent = int(re.findall(r"^total_size=(\d+)$", progress.read_text(), re.M)[-1])
            line = relay.wait_for_log(r"SRT ingest: session \S+ ended for .* \(\d+ bytes received\)$", 90)[0]
            received = int(re.search(r"\((\d+) bytes received\)$", line).group(1))
            wait_until(lambda: sink.stat().st_size == received, 30, message=f"{received} bytes in the sink")
            assert received == sent > 100_000
        finally:
            sender.stop()
        assert flood.is_alive(), "the REG1 flood failed"
    finally:
        flood.stop()
    assert relay.proc.poll() is None
