"""WHEP egress through the real binary: offers, listing, re-targeting, deletion, the session bound; and a real
RTP consumer (ffmpeg) decoding what the packetizer sends."""
import http.client
import os
import re
import socket
import subprocess
import time

import pytest
import requests

from conftest import FFMPEG, TOOLS_DIR, free_port, wait_until

ID_RE = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def offer_for(port, host="127.0.0.1"):
    return f"v=0\r\no=- 1 1 IN IP4 {host}\r\ns=-\r\nc=IN IP4 {host}\r\nt=0 0\r\nm=video {port} RTP/AVP 96\r\n"


def raw_request(relay, method, path, body=b"", headers=()):
    """Status line, header (name, value) pairs in wire order, and body, read off a plain socket."""
    with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers)
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    pairs = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], pairs, rest


def post_offer(relay, sdp):
    response = requests.post(relay.url("/whep"), data=sdp, headers={"Content-Type": "application/sdp"}, timeout=10)
    return response


def answer_port(answer):
    return int(re.search(r"^m=video (\d+) ", answer, re.M).group(1))


def sessions(relay):
    response = requests.get(relay.url("/whep/sessions"), timeout=10)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    return response


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


@pytest.fixture
def whep_relay(relay_factory):
    return relay_factory(env={"VELMORA_LOG": "info,velmora_whep=debug", "VELMORA_WHEP_MAX_SESSIONS": "2"})


def test_offer_answer_headers_in_order_and_listing(whep_relay):
    relay = whep_relay
    viewer_port = free_port("udp")
    status, headers, body = raw_request(relay, "POST", "/whep", offer_for(viewer_port).encode(),
                                        [("Content-Type", "text/plain")])
    assert status == "HTTP/1.1 201 Created"
    names = [name.lower() for name, _ in headers]
    assert names.index("content-type") < names.index("location") < names.index("access-control-expose-headers")
    values = {name.lower(): value for name, value in headers}
    assert values["content-type"] == "application/sdp"
    assert values["access-control-expose-headers"] == "Location"
    location = values["location"]
    assert re.fullmatch(r"/whep/" + ID_RE, location)
    session_id = location[len("/whep/"):]
    answer = body.decode()
    assert answer.endswith("a=mid:1\r\n")
    assert f"a=ice-ufrag:{session_id[:8]}\r\n" in answer
    assert f"a=ice-pwd:{session_id[9:17]}\r\n" in answer
    assert answer.count(f" {answer_port(answer)} UDP/TLS/RTP/SAVPF ") == 2
    relay.wait_for_log(rf"INFO velmora_whep: WHEP: new session {session_id} \u2192 viewer Some\(127\.0\.0\.1:{viewer_port}\)")

    listing = sessions(relay)
    # Keys keep their declared order, written compactly.
    assert re.fullmatch(r'\[\{"session_id":"' + session_id + r'","viewer_addr":"127\.0\.0\.1:' + str(viewer_port)
                        + r'","created_at":"1970-01-01T00:00:00Z\+\d+s","rtp_packets_sent":0\}\]', listing.text)
    stamp = int(re.search(r"Z\+(\d+)s", listing.text).group(1))
    assert abs(stamp - int(time.time())) < 60


def test_offer_without_address_patch_and_ids_in_braces(whep_relay):
    relay = whep_relay
    created = post_offer(relay, "v=0\r\nm=audio 9 RTP/AVP 97\r\n")
    assert created.status_code == 201
    session_id = created.headers["Location"][len("/whep/"):]
    listed = sessions(relay).json()
    assert [{k: v for k, v in entry.items() if k != "created_at"} for entry in listed] == [
        {"session_id": session_id, "viewer_addr": None, "rtp_packets_sent": 0}]

    new_port = free_port("udp")
    patched = requests.patch(relay.url("/whep/{" + session_id.upper() + "}"), data=offer_for(new_port, "127.0.0.2"),
                             timeout=10)
    assert patched.status_code == 204 and patched.text == ""
    assert sessions(relay).json()[0]["viewer_addr"] == f"127.0.0.2:{new_port}"
    relay.wait_for_log(rf"DEBUG velmora_whep: WHEP: session {session_id} updated viewer addr to 127\.0\.0\.2:{new_port}")

    # An offer without an address changes nothing; an unknown id is 204 too; a bad id is 400.
    assert requests.patch(relay.url(f"/whep/{session_id}"), data="v=0\r\n", timeout=10).status_code == 204
    assert sessions(relay).json()[0]["viewer_addr"] == f"127.0.0.2:{new_port}"
    unknown = "00000000-0000-4000-8000-000000000000"
    assert requests.patch(relay.url(f"/whep/{unknown}"), data=offer_for(new_port), timeout=10).status_code == 204
    bad = requests.patch(relay.url("/whep/not-a-uuid"), data=offer_for(new_port), timeout=10)
    assert (bad.status_code, bad.text) == (400, "invalid session id")
    assert bad.headers["Content-Type"] == "text/plain; charset=utf-8"

    # "/whep/sessions" is the listing route, whatever the method.
    for method in ("PATCH", "DELETE"):
        refused = requests.request(method, relay.url("/whep/sessions"), timeout=10)
        assert refused.status_code == 405
        assert refused.headers["Allow"] == "GET"

    closed = requests.delete(relay.url("/whep/{" + session_id + "}"), timeout=10)
    assert (closed.status_code, closed.text) == (200, "session closed")
    again = requests.delete(relay.url(f"/whep/{session_id}"), timeout=10)
    assert (again.status_code, again.text) == (404, "session not found")
    assert requests.delete(relay.url("/whep/xyz"), timeout=10).status_code == 400
    assert sessions(relay).text == "[]"
    relay.wait_for_log(rf"INFO velmora_whep: WHEP: session {session_id} closed by viewer")


def test_session_bound_and_delete_frees_socket_and_forwarder(whep_relay):
    relay = whep_relay
    first = post_offer(relay, offer_for(free_port("udp")))
    second = post_offer(relay, offer_for(free_port("udp")))
    assert first.status_code == second.status_code == 201
    refused = post_offer(relay, offer_for(free_port("udp")))
    assert (refused.status_code, refused.text) == (503, "too many WHEP sessions")
    assert refused.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert len(sessions(relay).json()) == 2

    first_id = first.headers["Location"][len("/whep/"):]
    first_port = answer_port(first.text)
    assert not port_is_free(first_port)
    assert requests.delete(relay.url(first.headers["Location"]), timeout=10).status_code == 200
    # Its socket is closed and its forwarder ends without any frame arriving.
    wait_until(lambda: port_is_free(first_port), message="the deleted session's UDP port to be free")
    relay.wait_for_log(rf"DEBUG velmora_whep: WHEP: media forwarder for session {first_id} exited")

    third = post_offer(relay, offer_for(free_port("udp")))
    assert third.status_code == 201
    assert len(sessions(relay).json()) == 2


def test_non_utf8_offer_is_refused(whep_relay):
    response = requests.post(whep_relay.url("/whep"), data=b"c=IN IP4 \xff\xfe\r\n", timeout=10)
    assert response.status_code == 400
    assert sessions(whep_relay).text == "[]"


def test_trailing_slash_and_an_address_cut_by_nul_create_nothing(whep_relay):
    relay = whep_relay
    viewer_port = free_port("udp")
    refused = requests.post(relay.url("/whep/"), data=offer_for(viewer_port), timeout=10)
    assert refused.status_code == 404
    assert sessions(relay).text == "[]"

    # The whole rest of the line is the address: text after a NUL is not cut off.
    for address in ("127.0.0.1\0.evil.example", "[::1\0junk]"):
        created = post_offer(relay, offer_for(viewer_port, address))
        assert created.status_code == 201
        assert [entry["viewer_addr"] for entry in sessions(relay).json()] == [None]
        assert requests.delete(relay.url(created.headers["Location"]), timeout=10).status_code == 200


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_offer_and_delete_cycles_leave_no_memory_behind(relay_factory):
    """Every offer subscribes a receiver to the media channel, which never sends; after 1,000 cycles to warm
    up, 20,000 more offer/delete cycles on one keep-alive connection leave RSS within 1 MB."""
    # ASan's quarantine holds freed memory back on purpose; without it RSS shows what the relay keeps.
    relay = relay_factory(env={"VELMORA_LOG": None,
                               "ASAN_OPTIONS": "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})
    offer = offer_for(free_port("udp"))
    connection = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=30)

    def cycles(count):
        for _ in range(count):
            connection.request("POST", "/whep", body=offer, headers={"Content-Type": "application/sdp"})
            created = connection.getresponse()
            created.read()
            assert created.status == 201
            connection.request("DELETE", created.getheader("Location"))
            closed = connection.getresponse()
            closed.read()
            assert closed.status == 200

    cycles(1_000)
    before = rss_kib(relay.proc.pid)
    cycles(20_000)
    after = rss_kib(relay.proc.pid)
    connection.close()
    print(f"relay RSS {before} KiB after the warm-up, {after} KiB after 20,000 more cycles")
    assert after - before <= 1024


def make_media(folder, seconds, fps):
    video = os.path.join(folder, "video.h264")
    audio = os.path.join(folder, "audio.aac")
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc=size=320x240:rate={fps}:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", str(fps), "-bf", "0",
                    "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", video], check=True, timeout=120)
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"sine=frequency=440:sample_rate=44100:duration={seconds}", "-ac", "2", "-c:a", "aac",
                    "-b:a", "96k", "-f", "adts", audio], check=True, timeout=120)
    return video, audio


def frame_hashes(framemd5_text):
    return [line.split(",")[-1].strip() for line in framemd5_text.splitlines() if line and not line.startswith("#")]


def port_in_use(port):
    return not port_is_free(port)


RECEIVER_SDP = """v=0
o=- 0 0 IN IP4 127.0.0.1
s=WHEP viewer
c=IN IP4 127.0.0.1
t=0 0
m=video {port} RTP/AVP 96 97
a=rtpmap:96 H264/90000
a=fmtp:96 packetization-mode=1
a=rtpmap:97 mpeg4-generic/44100/2
a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3
"""


def test_ffmpeg_decodes_the_packetized_stream(tmp_path, peers):
    """H.264 NAL units and AAC access units published to one session reach a real RTP receiver whole."""
    fps, seconds = 25, 2
    video, audio = make_media(str(tmp_path), seconds, fps)
    expected = subprocess.run([FFMPEG, "-hide_banner", "-v", "error", "-threads", "1", "-i", video,
                               "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                              capture_output=True, text=True, check=True, timeout=60).stdout
    assert len(frame_hashes(expected)) == fps * seconds

    port = free_port("udp")
    sdp = tmp_path / "viewer.sdp"
    sdp.write_text(RECEIVER_SDP.format(port=port))
    out = tmp_path / "decoded.framemd5"
    # One decoding thread: a frame-threaded decoder keeps frames back that 'q' would never flush.
    receiver = peers.start([FFMPEG, "-hide_banner", "-v", "error", "-threads", "1",
                            "-protocol_whitelist", "file,udp,rtp", "-i", str(sdp), "-map", "0:v",
                            "-fps_mode", "passthrough", "-f", "framemd5", str(out)],
                           stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_until(lambda: port_in_use(port), message="ffmpeg to listen on its RTP port")

    publisher = subprocess.run([os.path.join(TOOLS_DIR, "whep_test_publisher"), "--viewer-port", str(port),
                                "--video", video, "--audio", audio, "--fps", str(fps)],
                               capture_output=True, text=True, timeout=120)
    assert publisher.returncode == 0, publisher.stderr
    published = dict(kv.split("=") for kv in publisher.stdout.splitlines()[-1].split()[1:])
    assert int(published["video"]) == fps * seconds
    assert int(published["audio"]) > 0

    wait_until(lambda: out.exists() and len(frame_hashes(out.read_text())) == fps * seconds, timeout=30,
               message="every frame decoded")
    _, errors = receiver.communicate(input=b"q", timeout=30)
    assert receiver.returncode == 0
    # ffmpeg may report the silence after the stream ended as a read time-out before it sees the 'q'.
    problems = [line for line in errors.decode().splitlines() if not line.endswith(": Connection timed out")]
    assert problems == []
    assert frame_hashes(out.read_text()) == frame_hashes(expected)
