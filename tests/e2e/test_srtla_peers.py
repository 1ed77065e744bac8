"""What one peer can do to the SRTLA receiver stays with that peer: a forged broadcast source that is not
answered, a group socket that cannot be opened for want of descriptors, and a forged REG2 from a live sender's
link addresses leave every joined bonded stream running."""
import os
import re
import shutil
import socket
import struct
import time

import requests
import pytest

from conftest import SrtlaSender, wait_until

REG1, REG2 = 0x9200, 0x9201


def reg1(n):
    return REG1.to_bytes(2, "big") + n.to_bytes(4, "big") + os.urandom(124) + bytes(128)


def raw_socket():
    try:
        return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)  # IP_HDRINCL implied
    except PermissionError:
        pytest.skip("raw sockets are not allowed here (they need CAP_NET_RAW)")


def send_forged(raw, source, source_port, port, payload):
    """One UDP datagram to 127.0.0.1:`port` from a source address and port of our choosing."""
    udp = struct.pack("!HHHH", source_port, port, 8 + len(payload), 0) + payload  # checksum 0: none
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source), socket.inet_aton("127.0.0.1"))
    raw.sendto(header + udp, ("127.0.0.1", 0))


def segments(relay):
    try:
        return len([n for n in os.listdir(relay.hls_dir) if n.endswith(".ts")])
    except FileNotFoundError:
        return 0


def stats_of(relay, session_id):
    return requests.get(relay.url(f"/sessions/{session_id}/stats"), timeout=5).json()


def bonded_stream(relay, peers):
    """A bonded push through the test sender, joined and Active: the sender and the session id."""
    sender = SrtlaSender(relay.srtla_port)
    local = sender.listen_port
    sender.wait_registered()
    push = [peers.srt_push(local, seconds=180)]

    def playlist_or_push_again():
        # An encoder whose connect timed out (a loaded machine) calls again, as a real one would.
        if push[0].poll() is not None:
            push[0] = peers.srt_push(local, seconds=180)
        return [n for n in os.listdir(relay.hls_dir) if n.endswith(".m3u8")] if os.path.isdir(relay.hls_dir) else None

    session_id = wait_until(playlist_or_push_again, 90, message="playlist")[0][len("srt-"):-len(".m3u8")]
    wait_until(lambda: (lambda s: s.get("status") == "Active" and s.get("bonding_mode") == "srtla_v2_receiver"
                        and len(s.get("links") or []) == len(sender.links))(stats_of(relay, session_id)), 60,
               message="bonded session Active with every link")
    return sender, session_id


def link_addresses(sender):
    """Each link's local address as the sender bound it: (ip, port)."""
    found = {}
    for line in list(sender.lines):
        m = re.match(r"^link (\S+) bound (\S+):(\d+)$", line)
        if m:
            found[m.group(2)] = int(m.group(3))
    return sorted(found.items())


def stream_goes_on(relay, session_id):
    before = segments(relay)
    wait_until(lambda: segments(relay) >= before + 2, 60, message="segments go on")
    assert stats_of(relay, session_id)["status"] == "Active"
    assert not relay.find_log(r"SRTLA receiver stopped"), relay.find_log(r"SRTLA receiver stopped")
    assert relay.proc.poll() is None


def test_forged_broadcast_sources_are_not_answered_and_leave_the_receiver_and_a_bonded_stream_running(
        relay_factory, peers):
    raw = raw_socket()
    relay = relay_factory(env={"VELMORA_LOG": "info,velmora_srtla::receiver=debug"})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    sender, session_id = bonded_stream(relay, peers)
    try:
        with raw:
            for source in ("127.255.255.255", "255.255.255.255"):
                for i in range(100):
                    send_forged(raw, source, 40000 + i, relay.srtla_port, reg1(i))
        for source in (r"127\.255\.255\.255", r"255\.255\.255\.255"):
            relay.wait_for_log(rf"SRTLA receiver ignored datagram from {source}:\d+: no sender can have that address")
        # No reply was even tried.
        assert not relay.find_log(r"SRTLA receiver lost a datagram"), relay.find_log(r"SRTLA receiver lost a datagram")
        stream_goes_on(relay, session_id)
        assert len([l for l in sender.lines if l.startswith("registered group=")]) == 1, sender.lines
        assert not sender.has(r"reg-ngp$"), sender.lines
    finally:
        sender.stop()


def test_forged_reg2_from_a_live_senders_link_addresses_moves_nothing(relay_factory, peers):
    raw = raw_socket()
    relay = relay_factory()
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    sender, session_id = bonded_stream(relay, peers)
    try:
        links_before = sorted(l["id"] for l in stats_of(relay, session_id)["links"])
        # The attacker's own, valid id.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as attacker:
            attacker.settimeout(10)
            attacker.sendto(reg1(7), ("127.0.0.1", relay.srtla_port))
            reply = attacker.recv(2048)
        assert int.from_bytes(reply[:2], "big") == REG2 and len(reply) == 258
        forged_reg2 = REG2.to_bytes(2, "big") + reply[2:]
        addresses = link_addresses(sender)
        assert len(addresses) == len(sender.links), sender.lines
        with raw:
            for ip, port in addresses:
                send_forged(raw, ip, port, relay.srtla_port, forged_reg2)
        for ip, _ in addresses:
            wait_until(lambda: sender.has(rf"^link {re.escape(ip)} reg-err$"), 30, message=f"REG_ERR on {ip}")
        # Past the time a group left by its links goes (5 s): the links are where they were.
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            stats = stats_of(relay, session_id)
            assert stats["status"] == "Active", stats
            assert sorted(l["id"] for l in stats["links"]) == links_before, stats
            time.sleep(0.5)
        stream_goes_on(relay, session_id)
    finally:
        sender.stop()


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_group_refused_for_want_of_descriptors_leaves_a_joined_stream_running(relay_factory, peers):
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit (util-linux) is needed to start the relay under a low descriptor limit")
    limit = 320
    relay = relay_factory(wrapper=["prlimit", f"--nofile={limit}:{limit}", "--"])
    relay.wait_for_log(rf"Relay: open descriptor limit {limit}$")
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    sender, session_id = bonded_stream(relay, peers)
    idle = []
    try:
        # Idle HTTP connections until the relay holds every descriptor it may have; each costs it one.
        base = open_descriptors(relay.proc.pid)
        while open_descriptors(relay.proc.pid) < limit and len(idle) < 2 * limit:
            idle.append(socket.create_connection(("127.0.0.1", relay.port), timeout=10))
            if len(idle) % 16 == 0:
                # Paces the connections to the relay's accepts; a few descriptors the relay held at `base`
                # (a file read, a handshake) may have closed since.
                wait_until(lambda: open_descriptors(relay.proc.pid) >= min(limit, base + len(idle)) - 16, 60,
                           message="connections taken")
        wait_until(lambda: open_descriptors(relay.proc.pid) >= limit, 20, message="descriptors taken")
        newcomer = SrtlaSender(relay.srtla_port, links=["127.0.0.5"])
        try:
            wait_until(lambda: newcomer.has(r"^link 127\.0\.0\.5 reg-err$"), 30,
                       message=f"REG_ERR for the new group\n{newcomer.lines}")
            assert not newcomer.has(r"reg3$"), newcomer.lines
        finally:
            newcomer.stop()
        relay.wait_for_log(r"WARN velmora_srtla::receiver: SRTLA receiver refused a group for 127\.0\.0\.5:\d+: "
                           r"SRTLA receiver group target-side UDP bind: Too many open files")
        # No new HTTP connection can be taken while the descriptors are short: the segments tell.
        before = segments(relay)
        wait_until(lambda: segments(relay) >= before + 2, 60, message="segments go on while descriptors are short")
        for c in idle:
            c.close()
        idle.clear()
        stream_goes_on(relay, session_id)
    finally:
        for c in idle:
            c.close()
        sender.stop()


def test_a_taken_srtla_port_is_reported_with_the_systems_reason(relay_factory):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 0))
        port = taken.getsockname()[1]
        relay = relay_factory(env={"SRTLA_INGEST_PORT": str(port)})
        relay.wait_for_log(rf"ERROR velmora_relay::srtla_ingest: SRTLA ingest: failed to bind 0\.0\.0\.0:{port}: "
                           rf"SRTLA receiver bind 0\.0\.0\.0:{port}: Address already in use\. Retrying in 5s$")
