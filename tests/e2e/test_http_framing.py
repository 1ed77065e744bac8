"""Hostile HTTP framing against the real relay, over raw sockets: what a client library would never send."""
import socket
import time

import pytest
import requests

from conftest import wait_until

SMUGGLED = b"GET /health HTTP/1.1\r\nHost: smuggled\r\n\r\n"
CHUNK = f"{len(SMUGGLED):x}\r\n".encode() + SMUGGLED + b"\r\n0\r\n\r\n"

# Each request carries a second request where its body would be, for a server that misreads the framing.
CASES = [
    ("identity", b"Transfer-Encoding: identity\r\n"),
    ("chunked then identity", b"Transfer-Encoding: chunked, identity\r\n"),
    ("chunked then gzip", b"Transfer-Encoding: chunked, gzip\r\n"),
    ("chunked twice", b"Transfer-Encoding: chunked, chunked\r\n"),
    ("identity in a second field", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"),
    ("identity with Content-Length", b"Transfer-Encoding: identity\r\nContent-Length: 0\r\n"),
    ("Content-Length then chunked", b"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"),
    ("chunked then Content-Length", b"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"),
    ("differing Content-Length", b"Content-Length: 0\r\nContent-Length: 40\r\n"),
    ("two Host headers", b"Host: other\r\nContent-Length: 0\r\n"),
    ("folded Host", b" evil.example\r\nContent-Length: 0\r\n"),
    ("folded other header", b"X-Note: a\r\n\tb\r\nContent-Length: 0\r\n"),
]


def exchange(relay, data, timeout=20):
    """Sends raw bytes on one connection and gives everything the relay sends until it closes."""
    with socket.create_connection(("127.0.0.1", relay.port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                return received, True
            received += chunk
    return received, False


def api_sessions(relay):
    """Sessions made through POST "/sessions" (the RTMP bridge registers one of its own per run)."""
    return relay.find_log(r"Relay: created session ")


@pytest.mark.parametrize("name,fields", CASES, ids=[c[0] for c in CASES])
def test_untrustworthy_framing_is_refused_and_closed(relay, name, fields):
    request = b"POST /sessions HTTP/1.1\r\nHost: relay.example\r\n" + fields + b"\r\n" + CHUNK
    received, closed = exchange(relay, request)
    assert received.startswith(b"HTTP/1.1 400 "), received
    assert closed, "the relay kept the connection open"
    assert received.count(b"HTTP/1.1 ") == 1, f"the smuggled request was answered: {received!r}"
    assert b"smuggled" not in received
    assert api_sessions(relay) == []  # the refused request created nothing


def test_sound_framing_is_still_served(relay):
    chunked = (b"POST /sessions HTTP/1.1\r\nHost: relay.example\r\nTransfer-Encoding: gzip, chunked\r\n"
               b"Connection: close\r\n\r\n0\r\n\r\n")
    received, closed = exchange(relay, chunked)
    assert received.startswith(b"HTTP/1.1 200 "), received
    assert closed
    wait_until(lambda: len(api_sessions(relay)) == 1, 10, message="the session made")
    health = b"GET /health HTTP/1.1\r\nHost: relay.example\r\nConnection: close\r\n\r\n"
    received, closed = exchange(relay, health)
    assert received.startswith(b"HTTP/1.1 200 "), received
    assert b'"public_ingest_host":"relay.example"' in received
    assert closed


def test_a_request_that_does_not_arrive_in_time_gets_408(relay):
    """The relay allows 30 s for one whole request; this test waits that long."""
    with socket.create_connection(("127.0.0.1", relay.port), timeout=60) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: relay.example\r\n")  # the header never ends
        started = time.monotonic()
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    waited = time.monotonic() - started
    assert received.startswith(b"HTTP/1.1 408 "), received
    assert b"Connection: close" in received
    assert waited >= 25, f"answered after {waited:.1f}s"
    wait_until(lambda: requests.get(relay.url("/health"), timeout=5).status_code == 200, 10,
               message="the relay still serving")
