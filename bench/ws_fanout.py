#!/usr/bin/python3
"""WebSocket fan-out: many clients on the event streams of many Active SRT sessions.

Every client should receive its own session's "session.stats" once a second. Reports the relay's CPU and RSS
and the share of events delivered within 100 ms. Events carry no send time, so delay is measured against the
health monitor's tick: the first delivery of a tick (over all clients), and the drift-free 1 s tick schedule
fitted to the least-delayed tick.

Environment: VELMORA_BIN ($BUILD_DIR/velmora-relay; BUILD_DIR defaults to build), BENCH_SESSIONS (50),
BENCH_CLIENTS (500), BENCH_SECONDS (20), BENCH_PUSH_BATCH (callers started at a time, 5),
BENCH_CLIENT_PROCESSES (client processes, up to 8), BENCH_RELAY_LOG (the relay's VELMORA_LOG; errors only).
"""
import asyncio
import http.client
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
RELAY_BIN = os.environ.get("VELMORA_BIN", os.path.join(BUILD_DIR, "velmora-relay"))
SESSIONS = int(os.environ.get("BENCH_SESSIONS", "50"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "500"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "20"))
WARMUP = 3.0
BATCH = int(os.environ.get("BENCH_PUSH_BATCH", "5"))
WORKERS = int(os.environ.get("BENCH_CLIENT_PROCESSES", str(min(8, os.cpu_count() or 2))))
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, body=b"" if method == "POST" else None)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    if response.status != 200:
        raise RuntimeError(f"{method} {path} answered {response.status}: {body[:200]!r}")
    return json.loads(body)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_mib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def children_cpu(pid):
    total = 0.0
    for child in children(pid):
        try:
            total += cpu_seconds(child)
        except OSError:
            pass
    return total


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if predicate():
                return
        except (OSError, RuntimeError, http.client.HTTPException):
            pass
        time.sleep(0.5)
    raise RuntimeError(f"timed out waiting for {what}")


def make_stream(path):
    """A small real MPEG-TS stream (H.264 + AAC, about 150 kbit/s), looped by each pusher."""
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", "-g", "10", "-b:v", "100k", "-c:a", "aac", "-b:a", "32k",
                    "-f", "mpegts", path], check=True, timeout=120)


async def client_worker(port, assignments, ready, stop):
    """One process's share of the clients: connects them, records (arrival, text) per client until told to stop."""
    frames = {index: [] for index, _ in assignments}
    opened = asyncio.Semaphore(32)
    sockets = []

    async def client(index, sid):
        async with opened:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/sessions/{sid}/events", ping_interval=None,
                                          open_timeout=60, close_timeout=2, max_queue=None)
        sockets.append(ws)
        try:
            async for message in ws:
                frames[index].append((time.monotonic(), message))
        except websockets.ConnectionClosed:
            pass

    tasks = [asyncio.create_task(client(index, sid)) for index, sid in assignments]
    while len(sockets) < len(assignments):
        failed = [t for t in tasks if t.done() and t.exception()]
        if failed:
            raise failed[0].exception()
        await asyncio.sleep(0.05)
    ready.put(len(sockets))
    await asyncio.get_running_loop().run_in_executor(None, stop.wait)
    for ws in sockets:
        await ws.close()
    await asyncio.gather(*tasks, return_exceptions=True)
    return frames


def run_worker(port, assignments, ready, stop, results):
    try:
        results.put(asyncio.run(client_worker(port, assignments, ready, stop)))
    except Exception as error:  # reported by the parent
        ready.put(error)
        results.put({})


def run_clients(port, ids, start_measure, stop_measure):
    """Spreads the clients over a few processes, so that one Python loop does not queue the deliveries of a
    tick behind each other; arrival times come from the one system-wide monotonic clock."""
    workers = max(1, min(WORKERS, CLIENTS))
    ready, stop, results = multiprocessing.Queue(), multiprocessing.Event(), multiprocessing.Queue()
    shares = [[(i, ids[i % len(ids)]) for i in range(CLIENTS) if i % workers == w] for w in range(workers)]
    procs = [multiprocessing.Process(target=run_worker, args=(port, share, ready, stop, results), daemon=True)
             for share in shares]
    for proc in procs:
        proc.start()
    try:
        for _ in procs:
            answer = ready.get(timeout=180)
            if isinstance(answer, Exception):
                raise RuntimeError(f"a client worker failed: {answer}")
        time.sleep(WARMUP)
        window = start_measure()
        time.sleep(SECONDS)
        stop_measure()
        stop.set()
        per_client = [[] for _ in range(CLIENTS)]
        for _ in procs:
            for index, frames in results.get(timeout=120).items():
                per_client[index] = frames
        return per_client, window
    finally:
        stop.set()
        for proc in procs:
            proc.join(timeout=10)
            if proc.is_alive():
                proc.kill()


def analyse(per_client, ids, window_start, window_end):
    deliveries = []  # (arrival, text, client)
    foreign = 0
    for index, frames in enumerate(per_client):
        sid = ids[index % len(ids)]
        for arrival, text in frames:
            event = json.loads(text)
            if event["data"]["session_id"] != sid:
                foreign += 1
            if event["event"] == "session.stats" and window_start <= arrival <= window_end:
                deliveries.append((arrival, text, index))
    # One text is one session's event of one tick.
    first = {}
    for arrival, text, _ in deliveries:
        first[text] = min(first.get(text, arrival), arrival)
    clusters = []  # [start, base]
    tick_of = {}
    for text, t in sorted(first.items(), key=lambda item: item[1]):
        if not clusters or t > clusters[-1][0] + 0.5:
            clusters.append([t, t])
        clusters[-1][1] = min(clusters[-1][1], t)
        tick_of[text] = len(clusters) - 1
    bases = [base for _, base in clusters]
    schedule = []
    if bases:
        numbers = [round(b - bases[0]) for b in bases]
        offset = min(b - bases[0] - k for b, k in zip(bases, numbers))
        schedule = [bases[0] + k + offset for k in numbers]
    spread = [arrival - bases[tick_of[text]] for arrival, text, _ in deliveries]
    late = [arrival - schedule[tick_of[text]] for arrival, text, _ in deliveries]
    counts = [0] * len(per_client)
    for _, _, index in deliveries:
        counts[index] += 1
    return {"deliveries": len(deliveries), "ticks": len(clusters), "foreign": foreign,
            "min_per_client": min(counts) if counts else 0, "max_per_client": max(counts) if counts else 0,
            "spread": sorted(spread), "late": sorted(late)}


def share_within(values, limit):
    return 100.0 * sum(1 for v in values if v <= limit) / len(values) if values else 0.0


def percentile(values, p):
    return values[min(len(values) - 1, int(p / 100 * len(values)))] * 1000 if values else float("nan")


def main():
    raise_fd_limit()
    work = tempfile.mkdtemp(prefix="velmora-bench-ws-")
    procs = []
    try:
        stream = os.path.join(work, "loop.ts")
        make_stream(stream)
        port, srt_port = free_port(), free_port(socket.SOCK_DGRAM)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "PORT": str(port),
               "UDP_INGEST_PORT": str(srt_port), "SRTLA_INGEST_PORT": str(free_port(socket.SOCK_DGRAM)),
               "RTMP_INGEST_PORT": str(free_port()), "OBS_MEDIA_PORT": str(free_port(socket.SOCK_DGRAM)),
               "VELMORA_HLS_DIR": os.path.join(work, "hls"), "VELMORA_RELAY_MUTATION_LIMIT": "100000",
               # every pusher calls from 127.0.0.1
               "VELMORA_MAX_SRT_SESSIONS_PER_ADDRESS": str(SESSIONS),
               "VELMORA_LOG": os.environ.get("BENCH_RELAY_LOG", ""), "NO_COLOR": "1"}
        log = open(os.path.join(work, "relay.log"), "wb")
        relay = subprocess.Popen([RELAY_BIN], env=env, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, preexec_fn=raise_fd_limit, start_new_session=True)
        procs.append(relay)
        wait_for(lambda: request(port, "GET", "/health"), 30, "the relay")

        ids = [request(port, "POST", "/sessions")["session_id"] for _ in range(SESSIONS)]
        pushers = {}
        restarts = 0

        def push(sid):
            url = f"srt://127.0.0.1:{srt_port}?mode=caller&latency=200000&pkt_size=1316&streamid={sid}"
            proc = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                     "-stream_loop", "-1", "-i", stream, "-c", "copy", "-f", "mpegts", url],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            procs.append(proc)
            pushers[sid] = proc

        def all_active(batch):
            nonlocal restarts
            # A caller that gave up while its session is still Pending pushes again under the same id; a
            # session that ended before it went Active is replaced by a new one.
            states = {s["session_id"]: s["state"] for s in request(port, "GET", "/sessions")}
            last_states.clear()
            last_states.update(states)
            for i, sid in enumerate(batch):
                if states.get(sid) in ("Stopped", "Failed"):
                    pushers[sid].kill()
                    fresh = request(port, "POST", "/sessions")["session_id"]
                    ids[ids.index(sid)] = batch[i] = fresh
                    restarts += 1
                    push(fresh)
                elif pushers[sid].poll() is not None and states.get(sid) == "Pending":
                    restarts += 1
                    push(sid)
            return all(states.get(sid) == "Active" for sid in batch)

        # A few callers at a time: the fan-out is measured here, not the ingest's handshake rate.
        last_states = {}
        try:
            for first in range(0, SESSIONS, BATCH):
                batch = ids[first:first + BATCH]
                for sid in batch:
                    push(sid)
                wait_for(lambda: all_active(batch), 120, f"sessions {first}..{first + len(batch) - 1} Active")
            wait_for(lambda: request(port, "GET", "/stats")["active_sessions"] == SESSIONS, 30,
                     f"{SESSIONS} Active sessions")
        except RuntimeError:
            counts = {}
            for state in last_states.values():
                counts[state] = counts.get(state, 0) + 1
            print(f"ws_fanout: sessions by state: {counts}; pusher restarts: {restarts}", file=sys.stderr)
            raise
        if restarts:
            print(f"  ({restarts} pusher restarts before every session was Active)")

        marks = {}

        def start_measure():
            marks["t0"], marks["cpu0"] = time.monotonic(), cpu_seconds(relay.pid)
            marks["kids0"] = children_cpu(relay.pid)
            return marks["t0"]

        def stop_measure():
            marks["t1"], marks["cpu1"] = time.monotonic(), cpu_seconds(relay.pid)
            marks["kids1"] = children_cpu(relay.pid)
            marks["rss"], marks["hwm"] = rss_mib(relay.pid), rss_mib(relay.pid, "VmHWM")

        per_client, _ = run_clients(port, ids, start_measure, stop_measure)
        still_active = request(port, "GET", "/stats")["active_sessions"]
        result = analyse(per_client, ids, marks["t0"], marks["t1"])
        elapsed = marks["t1"] - marks["t0"]
        expected = CLIENTS * elapsed

        print(f"WebSocket fan-out: {CLIENTS} clients on {SESSIONS} Active SRT sessions, {elapsed:.1f} s window, "
              f"{os.cpu_count()} CPUs")
        print(f"  relay CPU            {100 * (marks['cpu1'] - marks['cpu0']) / elapsed:.1f}% of one core "
              f"(its {len(children(relay.pid))} ffmpeg children: "
              f"{100 * (marks['kids1'] - marks['kids0']) / elapsed:.1f}%)")
        print(f"  relay RSS            {marks['rss']:.1f} MiB (peak {marks['hwm']:.1f} MiB)")
        print(f"  stats delivered      {result['deliveries']} of about {expected:.0f} "
              f"({result['ticks']} ticks; per client {result['min_per_client']}..{result['max_per_client']}; "
              f"events of another session: {result['foreign']}); Active at the end: {still_active}")
        print(f"  within 100 ms of the tick's first delivery: {share_within(result['spread'], 0.1):.2f}% "
              f"(p50 {percentile(result['spread'], 50):.1f} ms, p99 {percentile(result['spread'], 99):.1f} ms)")
        print(f"  within 100 ms of the fitted 1 s tick schedule: {share_within(result['late'], 0.1):.2f}% "
              f"(p50 {percentile(result['late'], 50):.1f} ms, p99 {percentile(result['late'], 99):.1f} ms)")
        every_second = result["min_per_client"] >= int(elapsed) - 1 and result["foreign"] == 0
        print(f"  every client got its own session's stats each second: {'yes' if every_second else 'NO'}")
        return 0
    except Exception:
        kept = os.path.join(tempfile.gettempdir(), "velmora-bench-ws-relay.log")
        shutil.copyfile(os.path.join(work, "relay.log"), kept)
        print(f"ws_fanout: relay log kept in {kept}", file=sys.stderr)
        raise
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for proc in procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
