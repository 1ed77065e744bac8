"""VELMORA_MAX_SRT_SESSIONS and VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS: callers beyond either bound are refused
before any session or ffmpeg exists."""
import subprocess

import requests

import conftest
from conftest import wait_until
from test_srt_ingest import ended_bytes, session_children, started_session, wait_for_hls
from test_srt_many_callers import recorded_stream

REFUSED = r"WARN velmora_relay::srt_ingest: SRT ingest: refused connection from 127\.0\.0\.1:\d+ " \
          r"\(stream_id=Some\(\"{}\"\)\): all 2 SRT session places are taken \(VELMORA_MAX_SRT_SESSIONS\)$"


def states(relay):
    return {s["session_id"]: s["state"] for s in requests.get(relay.url("/sessions"), timeout=10).json()}


def srt_sessions_started(relay):
    return relay.find_log(r"SRT ingest: session [0-9a-f-]+ started for ")


def test_callers_beyond_the_bound_are_refused_and_a_freed_place_is_taken(relay_factory, peers):
    relay = relay_factory(env={"VELMORA_MAX_SRT_SESSIONS": "2"})
    first = peers.srt_push(relay.srt_port, streamid="first")
    first_sid = started_session(relay, "first")
    peers.srt_push(relay.srt_port, streamid="second")
    second_sid = started_session(relay, "second", known={first_sid})
    wait_for_hls(relay, first_sid)
    wait_for_hls(relay, second_sid)

    # Refused in the handshake: the caller gives up, and the relay starts nothing for it.
    url = f"srt://127.0.0.1:{relay.srt_port}?mode=caller&latency=200000&pkt_size=1316&streamid=third"
    third = peers.start(conftest.test_stream_args(60) + ["-f", "mpegts", url], stderr=subprocess.PIPE)
    wait_until(lambda: third.poll() is not None, 30, message="the third caller to be refused")
    assert third.returncode != 0
    errors = third.stderr.read()
    assert b"REJECT" in errors, f"not refused in the handshake: {errors!r}"
    relay.wait_for_log(REFUSED.format("third"))
    assert not relay.find_log(r'connection request from .*stream_id=Some\("third"\)')
    assert not relay.find_log(r"started for third")
    assert len(srt_sessions_started(relay)) == 2
    assert len(session_children(relay)) == 2
    before_refusal = states(relay)

    # The sessions within the bound went on streaming all along.
    for sid in (first_sid, second_sid):
        before = set(wait_for_hls(relay, sid))
        wait_until(lambda: set(wait_for_hls(relay, sid)) - before, 30, message=f"new segments of {sid}")

    first.kill()
    ended_bytes(relay, first_sid, "first")

    # The place is free once the ended session's task is over (after its ffmpeg's exit); until then a
    # caller may still be refused, so each refused one is followed by another.
    attempts = []

    def next_caller_served():
        if attempts and attempts[-1].poll() is None:
            return relay.find_log(r"SRT ingest: session [0-9a-f-]+ started for fourth from ")
        attempts.append(peers.srt_push(relay.srt_port, streamid="fourth"))
        return None
    wait_until(next_caller_served, 60, interval=0.5, message="a caller to take the freed place")
    fourth_sid = started_session(relay, "fourth", known={first_sid, second_sid})
    wait_for_hls(relay, fourth_sid)
    assert len(session_children(relay)) == 2
    after = states(relay)
    assert after[first_sid] == "Stopped"
    assert after[second_sid] == "Active"
    assert set(after) == set(before_refusal) | {fourth_sid}  # no refused caller ever made a session
    assert len(srt_sessions_started(relay)) == 3
    assert relay.proc.poll() is None


SHARE = 16  # the default VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS
SHARE_REFUSED = r"WARN velmora_relay::srt_ingest: SRT ingest: refused connection from 127\.0\.0\.1:\d+ " \
                r"\(stream_id=Some\(\"extra\"\)\): its address already holds 16 SRT sessions " \
                r"\(VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS\)$"


def copy_caller(peers, stream, url, **kwargs):
    """An SRT caller that sends a recorded stream again and again, copying it (little CPU)."""
    return peers.start([conftest.FFMPEG, "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                        "-i", str(stream), "-c", "copy", "-f", "mpegts", url], **kwargs)


def test_one_address_holds_its_share_of_places_and_another_address_still_gets_one(relay_factory, peers, tmp_path):
    relay = relay_factory()
    stream = recorded_stream(tmp_path / "feed.ts")
    base = f"srt://127.0.0.1:{relay.srt_port}?mode=caller&latency=200000&pkt_size=1316"
    for i in range(SHARE):
        copy_caller(peers, stream, f"{base}&streamid=c{i}")
    wait_until(lambda: len(srt_sessions_started(relay)) == SHARE, 90,
               message=f"{SHARE} sessions from one address")

    extra = copy_caller(peers, stream, f"{base}&streamid=extra", stderr=subprocess.PIPE)
    wait_until(lambda: extra.poll() is not None, 30, message="the caller past the share to be refused")
    errors = extra.stderr.read()
    assert b"REJECT" in errors, f"not refused in the handshake: {errors!r}"
    relay.wait_for_log(SHARE_REFUSED)
    assert not relay.find_log(r"started for extra")

    # Another caller address is not held back by the first one's share. ffmpeg cannot choose its source
    # address; srt-live-transmit binds the one it is given.
    feed = copy_caller(peers, stream, "pipe:1", stdout=subprocess.PIPE)
    peers.start(["srt-live-transmit", "-q", "file://con",
                 f"{base}&adapter=127.0.0.2&streamid=other"], stdin=feed.stdout)
    feed.stdout.close()
    other_sid = started_session(relay, "other")
    assert relay.find_log(rf"session {other_sid} started for other from 127\.0\.0\.2:\d+$")
    wait_for_hls(relay, other_sid)
    assert len(srt_sessions_started(relay)) == SHARE + 1
    assert relay.proc.poll() is None


def refused_for_share(name, address=r"127\.0\.0\.1"):
    return rf"WARN velmora_relay::srt_ingest: SRT ingest: refused connection from {address}:\d+ " \
           rf"\(stream_id=Some\(\"{name}\"\)\): its address already holds 16 SRT sessions " \
           r"\(VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS\)$"


def test_sessions_through_one_srtla_group_hold_the_share_of_the_address_that_registered_it(
        relay_factory, peers, tmp_path):
    # The sessions' ffmpeg only has to take the stream in; the places are what this is about.
    relay = relay_factory(env={"FFMPEG_BIN": str(conftest.stand_in(tmp_path, "cat > /dev/null"))})
    relay.wait_for_log(r"SRTLA ingest: listening on ")
    stream = recorded_stream(tmp_path / "feed.ts")
    # The group is registered from 127.0.0.2 (the first link), and its sessions reach the SRT listener from
    # its socket on 127.0.0.1.
    sender = conftest.SrtlaSender(relay.srtla_port, links=["127.0.0.2", "127.0.0.3"])
    local = sender.listen_port
    try:
        sender.wait_registered()
        bonded = f"srt://127.0.0.1:{local}?mode=caller&latency=200000&pkt_size=1316"
        peers_of_sessions = set()
        for i in range(SHARE):
            copy_caller(peers, stream, f"{bonded}&streamid=b{i}")
            sid = started_session(relay, f"b{i}")
            line = relay.find_log(rf"session {sid} started for b{i} from ")[0]
            peers_of_sessions.add(line.rsplit(" ", 1)[1])
        assert len(peers_of_sessions) == 1, f"not all through one group: {peers_of_sessions}"
        assert peers_of_sessions.pop().startswith("127.0.0.1:")

        # The 17th through the group is refused in the handshake, as a 17th direct caller would be.
        extra = copy_caller(peers, stream, f"{bonded}&streamid=extra", stderr=subprocess.PIPE)
        wait_until(lambda: extra.poll() is not None, 30, message="the 17th caller through the group to be refused")
        errors = extra.stderr.read()
        assert b"REJECT" in errors, f"not refused in the handshake: {errors!r}"
        relay.wait_for_log(refused_for_share("extra"))

        # A direct caller from the registering address shares those places; one from the loopback address,
        # which the group's socket uses, does not.
        base = f"srt://127.0.0.1:{relay.srt_port}?mode=caller&latency=200000&pkt_size=1316"
        feed = copy_caller(peers, stream, "pipe:1", stdout=subprocess.PIPE)
        peers.start(["srt-live-transmit", "-q", "file://con", f"{base}&adapter=127.0.0.2&streamid=requester"],
                    stdin=feed.stdout)
        feed.stdout.close()
        relay.wait_for_log(refused_for_share("requester", r"127\.0\.0\.2"))
        copy_caller(peers, stream, f"{base}&streamid=loopback")
        started_session(relay, "loopback")

        assert not relay.find_log(r"started for (extra|requester) from ")
        assert not relay.find_log(r"SRT ingest: session \S+ ended for b\d+ "), "a bonded session ended"
        assert len(srt_sessions_started(relay)) == SHARE + 1
        assert relay.proc.poll() is None
    finally:
        sender.stop()
