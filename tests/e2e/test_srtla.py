"""An SRT push carried over bonded links: the test SRTLA sender takes ffmpeg's SRT and spreads it over three
loopback source addresses into the relay's SRTLA port."""
import os
import re

import requests

from conftest import SRTLA_LINKS as LINKS, SrtlaSender as Sender, ffprobe_streams, wait_until


def segments(hls_dir):
    try:
        return sorted(n for n in os.listdir(hls_dir) if n.startswith("srt-") and n.endswith(".ts"))
    except FileNotFoundError:
        return []


def test_bonded_push_reaches_hls_and_survives_a_cut_link(relay, peers):
    relay.wait_for_log(rf"SRTLA ingest: listening on 0\.0\.0\.0:{relay.srtla_port} and forwarding recovered SRT "
                       rf"to 127\.0\.0\.1:{relay.srt_port}$")
    sender = Sender(relay.srtla_port, ["--cut-link", LINKS[2], "--cut-after-seconds", "12",
                                              "--probe-unknown-group"])
    try:
        sender.wait_registered()
        wait_until(lambda: sender.has(r"^probe-unknown-group reply="), 30, message="probe reply")
        assert sender.has(r"^probe-unknown-group reply=REG_NGP$"), [l for l in sender.lines if "probe" in l]

        peers.srt_push(sender.listen_port, seconds=120)
        playlist = wait_until(lambda: [n for n in os.listdir(relay.hls_dir) if n.endswith(".m3u8")]
                              if os.path.isdir(relay.hls_dir) else None, 60, message="playlist")[0]
        assert re.fullmatch(r"srt-[0-9a-f-]{36}\.m3u8", playlist)
        for ip in LINKS:
            wait_until(lambda: sender.has(rf"^link {re.escape(ip)} ack$"), 60, message=f"ACK on {ip}")
            wait_until(lambda: sender.has(rf"^link {re.escape(ip)} keepalive-echo$"), 30,
                       message=f"keepalive echo on {ip}")

        assert set(ffprobe_streams(relay.url("/live/" + playlist))) >= {"audio", "video"}

        session_id = playlist[len("srt-"):-len(".m3u8")]

        def bonded_stats():
            stats = requests.get(relay.url(f"/sessions/{session_id}/stats"), timeout=5).json()
            return stats if stats.get("bonding_mode") == "srtla_v2_receiver" and stats.get("links") else None

        stats = wait_until(bonded_stats, 30, message="bonded session stats")
        assert stats["status"] == "Active"
        assert {link["id"].rsplit(":", 1)[0] for link in stats["links"]} <= set(LINKS)
        assert stats["failover_state"] in {"primary_healthy", "standby_active", "standby_ready"}

        # The cut link stops carrying media; the stream goes on over the other two.
        wait_until(lambda: sender.has(rf"^link {re.escape(LINKS[2])} cut$"), 60, message="link cut")
        after_cut = len(segments(relay.hls_dir))
        wait_until(lambda: len(segments(relay.hls_dir)) >= after_cut + 2, 60, message="segments after the cut")
        assert relay.proc.poll() is None
    finally:
        sender.stop()
