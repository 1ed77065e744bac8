"""Where the viewer hold's two feeders' clocks part: runs the fallback and the live feeder's ffmpeg commands
(the arguments the relay builds, written out here) side by side, the live one against a live HLS source
made on the spot, receives both UDP streams itself and prints, per feeder and elementary stream, each PES
timestamp minus the wall time its datagram arrived (median, range, and the median of every 5 s).

Both feeders carry the same mux delay, so the difference of the two video medians is the timestamp step
the destination sees at a cut going live (negative: backward) and, with the sign turned, going back to the
fallback. Audio PES packets hold one AAC frame each, as the relay's feeders mux them.

Environment: TAP_SIZE ("1280 720 30 2500": width height fps kbit/s), TAP_SECS (30), TAP_EXPR (the
timestamp expression of both feeders), TAP_GRAPH (a whole live filter graph instead of the relay's),
TAP_NORE (set: no "-re" on the live input), TAP_INPUT_ARGS (more input options of the live feeder), TAP_WORK (/tmp/velmora-clock-tap). Needs ffmpeg and python3.
"""
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time

WIDTH, HEIGHT, FPS, KBPS = (int(x) for x in os.environ.get("TAP_SIZE", "1280 720 30 2500").split())
SECONDS = float(os.environ.get("TAP_SECS", "30"))
EXPR = os.environ.get("TAP_EXPR", "PTS-STARTPTS+RTCSTART/(TB*1000000)")
WORK = os.environ.get("TAP_WORK", "/tmp/velmora-clock-tap")
COLOR = "0x101820"
WRAP = 2 ** 33 / 90000


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def receiver():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", 0))
    return s


def encoder_args():
    return ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
            "-b:v", f"{KBPS}k", "-maxrate", f"{KBPS * 6 // 5}k", "-bufsize", f"{KBPS * 2}k", "-g", str(FPS),
            "-keyint_min", str(FPS), "-sc_threshold", "0", "-x264-params", "repeat-headers=1", "-c:a", "aac",
            "-ar", "48000", "-ac", "2", "-b:a", "128k"]


def ts_tail(sock):
    """The relay's feeder muxer arguments, but to this script's UDP socket in place of the relay's pipe."""
    return ["-pes_payload_size", "0", "-max_delay", "50000", "-flush_packets", "1", "-mpegts_flags", "+resend_headers+initial_discontinuity", "-pat_period", "0.1", "-f", "mpegts",
            f"udp://127.0.0.1:{sock.getsockname()[1]}?pkt_size=1316"]


def live_graph():
    return os.environ.get("TAP_GRAPH") or (
        f"[0:v]scale={WIDTH}:{HEIGHT}:force_original_aspect_ratio=decrease,pad={WIDTH}:{HEIGHT}:(ow-iw)/2:"
        f"(oh-ih)/2:color={COLOR},fps={FPS},format=yuv420p,setpts={EXPR}[v];[0:a]aresample=48000:async=1,"
        f"aformat=sample_rates=48000:channel_layouts=stereo,asetpts={EXPR}[a]")


def pes_timestamps(datagram):
    """(stream kind, PTS in seconds) of every PES start in the datagram."""
    for i in range(0, len(datagram) - 187, 188):
        packet = datagram[i:i + 188]
        if packet[0] != 0x47 or not packet[1] & 0x40:
            continue
        control = (packet[3] >> 4) & 3
        start = 4 + (1 + packet[4] if control & 2 else 0)
        payload = packet[start:]
        if not control & 1 or payload[:3] != b"\x00\x00\x01" or len(payload) < 14 or not payload[7] & 0x80:
            continue
        sid = payload[3]
        kind = "v" if sid & 0xF0 == 0xE0 else "a" if sid & 0xE0 == 0xC0 else None
        if kind:
            b = payload[9:14]
            yield kind, ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(f"{WORK}/hls")
    procs = []

    def spawn(argv, stderr=subprocess.DEVNULL):
        procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr))

    try:
        # The relay's HLS: 1 s segments, a list of 8, written as a live encoder pushes.
        spawn(["ffmpeg", "-hide_banner", "-re", "-f", "lavfi", "-i", f"testsrc2=s={WIDTH}x{HEIGHT}:r={FPS}",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset",
               "ultrafast", "-tune", "zerolatency", "-g", str(FPS), "-b:v", f"{KBPS}k", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "8", "-hls_delete_threshold", "8",
               "-hls_flags", "delete_segments+omit_endlist", f"{WORK}/hls/index.m3u8"])
        http_port = free_tcp_port()
        procs.append(subprocess.Popen([sys.executable, "-m", "http.server", str(http_port), "--bind",
                                       "127.0.0.1", "--directory", f"{WORK}/hls"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        playlist = f"{WORK}/hls/index.m3u8"
        deadline = time.time() + 60
        while not (os.path.exists(playlist) and open(playlist).read().count("#EXTINF") >= 3):
            if time.time() > deadline:
                sys.exit("clock tap: no HLS source")
            time.sleep(0.2)
        socks = {"fallback": receiver(), "live": receiver()}
        spawn(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
               f"color=c={COLOR}:s={WIDTH}x{HEIGHT}:r={FPS}", "-re", "-f", "lavfi", "-i",
               "anullsrc=r=48000:cl=stereo", "-vf", f"setpts={EXPR}", "-af", f"asetpts={EXPR}", "-map", "0:v:0",
               "-map", "1:a:0"] + encoder_args() + ts_tail(socks["fallback"]))
        pace = os.environ.get("TAP_INPUT_ARGS", "").split() + ([] if os.environ.get("TAP_NORE") else ["-re"])
        spawn(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning"] + pace +
              ["-i", f"http://127.0.0.1:{http_port}/index.m3u8", "-filter_complex", live_graph(), "-map", "[v]",
               "-map", "[a]"] + encoder_args() + ts_tail(socks["live"]),
              stderr=open(f"{WORK}/live.err", "w"))
        offsets = {(name, kind): [] for name in socks for kind in "va"}
        end = time.time() + SECONDS
        while time.time() < end:
            ready, _, _ = select.select(list(socks.values()), [], [], 0.5)
            for name, sock in socks.items():
                if sock in ready:
                    data = sock.recv(65536)
                    now = time.time()
                    for kind, pts in pes_timestamps(data):
                        offsets[(name, kind)].append((now, pts / 90000 - now % WRAP))
    finally:
        for p in procs:
            p.kill()
            p.wait()
    for (name, kind), rows in offsets.items():
        if not rows:
            print(f"{name:8s} {kind}: nothing received")
            continue
        values = [o for _, o in rows]
        buckets = {}
        for t, o in rows:
            buckets.setdefault(int((t - rows[0][0]) // 5), []).append(o)
        print(f"{name:8s} {kind}: {len(rows)} PES, PTS - arrival median {statistics.median(values):+.3f} s, "
              f"range {min(values):+.3f}..{max(values):+.3f}, per 5 s: "
              + " ".join(f"{statistics.median(v):+.3f}" for _, v in sorted(buckets.items())))
    video = {name: statistics.median(o for _, o in offsets[(name, "v")]) for name in socks
             if offsets[(name, "v")]}
    if len(video) == 2:
        print(f"step at a cut going live (live - fallback video): {video['live'] - video['fallback']:+.3f} s")


if __name__ == "__main__":
    main()
