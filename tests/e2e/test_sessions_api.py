"""The session routes of the real relay: create, list, per-session stats, stop, bitrate and their guard."""
import os
import re
import time
import uuid

import pytest
import requests

from conftest import wait_until

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
NINE_KEYS = {"fallback_hls_url", "ingest_url", "obs_media_url", "session_id", "srt_ingest_url",
             "srtla_ingest_url", "status", "stream_key", "target_url"}
LIST_KEYS = {"active_links", "bonding_mode", "bytes_forwarded", "failover_state", "healthy_links", "links",
             "live_seconds", "packet_loss_percent", "primary_link_id", "session_id", "state"}
STATS_KEYS = LIST_KEYS - {"state"} | {"bytes_received", "current_bitrate_kbps", "packets_dropped", "status",
                                      "target_bitrate_kbps"}
FIXED_HLS_URL = "http://127.0.0.1:3000/live/stream.m3u8"
JSON = {"Content-Type": "application/json"}


def create(relay, headers=None):
    response = requests.post(relay.url("/sessions"), headers=headers or {}, timeout=10)
    assert response.status_code == 200, response.text
    return response.json()


def listed(relay, sid):
    response = requests.get(relay.url("/sessions"), timeout=10)
    assert response.status_code == 200
    return next((entry for entry in response.json() if entry["session_id"] == sid), None)


def stats(relay, path_id):
    response = requests.get(relay.url(f"/sessions/{path_id}/stats"), timeout=10)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    return response.json()


def set_bitrate(relay, path_id, kbps, headers=None):
    return requests.post(relay.url(f"/sessions/{path_id}/bitrate"), json={"bitrate_kbps": kbps},
                         headers=headers or {}, timeout=10)


def stop(relay, path_id, headers=None):
    return requests.post(relay.url(f"/sessions/{path_id}/stop"), headers=headers or {}, timeout=10)


@pytest.mark.parametrize("env,headers,host", [
    ({}, {}, "127.0.0.1"),
    ({}, {"X-Forwarded-Host": "edge.example:443, proxy.example"}, "edge.example"),
    ({"VELMORA_PUBLIC_INGEST_HOST": "ingest.example"}, {"X-Forwarded-Host": "edge.example"}, "ingest.example"),
    ({"VELMORA_PUBLIC_INGEST_HOST": "srt://bad.example"}, {"Host": "[::1]:8080"}, "[::1]"),
])
def test_create_answers_the_nine_keys(relay_factory, env, headers, host):
    relay = relay_factory(env=dict(env, RTMP_APP="elsewhere"))
    body = create(relay, headers)
    assert set(body) == NINE_KEYS
    sid = body["session_id"]
    assert re.fullmatch(UUID, sid)
    assert body["stream_key"] == sid
    assert body["status"] == "created"
    assert body["target_url"] == body["fallback_hls_url"] == FIXED_HLS_URL
    assert body["ingest_url"] == f"rtmp://{host}:{relay.rtmp_port}/live"
    assert body["srt_ingest_url"] == f"srt://{host}:{relay.srt_port}?streamid={sid}"
    assert body["srtla_ingest_url"] == f"srtla://{host}:{relay.srtla_port}?streamid={sid}"
    assert body["obs_media_url"] == f"udp://@127.0.0.1:{relay.obs_port}"
    relay.wait_for_log(rf" INFO velmora_relay::api: Relay: created session {sid} on port {relay.srt_port}$")

    entry = listed(relay, sid)
    assert set(entry) == LIST_KEYS
    assert entry == {"active_links": 0, "bonding_mode": "", "bytes_forwarded": 0, "failover_state": "",
                     "healthy_links": 0, "links": [], "live_seconds": 0, "packet_loss_percent": 0.0,
                     "primary_link_id": None, "session_id": sid, "state": "Pending"}


def api_sessions_created(relay):
    """Sessions made through the API (the RTMP bridge registers sessions of its own)."""
    return relay.find_log(r"Relay: created session ")


def test_list_shows_every_created_session(relay):
    before = {entry["session_id"] for entry in requests.get(relay.url("/sessions"), timeout=10).json()}
    ids = {create(relay)["session_id"] for _ in range(2)}
    assert len(ids) == 2
    listing = requests.get(relay.url("/sessions"), timeout=10).json()
    assert {entry["session_id"] for entry in listing} - before == ids
    assert all(set(entry) == LIST_KEYS for entry in listing)
    assert requests.delete(relay.url("/sessions"), timeout=10).status_code == 405


def write_stream_output(relay, playlist_bytes, segment_bytes):
    """Stands in for the RTMP bridge's "stream" output, whose size every Active session reports."""
    os.makedirs(relay.hls_dir, exist_ok=True)
    with open(os.path.join(relay.hls_dir, "stream.m3u8"), "wb") as f:
        f.write(b"#" * playlist_bytes)
    with open(os.path.join(relay.hls_dir, "stream-1.ts"), "wb") as f:
        f.write(b"\x47" * segment_bytes)
    return playlist_bytes + segment_bytes


def test_srt_push_takes_the_session_over_and_stop_freezes_it(relay, peers):
    # The bridge clears stale "stream" output once, before it logs that it listens.
    relay.wait_for_log(r"RTMP ingest bridge listening at", timeout=60)
    expected = write_stream_output(relay, 100, 1880)
    sid = create(relay)["session_id"]
    peers.srt_push(relay.srt_port, streamid=sid, seconds=300)

    wait_until(lambda: (listed(relay, sid) or {}).get("state") == "Active", 90,
               message=f"session {sid} Active")
    first = stats(relay, sid)
    assert set(first) == STATS_KEYS
    assert first["status"] == "Active"
    assert first["bytes_forwarded"] == first["bytes_received"] == expected
    assert first["bonding_mode"] == "" and first["links"] == [] and first["primary_link_id"] is None
    wait_until(lambda: stats(relay, sid)["live_seconds"] > first["live_seconds"], 30, message="live_seconds growing")

    grown = write_stream_output(relay, 100, 1880 * 3)
    wait_until(lambda: stats(relay, sid)["bytes_forwarded"] == grown, 30, message="bytes_forwarded growing")
    entry = listed(relay, sid)
    assert entry["state"] == "Active" and entry["bytes_forwarded"] == grown and entry["live_seconds"] >= 1

    response = stop(relay, sid)
    assert response.status_code == 200
    assert response.text == f'{{"session_id":"{sid}","status":"stopped"}}'
    relay.wait_for_log(rf" INFO velmora_relay::api: Relay: stopped session {sid}$")
    frozen = stats(relay, sid)
    assert frozen["status"] == "Stopped"
    write_stream_output(relay, 100, 1880 * 5)
    # Counters no longer follow the clock or the output; watched over a few monitor ticks.
    watch_until = time.monotonic() + 3.0
    while time.monotonic() < watch_until:
        now = stats(relay, sid)
        assert (now["live_seconds"], now["bytes_forwarded"], now["bytes_received"]) == \
               (frozen["live_seconds"], frozen["bytes_forwarded"], frozen["bytes_received"])
        time.sleep(0.25)
    assert listed(relay, sid)["state"] == "Stopped"


@pytest.mark.parametrize("requested,stored", [(100, 250), (0, 250), (251, 251), (8000, 8000), (50000, 50000),
                                              (50001, 50000), (4294967295, 50000)])
def test_bitrate_is_clamped_and_reported(relay, requested, stored):
    sid = create(relay)["session_id"]
    assert stats(relay, sid)["current_bitrate_kbps"] == 0
    response = set_bitrate(relay, sid, requested)
    assert response.status_code == 200
    assert response.text == f'{{"current_bitrate_kbps":{stored},"session_id":"{sid}","target_bitrate_kbps":{stored}}}'
    body = stats(relay, sid)
    assert body["current_bitrate_kbps"] == body["target_bitrate_kbps"] == stored
    assert body["status"] == "Pending"
    relay.wait_for_log(rf"Relay: target bitrate for session {sid} set to {stored} kbps$")


def id_forms(sid):
    compact = sid.replace("-", "")
    return [sid, sid.upper(), "{" + sid + "}", "%7B" + sid.upper() + "%7D", "urn:uuid:" + sid,
            "urn:uuid:" + sid.upper(), compact, compact.upper()]


def test_path_ids_in_every_accepted_form(relay):
    sid = create(relay)["session_id"]
    for form in id_forms(sid):
        assert stats(relay, form)["session_id"] == sid, form
        response = set_bitrate(relay, form, 3000)
        assert response.status_code == 200 and response.json()["session_id"] == sid, form
        response = stop(relay, form)
        assert response.status_code == 200 and response.json() == {"session_id": sid, "status": "stopped"}, form


def test_other_ids_are_refused_with_each_routes_status(relay):
    sid = create(relay)["session_id"]
    invalid = ["nope", "%20" + sid, sid + "%20", sid[:-1], sid + "0", "%2F", "urn:uuid:" + sid.replace("-", ""),
               "{" + sid.replace("-", "") + "}"]
    for form in invalid:
        assert stats(relay, form) == {"error": "invalid session id"}, form
        for response in (stop(relay, form), set_bitrate(relay, form, 3000)):
            assert response.status_code == 400, form
            assert response.text == '{"error":"invalid session id"}'
    unknown = str(uuid.uuid4())
    assert stats(relay, unknown) == {"error": "session not found"}
    for response in (stop(relay, unknown), set_bitrate(relay, unknown, 3000)):
        assert response.status_code == 404
        assert response.text == '{"error":"session not found"}'
    assert listed(relay, sid)["state"] == "Pending"


TOKEN = "s3cret-token"


@pytest.mark.parametrize("headers,status", [
    ({}, 401),
    ({"Authorization": f"Bearer {TOKEN}"}, 200),
    ({"Authorization": f"bearer {TOKEN}"}, 200),
    ({"Authorization": f"BEARER {TOKEN}"}, 401),
    ({"x-velmora-relay-token": TOKEN}, 200),
    ({"Authorization": "Basic abc", "x-velmora-relay-token": TOKEN}, 200),
    ({"Authorization": "Bearer wrong", "x-velmora-relay-token": TOKEN}, 403),
    ({"Authorization": f"Bearer {TOKEN[:-1]}"}, 403),
])
def test_token_guard(relay_factory, headers, status):
    relay = relay_factory(env={"VELMORA_RELAY_API_TOKEN": f"  {TOKEN} "})
    messages = {401: "relay authentication required", 403: "relay authentication failed"}
    response = requests.post(relay.url("/sessions"), headers=headers, timeout=10)
    assert response.status_code == status
    if status != 200:
        assert response.json() == {"error": messages[status]}
        assert requests.get(relay.url("/sessions"), timeout=10).status_code == 200
        assert api_sessions_created(relay) == []
        return
    sid = response.json()["session_id"]
    assert set_bitrate(relay, sid, 900, headers).status_code == 200
    assert stop(relay, sid, headers).status_code == 200
    assert stop(relay, sid).status_code == 401
    assert listed(relay, sid)["state"] == "Stopped"


def test_non_loopback_bind_without_token_refuses_every_mutation(relay_factory):
    relay = relay_factory(env={"RELAY_BIND_ADDR": "0.0.0.0"})
    expected = '{"error":"relay auth token required for non-loopback binding"}'
    for response in (requests.post(relay.url("/sessions"), timeout=10),
                     requests.post(relay.url("/sessions"), headers={"Authorization": "Bearer x"}, timeout=10),
                     stop(relay, "not-a-uuid"), set_bitrate(relay, "not-a-uuid", 3000)):
        assert response.status_code == 503
        assert response.text == expected
        assert response.headers["Content-Type"] == "application/json"
    assert requests.get(relay.url("/sessions"), timeout=10).status_code == 200
    assert api_sessions_created(relay) == []
    assert stats(relay, "not-a-uuid") == {"error": "invalid session id"}


def test_rate_limit_and_body_refusals_before_the_guard(relay_factory):
    relay = relay_factory(env={"VELMORA_RELAY_MUTATION_LIMIT": "3"})
    sid = create(relay)["session_id"]  # 1
    url = relay.url(f"/sessions/{sid}/bitrate")
    refused = [
        requests.post(url, data='{"bitrate_kbps":1000}', timeout=10),  # no content type
        requests.post(url, data='{"bitrate_kbps":1000}', headers={"Content-Type": "text/plain"}, timeout=10),
        requests.post(url, data='{"bitrate_kbps":', headers=JSON, timeout=10),
        requests.post(url, data='{"bitrate_kbps":1000.0}', headers=JSON, timeout=10),
        requests.post(url, data='{"bitrate_kbps":1,"bitrate_kbps":2}', headers=JSON, timeout=10),
        requests.post(url, data='[]', headers=JSON, timeout=10),
        requests.post(url, data='{}', headers=JSON, timeout=10),
    ]
    # Anything but white space after the value is malformed JSON.
    malformed = [requests.post(url, data=body, headers=JSON, timeout=10)
                 for body in ('{"bitrate_kbps":', '{"bitrate_kbps":1000}garbage', '[7000] trailing',
                              '{"bitrate_kbps":1000}{}', '[7000]]', '{"bitrate_kbps":1000} 1')]
    for response in refused + malformed:
        assert 400 <= response.status_code < 500 and response.status_code != 429, response.text
        assert response.headers["Content-Type"].startswith("text/plain")
        assert response.text
    for response in malformed:
        assert response.status_code == 400 and "not valid JSON" in response.text, response.text
    assert "missing field `bitrate_kbps`" in refused[-1].text
    assert "duplicate field `bitrate_kbps`" in refused[-3].text
    ok = requests.post(url, data='[7000] \t\r\n', headers=JSON, timeout=10)  # 2
    assert ok.status_code == 200 and ok.json()["target_bitrate_kbps"] == 7000
    assert stop(relay, sid).status_code == 200  # 3
    for response in (requests.post(relay.url("/sessions"), timeout=10), stop(relay, sid), set_bitrate(relay, sid, 1)):
        assert response.status_code == 429
        assert response.text == '{"error":"relay rate limit exceeded"}'
    assert stats(relay, sid)["target_bitrate_kbps"] == 7000
