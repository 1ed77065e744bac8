"""Forged datagrams start no loop that runs by itself: a REG2 forged from the relay's own SRTLA socket or SRT
listener makes no link there, and a link that is another SRT listener gets handshakes only within the group's
bound, while a bonded stream loses nothing. The relay runs in a network namespace of the test's own, where
raw sockets forge source addresses without reaching any other host."""
import ctypes
import fcntl
import os
import random
import re
import socket
import struct
import subprocess
import time

import pytest

from conftest import SrtlaSender, free_port, stand_in, udp_bound, wait_until
from conftest import test_stream_args as stream_args  # under its own name pytest would take it for a test

REG1, REG2 = 0x9200, 0x9201
KEEPALIVE = (0x9000).to_bytes(2, "big")
CLONE_NEWNET = 0x40000000
FORGED = 100
# After the last forged datagram the relay waits a second, then this is measured.
WINDOW = 4.0


@pytest.fixture
def private_network():
    """This thread (pytest's main thread, where the test runs) and every process it starts, in a network
    namespace whose only interface is lo, up; the first namespace again afterwards."""
    libc = ctypes.CDLL(None, use_errno=True)
    first = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    if libc.unshare(CLONE_NEWNET) != 0:
        os.close(first)
        pytest.skip(f"no private network namespace here (unshare: {os.strerror(ctypes.get_errno())})")
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            request = struct.pack("16sH14x", b"lo", 0)
            flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]  # SIOCGIFFLAGS
            fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))  # SIOCSIFFLAGS, IFF_UP
        try:
            socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW).close()
        except PermissionError:
            pytest.skip("raw sockets are not allowed here (they need CAP_NET_RAW)")
        yield
    finally:
        if libc.setns(first, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the first network namespace")
        os.close(first)


def send_forged(raw, source, source_port, port, payload):
    """One UDP datagram to 127.0.0.1:`port` from a source address and port of our choosing."""
    udp = struct.pack("!HHHH", source_port, port, 8 + len(payload), 0) + payload  # checksum 0: none
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton("127.0.0.1"))
    raw.sendto(header + udp, ("127.0.0.1", 0))


def induction():
    """An SRT caller's first handshake: HSv4 induction, as any caller opens."""
    header = struct.pack("!HHIII", 0x8000, 0, 0, 0, 0)  # control, type 0 (handshake), to socket id 0
    body = struct.pack("!IHHIIIiII16s", 4, 0, 2, random.getrandbits(31), 1500, 8192, 1, random.getrandbits(31), 0,
                       socket.inet_aton("127.0.0.1") + bytes(12))
    return header + body


def attackers_id(srtla_port):
    """A group id of the attacker's own, asked for from its own address."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as attacker:
        attacker.settimeout(10)
        attacker.sendto(REG1.to_bytes(2, "big") + os.urandom(128) + bytes(128), ("127.0.0.1", srtla_port))
        reply = attacker.recv(2048)
    assert int.from_bytes(reply[:2], "big") == REG2 and len(reply) == 258
    return reply[2:]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def udp_datagrams():
    """In and out datagrams of this namespace (the main thread's, which /proc/net shows)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    counts = dict(zip(rows[0][1:], map(int, rows[1][1:])))
    return counts["InDatagrams"] + counts["OutDatagrams"]


def rates(pid):
    """The relay's CPU (share of one core) and the namespace's datagrams a second over the window."""
    cpu, datagrams, start = cpu_seconds(pid), udp_datagrams(), time.monotonic()
    deadline = start + WINDOW
    while time.monotonic() < deadline:
        time.sleep(0.1)
    elapsed = time.monotonic() - start
    return (cpu_seconds(pid) - cpu) / elapsed, (udp_datagrams() - datagrams) / elapsed


def srt_listener(peers):
    """Another SRT listener on this host, as an attacker would aim the relay at."""
    port = free_port("udp")
    peers.start(["srt-live-transmit", "-q", f"srt://:{port}?mode=listener", "file://con"])
    wait_until(lambda: udp_bound(port), 30, message="the other SRT listener")
    return port


# What is made a link, and what is sent from it: the relay's SRTLA socket and keepalives, or an SRT listener
# (another one, or the relay's own) and inductions.
CASES = [("own_srtla_socket", "keepalive"), ("other_srt_listener", "induction"), ("own_srt_listener", "induction")]


@pytest.mark.parametrize("link,datagram", CASES, ids=[c[0] for c in CASES])
def test_forged_link_starts_no_loop_and_a_bonded_stream_loses_nothing(private_network, relay_factory, peers,
                                                                      tmp_path, link, datagram):
    sink = tmp_path / "received.ts"
    relay = relay_factory(env={"FFMPEG_BIN": str(stand_in(tmp_path, f'cat > "{sink}"')),
                               "VELMORA_LOG": "info,velmora_srtla::receiver=debug"})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    sender = SrtlaSender(relay.srtla_port)
    local = sender.listen_port
    try:
        sender.wait_registered()
        progress = tmp_path / "progress"
        # The caller lingers at its end, so its last datagrams are delivered before it closes.
        pusher = peers.start(stream_args(20) + [
            "-progress", str(progress), "-f", "mpegts",
            f"srt://127.0.0.1:{local}?mode=caller&latency=200000&pkt_size=1316&linger=5"])
        wait_until(lambda: sink.exists() and sink.stat().st_size > 0, 60, message="the stream reaching ffmpeg")
        cpu_before, datagrams_before = rates(relay.proc.pid)

        port = {"own_srtla_socket": relay.srtla_port, "own_srt_listener": relay.srt_port}.get(link) or srt_listener(peers)
        with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as raw:
            send_forged(raw, "127.0.0.1", port, relay.srtla_port, REG2.to_bytes(2, "big") + attackers_id(relay.srtla_port))
            for _ in range(FORGED):
                send_forged(raw, "127.0.0.1", port, relay.srtla_port, KEEPALIVE if datagram == "keepalive" else induction())
        last_forged = time.monotonic()
        if link == "other_srt_listener":
            # A link it is, and the group's bound holds the handshakes back; the log shows it.
            relay.wait_for_log(r"WARN velmora_srtla::receiver: SRTLA receiver dropped an SRT handshake from "
                               rf"127\.0\.0\.1:{port} to the SRT listener")
        else:
            relay.wait_for_log(rf"SRTLA receiver ignored datagram from 127\.0\.0\.1:{port}: no sender can have that address")
        while time.monotonic() < last_forged + 1:
            time.sleep(0.05)
        cpu_after, datagrams_after = rates(relay.proc.pid)
        # A loop runs at hundreds of thousands of datagrams a second and a whole core.
        assert cpu_after - cpu_before < 0.10, (cpu_before, cpu_after)
        assert datagrams_after - datagrams_before < 500, (datagrams_before, datagrams_after)

        assert pusher.wait(timeout=120) == 0
        sent = int(re.findall(r"^total_size=(\d+)$", progress.read_text(), re.M)[-1])
        line = relay.wait_for_log(r"SRT ingest: session \S+ ended for .* \(\d+ bytes received\)$", 90)[0]
        received = int(re.search(r"\((\d+) bytes received\)$", line).group(1))
        wait_until(lambda: sink.stat().st_size == received, 30, message=f"{received} bytes in the sink")
        assert received == sent > 100_000
    finally:
        sender.stop()
    assert not relay.find_log(r"SRTLA receiver stopped"), relay.find_log(r"SRTLA receiver stopped")
    assert relay.proc.poll() is None
