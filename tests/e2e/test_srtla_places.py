"""Registrations that carry no traffic must not lock a bonding sender out: a REG1 holds nothing, a REG1 flood
from many addresses costs the relay no socket and no memory, one address holds at most its cap of groups, and a
sender refused for a full table gets in by itself once a place frees."""
import os
import re
import socket
import subprocess
import threading
import time

from conftest import TOOLS_DIR, SrtlaSender, ffprobe_streams, stand_in, wait_until
from conftest import test_stream_args as stream_args  # a plain name, so pytest does not collect it

REG1, REG2, REG3, REG_ERR, KEEPALIVE = 0x9200, 0x9201, 0x9202, 0x9210, 0x9000
MAX_GROUPS = 256  # the relay's default bounds
MAX_GROUPS_PER_ADDRESS = 8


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


def kind(datagram):
    return int.from_bytes(datagram[:2], "big")


def playlist_of(relay):
    return wait_until(lambda: [n for n in os.listdir(relay.hls_dir) if n.endswith(".m3u8")]
                      if os.path.isdir(relay.hls_dir) else None, 60, message="playlist")[0]


def netlink_inodes():
    with open("/proc/net/netlink") as f:
        return {int(line.split()[-1]) for line in f.readlines()[1:]}


def sockets_and_rss(pid):
    """The process's open sockets and its resident set in KiB. The netlink socket of its once-a-second query
    of the machine's addresses is open only for that query, so it is not counted."""
    fds = os.listdir(f"/proc/{pid}/fd")
    netlink = netlink_inodes()
    sockets = 0
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        sockets += target.startswith("socket:[") and int(target[8:-1]) not in netlink
    with open(f"/proc/{pid}/status") as f:
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1))
    return sockets, rss


def test_a_full_speed_reg1_flood_from_many_addresses_costs_no_socket_and_no_memory(relay_factory, peers):
    # A sanitizer build keeps freed memory in quarantine, which would count as the relay's own growth.
    relay = relay_factory(env={"ASAN_OPTIONS": "quarantine_size_mb=1"})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    flood_args = [os.path.join(TOOLS_DIR, "srtla_reg1_flood"), "--to", f"127.0.0.1:{relay.srtla_port}",
                  "--first-source", "127.0.1.1", "--sources", "64"]
    # A short flood first, so that what the loop allocates once (and the allocator keeps) is counted before.
    subprocess.run(flood_args + ["--seconds", "2"], check=True, capture_output=True, timeout=60)
    time.sleep(1.5)
    sockets_before, rss_before = sockets_and_rss(relay.proc.pid)
    flood = subprocess.Popen(flood_args + ["--seconds", "20"], stdout=subprocess.PIPE, text=True)
    samples = []
    try:
        time.sleep(3)
        sender = SrtlaSender(relay.srtla_port)
        try:
            while flood.poll() is None:
                samples.append(sockets_and_rss(relay.proc.pid))
                time.sleep(0.5)
            during = all(sender.has(rf"^link {re.escape(ip)} reg3$") for ip in sender.links)
        finally:
            sender.stop()
    finally:
        if flood.poll() is None:
            flood.kill()
        out = flood.communicate(timeout=30)[0]
    sent, answered = (int(n) for n in re.search(r"sent=(\d+) answered=(\d+)", out).groups())
    assert sent > 20 * 30_000 or sent > 3 * answered, f"not a flood past what the relay answers: {out}"
    assert during, f"the sender did not register during the flood\n{sender.lines}"
    # The sender's group had one socket of its own while it lasted; the flood adds none.
    assert max(s for s, _ in samples) <= sockets_before + 1, (sockets_before, samples)
    assert max(r for _, r in samples) - rss_before < 5 * 1024, (rss_before, samples)

    after = SrtlaSender(relay.srtla_port)
    try:
        after.wait_registered()
    finally:
        after.stop()
    # Each of the two senders' groups keeps its socket until its links have been idle long enough to go.
    sockets_after, rss_after = wait_until(lambda: (lambda v: v if v[0] <= sockets_before + 2 else None)(
        sockets_and_rss(relay.proc.pid)), 60, message="sockets back")
    assert rss_after - rss_before < 5 * 1024, (rss_before, rss_after)
    assert relay.proc.poll() is None


def test_a_sender_refused_for_a_full_table_gets_in_by_itself_once_a_place_frees(relay_factory, peers):
    relay = relay_factory(env={"VELMORA_SRTLA_MAX_GROUPS": "1", "VELMORA_LOG": "info,velmora_srtla=debug"})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    holder = SrtlaSender(relay.srtla_port)
    refused = None
    try:
        holder.wait_registered()
        # Only once the holder has the one place: a REG1 holds nothing, so whichever REG2 came first would win.
        refused = SrtlaSender(relay.srtla_port, links=["127.0.0.4", "127.0.0.5"])
        wait_until(lambda: refused.has(r"^link 127\.0\.0\.4 reg-err$"), 30, message=f"REG_ERR\n{refused.lines}")
        # Only a registered link hears its keepalive back.
        wait_until(lambda: holder.has(r"^link 127\.0\.0\.1 keepalive-echo$"), 30, message="keepalive echo")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            stranger.bind(("127.0.0.6", 0))
            stranger.settimeout(3)
            stranger.sendto(KEEPALIVE.to_bytes(2, "big"), ("127.0.0.1", relay.srtla_port))
            try:
                reply = stranger.recv(2048)
            except socket.timeout:
                reply = None
            assert reply is None, f"unregistered keepalive answered with {reply.hex()}"
        assert not refused.has(r"registered group=")

        holder.stop()  # its links fall silent and go after the idle time, and with them the group
        relay.wait_for_log(r"SRTLA receiver removed group [0-9a-f]{512} \(target 127\.0\.0\.1:\d+\): its last link "
                           r"went idle$", 60)
        freed = time.monotonic()
        refused.wait_registered(timeout=20)
        assert time.monotonic() - freed < 20
    finally:
        holder.stop()
        if refused:
            refused.stop()


def test_one_address_holds_its_cap_of_groups_and_a_sender_from_elsewhere_streams(relay_factory, peers):
    relay = relay_factory()
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    to = ("127.0.0.1", relay.srtla_port)
    held, replies = [], []
    for n in range(MAX_GROUPS_PER_ADDRESS + 4):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.9", 0))
        s.settimeout(10)
        s.sendto(reg1(n), to)
        id_reply = s.recv(2048)
        assert kind(id_reply) == REG2 and len(id_reply) == 258
        s.sendto(REG2.to_bytes(2, "big") + id_reply[2:], to)
        replies.append(kind(s.recv(2048)))
        if replies[-1] == REG3:
            held.append(s)
        else:
            s.close()
    assert replies == [REG3] * MAX_GROUPS_PER_ADDRESS + [REG_ERR] * 4, [hex(r) for r in replies]

    stop = threading.Event()

    def keep_alive():
        while not stop.wait(1):
            for s in held:
                s.sendto(KEEPALIVE.to_bytes(2, "big"), to)

    keeper = threading.Thread(target=keep_alive, daemon=True)
    keeper.start()
    sender = SrtlaSender(relay.srtla_port)
    local = sender.listen_port
    try:
        sender.wait_registered()
        peers.srt_push(local, seconds=60)
        assert set(ffprobe_streams(relay.url("/live/" + playlist_of(relay)))) >= {"audio", "video"}
    finally:
        sender.stop()
        stop.set()
        keeper.join(timeout=5)
        for s in held:
            s.close()


def test_fresh_reg1s_at_200_a_second_leave_a_bonding_sender_every_byte(relay_factory, peers, tmp_path):
    sink = tmp_path / "received.ts"
    relay = relay_factory(env={"FFMPEG_BIN": str(stand_in(tmp_path, f'cat > "{sink}"'))})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    flood = Reg1Flood(relay.srtla_port)
    flood.start()
    try:
        wait_until(lambda: flood.sent > 2 * MAX_GROUPS, 30, message="REG1s enough to fill the group table twice")
        sender = SrtlaSender(relay.srtla_port)
        local = sender.listen_port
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
