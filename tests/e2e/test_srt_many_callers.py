"""Many SRT callers connecting to the relay at the same moment: every one of them gets its session."""
import subprocess

import requests

import conftest
from conftest import FFMPEG, wait_until

# Enough that the first sessions start their ffmpeg while later callers are still in their handshakes.
CALLERS = 30


def recorded_stream(path, seconds=10):
    """An H.264 + AAC MPEG-TS file, encoded once, so the callers only copy it and cost little CPU."""
    args = [a for a in conftest.test_stream_args(seconds) if a != "-re"]
    subprocess.run(args + ["-y", "-f", "mpegts", str(path)], check=True, timeout=120,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def states(relay):
    return {s["session_id"]: s["state"] for s in requests.get(relay.url("/sessions"), timeout=10).json()}


def test_callers_connecting_at_once_are_all_accepted(relay_factory, peers, tmp_path):
    # Every caller comes from 127.0.0.1, so the per-address share is raised past them.
    relay = relay_factory(env={"VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS": str(CALLERS)})
    stream = recorded_stream(tmp_path / "feed.ts")
    sids = [requests.post(relay.url("/sessions"), timeout=10).json()["session_id"] for _ in range(CALLERS)]
    logs = [tmp_path / f"caller-{i}.log" for i in range(CALLERS)]
    callers = []
    for sid, log in zip(sids, logs):
        # A caller gives up when its handshake is not answered within its connect timeout. libsrt's 3 s is
        # shorter than 60 ffmpeg processes starting at once (the callers and the relay's own) can take on two
        # cores: a caller that gave up would say nothing of whether the relay took it.
        url = (f"srt://127.0.0.1:{relay.srt_port}?mode=caller&latency=200000&pkt_size=1316&connect_timeout=30000"
               f"&streamid={sid}")
        with open(log, "wb") as errors:
            callers.append(peers.start([FFMPEG, "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                        "-i", str(stream), "-c", "copy", "-f", "mpegts", url], stderr=errors))

    def report():
        gone = {i: log.read_text(errors="replace").strip() for i, (c, log) in enumerate(zip(callers, logs))
                if c.poll() is not None}
        return f"callers that gave up: {gone}\n--- log:\n{relay.log_text()}"

    def settled():
        if any(c.poll() is not None for c in callers):
            return "a caller gave up"
        current = states(relay)
        return all(current.get(sid) == "Active" for sid in sids) and "all Active"

    outcome = wait_until(settled, 120, interval=0.5, message="every caller's session Active")
    assert outcome == "all Active", report()
    assert len(relay.find_log(r"SRT ingest: connection request from ")) == CALLERS
    assert not relay.find_log(r"SRT ingest: failed to accept connection")
    assert relay.proc.poll() is None
