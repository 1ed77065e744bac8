"""Outside input cannot grow the log without bound: junk datagrams on the SRT port make libsrt write a line
each, and those lines pass a bound per kind of message while a good stream goes on through the same port."""
import re
import socket
import struct
import time

import requests

from test_srt_ingest import wait_for_hls

JUNK = 20_000
SECONDS = 2.0
REPORT = re.compile(r" ERROR srt: (\d+) more lines from libsrt's (.+) left out in the last second$")


def send_junk(port, count, seconds):
    """SRT data packets for no socket (a sequence number, then 60 zero bytes), spread evenly over `seconds`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        start = time.monotonic()
        for i in range(count):
            s.sendto(struct.pack(">I", i) + bytes(60), ("127.0.0.1", port))
            if i % 100 == 99:
                ahead = start + seconds * (i + 1) / count - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)  # pacing the sender, not waiting for the relay


def test_junk_datagrams_leave_a_bounded_log_and_a_good_stream_still_becomes_hls(relay_factory, peers):
    relay = relay_factory(env={"VELMORA_LOG": None})  # the default filter: errors only
    sid = requests.post(relay.url("/sessions"), timeout=10).json()["session_id"]
    peers.srt_push(relay.srt_port, streamid=sid)
    send_junk(relay.srt_port, JUNK, SECONDS)

    wait_for_hls(relay, sid)
    relay.wait_for_log(REPORT.pattern)
    lines = relay.find_log(".")
    junk_lines = [l for l in lines if "processConnectRequest" in l and not REPORT.search(l)]
    left_out = sum(int(REPORT.search(l).group(1)) for l in lines if REPORT.search(l))
    print(f"{len(lines)} lines written, {len(junk_lines)} of them libsrt's junk lines; {left_out} left out")
    assert len(lines) <= 36, "\n".join(lines)
    assert left_out > 0
    assert len(junk_lines) + left_out <= JUNK
    # Nothing else reached the log: every line is libsrt's, under the default filter.
    assert all(re.search(r"Z ERROR srt: ", l) for l in lines), "\n".join(lines)
    # libsrt's lines carry the relay's header only, not libsrt's own clock, thread and severity.
    assert all(re.search(r"Z ERROR srt: processConnectRequest: the packet", l) for l in junk_lines), \
        "\n".join(junk_lines)
