"""The per-session WebSocket event stream on the real binary, with real SRT pushes and a real WebSocket client."""
import asyncio
import json
import re
import statistics
import time

import pytest
import requests
import websockets

from conftest import wait_until

STATS_FIELDS = ["session_id", "live_seconds", "bytes_forwarded", "active_links", "healthy_links", "primary_link_id",
                "bonding_mode", "failover_state", "links", "packet_loss_percent"]
CONNECTED = r"INFO velmora_relay::api: Relay: WebSocket client connected to event stream$"
DISCONNECTED = r"INFO velmora_relay::api: Relay: WebSocket client disconnected$"


def ws_url(relay, sid):
    return f"ws://127.0.0.1:{relay.port}/sessions/{sid}/events"


def connect(relay, sid):
    # Our own pings only: the library's keep-alive would blur what the relay sends by itself.
    return websockets.connect(ws_url(relay, sid), ping_interval=None, open_timeout=30)


def create_session(relay):
    response = requests.post(relay.url("/sessions"), timeout=10)
    assert response.status_code == 200, response.text
    return response.json()["session_id"]


class Recorder:
    """Collects every text frame of one stream in the background, with its arrival time."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        try:
            async for message in self.ws:
                self.frames.append((time.monotonic(), message))
        except websockets.ConnectionClosed:
            pass

    def events(self, tag=None):
        parsed = [(t, json.loads(m)) for t, m in self.frames]
        return [(t, e) for t, e in parsed if tag is None or e["event"] == tag]

    async def wait_for(self, predicate, what, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            await asyncio.sleep(0.1)
        pytest.fail(f"timed out waiting for {what}; last frames: {self.frames[-3:]}")


async def pong_within(ws, seconds=10):
    await asyncio.wait_for(await ws.ping(b"are you there"), seconds)


async def in_thread(function, *args, **kwargs):
    return await asyncio.to_thread(function, *args, **kwargs)


def test_events_follow_their_own_session(relay, peers):
    a, b = create_session(relay), create_session(relay)

    async def scenario():
        async with connect(relay, a) as wa, connect(relay, b.upper()) as wb, connect(relay, "not-a-uuid") as wn:
            ra, rb, rn = Recorder(wa), Recorder(wb), Recorder(wn)
            await in_thread(wait_until, lambda: len(relay.find_log(CONNECTED)) == 3, 30, message="three streams")
            peers.srt_push(relay.srt_port, streamid=a)
            peers.srt_push(relay.srt_port, streamid=b)

            await ra.wait_for(lambda: len(ra.events("session.stats")) >= 6, "six stats events on A")
            await rb.wait_for(lambda: len(rb.events("session.stats")) >= 6, "six stats events on B (upper-case id)")
            assert {e["data"]["session_id"] for _, e in ra.events()} == {a}
            assert {e["data"]["session_id"] for _, e in rb.events()} == {b}
            # One per second from the health monitor (a late tick comes as soon as possible, so look at the mean).
            times = [t for t, _ in ra.events("session.stats")]
            gaps = [later - earlier for earlier, later in zip(times, times[1:])]
            assert 0.6 < statistics.mean(gaps) < 1.6, gaps
            # Forwarded exactly as sent: compact, fields in the event's own order.
            _, text = next((t, m) for t, m in ra.frames if '"session.stats"' in m)
            pairs = json.loads(text, object_pairs_hook=list)
            assert [k for k, _ in pairs] == ["event", "data"] and [k for k, _ in pairs[1][1]] == STATS_FIELDS
            assert text == json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)

            # A stream whose id is not a UUID answers pings and forwards nothing.
            await pong_within(wn)
            assert rn.frames == []

            stopped = await in_thread(requests.post, relay.url(f"/sessions/{a}/stop"), timeout=10)
            assert stopped.status_code == 200, stopped.text
            await ra.wait_for(lambda: ra.events("session.stopped"), "the stopped event on A")
            text = next(m for _, m in ra.frames if '"session.stopped"' in m)
            assert re.fullmatch(r'\{"event":"session\.stopped","data":\{"session_id":"' + a +
                                r'","stopped_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z",'
                                r'"total_bytes":\d+\}\}', text), text
            # The stream stays open after its session stopped, and B goes on.
            await pong_within(wa)
            assert wa.open
            seen = len(rb.events("session.stats"))
            await rb.wait_for(lambda: len(rb.events("session.stats")) >= seen + 2, "B's stats after A stopped")
            assert rn.frames == [] and all(e["data"]["session_id"] == b for _, e in rb.events())

    asyncio.run(scenario())
    wait_until(lambda: len(relay.find_log(DISCONNECTED)) == 3, 30, message="three disconnect lines")
    assert len(relay.find_log(CONNECTED)) == 3


def test_plain_get_is_refused_and_close_ends_the_stream(relay):
    response = requests.get(relay.url("/sessions/6f9619ff-8b86-d011-b42d-00c04fc964ff/events"), timeout=10)
    assert response.status_code == 426
    assert response.headers["content-type"].startswith("text/plain") and response.text

    async def scenario():
        async with connect(relay, "6F9619FF8B86D011B42D00C04FC964FF") as ws:
            await pong_within(ws)
            await ws.send("text frames are ignored")
            await ws.send(b"so are binary ones")
            await pong_within(ws)
        assert ws.close_code == 1000  # the relay's WebSocket layer answered our close frame

    asyncio.run(scenario())
    relay.wait_for_log(DISCONNECTED)
    assert len(relay.find_log(CONNECTED)) == 1  # the plain GET started no stream
    assert len(relay.find_log(DISCONNECTED)) == 1
    assert requests.get(relay.url("/health"), timeout=10).status_code == 200
