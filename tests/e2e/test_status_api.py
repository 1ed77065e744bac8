"""The status routes on the real binary: "/health", "/stats", "/analytics" and "/metrics"."""
import json
import os
import re
import socket
import subprocess

import pytest
import requests

from conftest import wait_until

INITIAL_HOLD = {"enabled": False, "forwarding_live": False, "ingest_live": False, "last_error": None,
                "phase": "disabled", "publisher_running": False, "restart_count": 0, "target_protocol": None}
NOTE = "Enable the `analytics` feature and set ANALYTICS_DB_URL for historical TimescaleDB rollups."
RFC3339_Z = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$"
RFC3339_OFFSET = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$"


@pytest.fixture
def bare_relay(relay_factory):
    """A relay without ffmpeg: no RTMP bridge session, so the table holds only what a test creates."""
    return relay_factory(env={"PATH": "/nonexistent", "FFMPEG_BIN": None})


def raw_get(relay, path, headers=()):
    """A GET with exactly the given header lines (HTTP/1.0, so no Host is added); (status, headers, body)."""
    request = f"GET {path} HTTP/1.0\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
        s.sendall(request.encode("latin-1"))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return status, fields, body.decode()


def keys_in_order(text):
    """Every object of a JSON text has its keys in ascending byte order."""
    def check(pairs):
        keys = [k for k, _ in pairs]
        assert keys == sorted(keys, key=lambda k: k.encode()), keys
        return dict(pairs)
    return json.loads(text, object_pairs_hook=check)


def get_json(relay, path):
    response = requests.get(relay.url(path), timeout=10)
    assert response.status_code == 200, response.text
    assert response.headers["content-type"] == "application/json"
    return keys_in_order(response.text)


def metrics(relay):
    response = requests.get(relay.url("/metrics"), timeout=10)
    assert response.status_code == 200
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    return response.text


def sample(text, name):
    return int(next(l for l in text.splitlines() if l.startswith(name + " ")).split()[1])


def promtool_check(text):
    out = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr


def create_session(relay):
    response = requests.post(relay.url("/sessions"), timeout=10)
    assert response.status_code == 200, response.text
    return response.json()


@pytest.mark.parametrize("configured,headers,host,is_configured", [
    (None, [], "localhost", False),
    (None, [("Host", "relay.example:3000")], "relay.example", False),
    (None, [("Host", "relay.example"), ("x-forwarded-host", " edge.example:443 , proxy.example")], "edge.example", False),
    (None, [("x-forwarded-host", "caf\xe9.example"), ("Host", "[::1]:3000")], "[::1]", False),
    ("ingest.example", [("Host", "relay.example")], "ingest.example", True),
    ("rtmp://ingest.example", [("Host", "relay.example")], "relay.example", False),
    ("rtmp://ingest.example", [], "localhost", False),
])
def test_health_host_ports_and_viewer_hold(relay_factory, configured, headers, host, is_configured):
    relay = relay_factory(env={"VELMORA_PUBLIC_INGEST_HOST": configured})
    status, fields, body = raw_get(relay, "/health", headers)
    assert status == 200 and fields["content-type"] == "application/json"
    assert keys_in_order(body) == {
        "public_ingest_host": host, "public_ingest_host_configured": is_configured,
        "rtmp_ingest_port": relay.rtmp_port, "service": "velmora-relay", "srt_ingest_port": relay.srt_port,
        "srtla_ingest_port": relay.srtla_port, "status": "ok", "viewer_hold": INITIAL_HOLD}


def test_health_port_defaults(relay_factory):
    relay = relay_factory(env={"UDP_INGEST_PORT": "x", "SRTLA_INGEST_PORT": None, "RTMP_INGEST_PORT": "65536"})
    health = get_json(relay, "/health")
    assert (health["srt_ingest_port"], health["srtla_ingest_port"], health["rtmp_ingest_port"]) == (3001, 5000, 1935)


def test_empty_table(bare_relay):
    relay = bare_relay
    stats = get_json(relay, "/stats")
    assert re.match(RFC3339_Z, stats["snapshot_at"]), stats
    assert {k: v for k, v in stats.items() if k != "snapshot_at"} == {
        "active_sessions": 0, "total_bytes_forwarded": 0, "total_packets_dropped": 0,
        "uptime_seconds": stats["uptime_seconds"]}
    assert 0 <= stats["uptime_seconds"] < 600
    assert get_json(relay, "/analytics") == {"data": [], "note": NOTE, "range": "1h", "source": "live_relay_snapshot"}
    text = metrics(relay)
    assert text.endswith("\n") and "\n\n" not in text and len(text.splitlines()) == 34
    assert all(int(l.split()[-1]) == 0 for l in text.splitlines() if not l.startswith("#"))
    promtool_check(text)


@pytest.mark.parametrize("query,range_text", [
    ("?range=24%20HOURS%20", "24h"), ("?range=+1W", "7d"), ("?range=15+minutes", "15m"), ("?range=6hr", "6h"),
    ("?range=30m", "1h"), ("?range=1day", "1h"), ("?range=6hrs", "1h"), ("?range=", "1h"), ("?other=7d", "1h"),
    ("?x=1&x=2&range=7d", "7d"),
])
def test_analytics_range(relay, query, range_text):
    assert get_json(relay, "/analytics" + query)["range"] == range_text


def test_analytics_range_twice_is_refused(relay):
    response = requests.get(relay.url("/analytics?range=1h&range=6h"), timeout=10)
    assert response.status_code == 400
    assert response.headers["content-type"].startswith("text/plain")
    assert response.text.startswith("Failed to deserialize query string: ")


def test_pending_session(bare_relay):
    relay = bare_relay
    create_session(relay)
    assert get_json(relay, "/stats")["active_sessions"] == 0
    analytics = get_json(relay, "/analytics?range=15m")
    assert analytics["range"] == "15m" and len(analytics["data"]) == 1
    bucket = analytics["data"][0]
    assert re.match(RFC3339_OFFSET, bucket.pop("bucket")), bucket
    assert bucket == {"avg_bitrate_kbps": 0, "avg_health_score": 100, "session_count": 1, "total_bytes": 0}
    assert sample(metrics(relay), "velmora_active_sessions") == 0


def write_stream_output(hls_dir, sizes):
    """Files of the "stream" HLS output, whose bytes on disk the refresh gives every Active session."""
    os.makedirs(hls_dir, exist_ok=True)
    names = ["stream.m3u8"] + [f"stream-{i}.ts" for i in range(1, len(sizes))]
    for name, size in zip(names, sizes):
        with open(os.path.join(hls_dir, name), "wb") as f:
            f.write(b"\0" * size)
    return sum(sizes)


def test_active_srt_push_moves_stats_analytics_and_metrics(relay, peers):
    session = create_session(relay)
    sid = session["session_id"]
    before = metrics(relay)
    assert sample(before, "velmora_active_sessions") == 0
    assert sample(before, "velmora_bytes_forwarded_total") == 0

    pusher = peers.srt_push(relay.srt_port, streamid=sid)
    wait_until(lambda: get_json(relay, "/stats")["active_sessions"] == 1, 60,
               message=f"an Active session")
    on_disk = write_stream_output(relay.hls_dir, [300, 188 * 100, 188 * 50])

    stats = get_json(relay, "/stats")
    assert stats["total_bytes_forwarded"] == on_disk and stats["active_sessions"] == 1
    during = metrics(relay)
    assert sample(during, "velmora_active_sessions") == 1
    assert sample(during, "velmora_bytes_forwarded_total") == on_disk
    assert sample(during, "velmora_srtla_active_links") == 0
    promtool_check(during)

    # Besides ours, the table holds the RTMP bridge's Pending session; analytics does not refresh itself
    # but shows what the once-a-second monitor left.
    def live_bucket():
        data = get_json(relay, "/analytics")["data"]
        return data[0] if data and data[0]["total_bytes"] == on_disk else None
    bucket = wait_until(live_bucket, 30, message="a bucket with the refreshed bytes")
    states = [s["state"] for s in requests.get(relay.url("/sessions"), timeout=10).json()]
    assert bucket["session_count"] == len([s for s in states if s != "Stopped"]) >= 1
    assert bucket["avg_health_score"] == 100

    pusher.kill()
    pusher.wait(timeout=10)
    wait_until(lambda: get_json(relay, "/stats")["active_sessions"] == 0, 60,
               message=f"the session to end")
    after = metrics(relay)
    assert sample(after, "velmora_active_sessions") == 0
    assert sample(after, "velmora_bytes_forwarded_total") > 0  # an ended session still counts in the total
    # The Stopped session leaves the bucket; only the bridge's Pending one is left.
    data = get_json(relay, "/analytics")["data"]
    assert [b["session_count"] for b in data] == [len(states) - 1]
    promtool_check(after)


@pytest.mark.parametrize("hold_env,message", [
    ({"VELMORA_VIEWER_HOLD_ENABLED": "true"},
     "VELMORA_VIEWER_HOLD_DESTINATION_URL is required when VELMORA_VIEWER_HOLD_ENABLED=true"),
    ({"VELMORA_VIEWER_HOLD_ENABLED": " yes\u3000", "VELMORA_VIEWER_HOLD_DESTINATION_URL": "rtmp://127.0.0.1:1/live/x",
      "VELMORA_VIEWER_HOLD_FPS": "256"}, "VELMORA_VIEWER_HOLD_FPS must be a number"),
    ({"VELMORA_VIEWER_HOLD_ENABLED": "maybe"}, "VELMORA_VIEWER_HOLD_ENABLED must be true or false"),
])
def test_health_shows_rejected_viewer_hold(relay_factory, hold_env, message):
    # The default log filter still writes the rejection: it is an error.
    relay = relay_factory(env={**hold_env, "VELMORA_LOG": None})
    relay.wait_for_log(r" ERROR velmora_relay::api: Viewer hold configuration rejected: " + re.escape(message) + "$")
    assert get_json(relay, "/health")["viewer_hold"] == {
        **INITIAL_HOLD, "enabled": True, "phase": "failed", "last_error": message}
    assert relay.find_log(r"INFO") == []


def test_health_shows_disabled_viewer_hold_whatever_else_is_set(relay_factory):
    relay = relay_factory(env={"VELMORA_VIEWER_HOLD_ENABLED": " Off ", "VELMORA_VIEWER_HOLD_WIDTH": "70000",
                               "VELMORA_VIEWER_HOLD_DESTINATION_URL": "http://not-accepted"})
    relay.wait_for_log(r" INFO velmora_relay::api: Viewer hold publisher disabled$")
    assert get_json(relay, "/health")["viewer_hold"] == INITIAL_HOLD
    assert relay.find_log(r"Viewer hold configuration rejected") == []
