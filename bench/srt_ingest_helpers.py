"""Helpers of bench/srt_ingest_bench.sh: free ports, idle SRTLA groups kept alive, garbage datagrams, a "/health"
poller and the final report. Run as: python3 srt_ingest_helpers.py <command> [args...]."""
import json
import os
import socket
import sys
import time
import http.client

REG1, REG2, REG3, KEEPALIVE = 0x9200, 0x9201, 0x9202, 0x9000
ID_SIZE = 256


def ports(count):
    socks = []
    for _ in range(int(count)):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in socks))


def register_groups(srtla_port, count):
    """Registers `count` groups of two links each, then keeps them without media but alive, as bonding senders
    waiting for their encoder do: a keepalive on every link once a second. Each group from a loopback address
    of its own, as one sender each, since the relay caps the groups per requesting address. Runs until it is
    killed."""
    srtla = ("127.0.0.1", int(srtla_port))
    kept = []
    for n in range(int(count)):
        links = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((f"127.0.{2 + n // 250}.{n % 250 + 1}", 0))
            s.settimeout(2)
            links.append(s)
        half = n.to_bytes(4, "big") + os.urandom(124)
        group = None
        for _ in range(5):
            links[0].sendto(REG1.to_bytes(2, "big") + half + bytes(128), srtla)
            try:
                reply = links[0].recv(2048)
            except socket.timeout:
                continue
            if len(reply) == 2 + ID_SIZE and int.from_bytes(reply[:2], "big") == REG2:
                group = reply[2:]
                break
        if group is None:
            sys.exit(f"group {n}: no REG2")
        for link in links:
            for _ in range(5):
                link.sendto(REG2.to_bytes(2, "big") + group, srtla)
                try:
                    reply = link.recv(2048)
                except socket.timeout:
                    continue
                if reply == REG3.to_bytes(2, "big"):
                    break
            else:
                sys.exit(f"group {n}: no REG3")
        kept.extend(links)
    print(f"registered {count} idle groups", flush=True)
    for link in kept:
        link.setblocking(False)
    while True:
        for link in kept:
            try:
                link.sendto(KEEPALIVE.to_bytes(2, "big"), srtla)
            except BlockingIOError:
                pass
        time.sleep(1)
        for link in kept:  # the echoes, so that no socket buffer fills and drops
            try:
                while True:
                    link.recv(2048)
            except BlockingIOError:
                pass


def garbage(port, count):
    """Sends `count` datagrams of random bytes, 16 to 1400 long, at the SRT port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to = ("127.0.0.1", int(port))
    pool = os.urandom(1 << 16)
    sent = 0
    while sent < int(count):
        size = 16 + (sent * 7919) % 1385
        start = (sent * 104729) % (len(pool) - size)
        try:
            s.sendto(pool[start:start + size], to)
            sent += 1
        except BlockingIOError:
            time.sleep(0.001)
        if sent % 2000 == 0:
            time.sleep(0.005)  # about 200,000 in some seconds, not all in the first one
    print(f"sent {sent} garbage datagrams")


def health_poll(port, out_path, stop_path):
    """GETs "/health" every 20 ms on a fresh connection until `stop_path` exists; writes the latencies."""
    latencies = []
    failures = 0
    while not os.path.exists(stop_path):
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
            c.request("GET", "/health")
            r = c.getresponse()
            r.read()
            c.close()
            if r.status != 200:
                failures += 1
        except OSError:
            failures += 1
        latencies.append(time.monotonic() - start)
        time.sleep(0.02)
    with open(out_path, "w") as f:
        json.dump({"latencies": latencies, "failures": failures}, f)


def report(path):
    """Prints the figures from the key=value lines the shell collected, against the targets."""
    values = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        values.setdefault(key, []).append(value)

    def total(key):
        return sum(float(v or 0) for v in values.get(key, []))

    def per_gb(case):
        n = total(f"{case}.bytes")
        return total(f"{case}.cpu") / (n / 1e9) if n else float("inf")

    ok = True

    def check(label, good):
        nonlocal ok
        ok = ok and good
        return f"{label}: {'met' if good else 'MISSED'}"

    rounds = len(values.get("slt.cpu", []))
    print(f"--- {rounds} round(s), load average at start {values.get('load', ['?'])[0]}")
    if rounds:  # none when only the stress case ran
        rows = [("srt-live-transmit", "slt"), ("relay SRT", "srt"), ("relay SRTLA", "srtla"),
                ("relay SRTLA, 200 idle groups", "srtla200")]
        for label, case in rows:
            print(f"{label:30} {int(total(case + '.bytes')):>12} bytes {total(case + '.cpu'):8.2f} CPU s "
                  f"{per_gb(case):8.2f} CPU s/GB")
        slt = per_gb("slt")
        srt_ratio, srtla_ratio = per_gb("srt") / slt, per_gb("srtla") / slt
        idle_ratio = per_gb("srtla200") / per_gb("srtla")
        print(check(f"SRT ingest / srt-live-transmit {srt_ratio:.2f} (target <= 1.0)", srt_ratio <= 1.0))
        print(check(f"SRTLA ingest / srt-live-transmit {srtla_ratio:.2f} (target <= 1.6)", srtla_ratio <= 1.6))
        print(check(f"SRTLA with 200 idle groups / without {idle_ratio:.2f} (target <= 1.10)", idle_ratio <= 1.10))

        for label, case in rows[1:]:
            cases = zip(values.get(f"{case}.sent", []), values.get(f"{case}.bytes", []), values.get(f"{case}.stdin", []))
            for i, (sent, got, stdin) in enumerate(cases):
                lost = int(sent or 0) - int(stdin or 0)
                print(check(f"{label} round {i + 1}: {sent} sent, {got} received, {stdin} at ffmpeg's stdin, "
                            f"{lost} lost", lost == 0 and int(got or 0) == int(stdin or 0)))
        for sent, got in zip(values.get("slt.sent", []), values.get("slt.bytes", [])):
            print(f"srt-live-transmit: {sent} sent, {got} written to its pipe, {int(sent or 0) - int(got or 0)} lost")

        idle = total("idle.cpu") / max(total("idle.seconds"), 1e-9) * 100
        slt_idle = total("idle.slt_cpu") / max(total("idle.seconds"), 1e-9) * 100
        print(check(f"relay idle CPU {idle:.2f} % of one core over {total('idle.seconds'):.0f} s (target < 0.5 %; "
                    f"srt-live-transmit listening alone meanwhile: {slt_idle:.2f} %)", idle < 0.5))

    for key in sorted(k for k in values if k.endswith(".rcvbuf_errors")):
        print(f"UDP receive buffer errors (whole machine) during {key.split('.')[0]}: {', '.join(values[key])}")
    if "stress.stdin" in values:
        stress_expected = int(values["stress.sent"][0] or 0)
        stdin = int(values["stress.stdin"][0] or 0)
        lost = stress_expected - stdin
        print(check(f"stress, good stream: {stress_expected} sent, {stdin} at ffmpeg's stdin, {lost} lost",
                    lost == 0))
        health = json.load(open(values["stress.health"][0]))
        lat = sorted(health["latencies"])
        worst = lat[-1] * 1000 if lat else float("inf")
        median = lat[len(lat) // 2] * 1000 if lat else float("inf")
        print(check(f"stress, /health: {len(lat)} requests, {health['failures']} failed, median {median:.1f} ms, "
                    f"worst {worst:.1f} ms (target <= 100 ms)", worst <= 100 and health["failures"] == 0))
        print(f"stress, relay CPU {float(values['stress.cpu'][0]):.2f} s on 2 cores; "
              f"{values.get('stress.sessions', ['?'])[0]} sessions ended")
    if "flood_none.cpu" in values:
        print("Registration floods beside one SRTLA stream (relay RSS in MiB before / at the end / 5 s after):")
        base_cpu = total("flood_none.cpu")
        for label, case in [("no flood", "none"), ("REG1 at 20,000/s", "20000"), ("REG1 at full speed", "max"),
                            ("REG2 at 5,000/s", "reg2_5000"), ("REG2 at full speed", "reg2_max")]:
            key = f"flood_{case}"
            if f"{key}.cpu" not in values:
                continue
            lost = int(total(f"{key}.sent")) - int(total(f"{key}.stdin"))
            rss = [total(f"{key}.rss_{at}") / 1024 for at in ("before", "end", "after")]
            flood = dict(kv.split("=") for kv in values.get(f"{key}.flood", [""])[0].split() if "=" in kv)
            answered = int(flood.get("answered", 0))
            seconds = float(flood.get("seconds", 0) or 0)
            cpu = total(f"{key}.cpu")
            line = (f"  {label:20} {lost:>9} bytes lost, CPU {cpu:6.2f} s, RSS {rss[0]:6.1f} / {rss[1]:6.1f} / "
                    f"{rss[2]:6.1f}")
            if seconds:
                kind = "REG2" if case.startswith("reg2") else "REG1"
                per_one = (cpu - base_cpu) / answered * 1e6 if answered else float("inf")
                line += (f", {int(flood.get('sent', 0)) / seconds:9.0f} {kind}/s sent, {answered / seconds:9.0f} "
                         f"answered/s, {per_one:5.2f} us CPU per {kind}")
                if "links" in flood:
                    line += f", {flood['links']} links held"
            growth = max(rss[1], rss[2]) - rss[0]
            at_full_speed = case.endswith("max")
            target = lost == 0 if not at_full_speed else True
            print(check(line + f" (targets: RSS growth {growth:.1f} <= 5 MiB" + (", 0 lost)" if not at_full_speed else ")"),
                        target and growth <= 5))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    commands = {"ports": ports, "register-groups": register_groups, "garbage": garbage,
                "health-poll": health_poll, "report": report}
    commands[sys.argv[1]](*sys.argv[2:])
