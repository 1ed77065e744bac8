#!/usr/bin/env bash
# SRT ingest, whole process: a sustained SRT stream (about 25 Mbit/s for 30 s by default) pushed once through
# the relay and once through srt-live-transmit, each writing into a pipe. Prints the CPU seconds per gigabyte
# received of the relay process alone (its ffmpeg child not counted) beside srt-live-transmit's, against the
# target relay <= 1.5 x srt-live-transmit, and checks that every byte the relay received reached its
# ffmpeg's standard input. For that count the relay runs a stand-in for ffmpeg that counts its input.
#
# Environment: BUILD_DIR (default build), RELAY_BIN, SECONDS_TO_SEND (default 30), BITRATE (default 25M).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
relay_bin="${RELAY_BIN:-${build}/velmora-relay}"
send_seconds="${SECONDS_TO_SEND:-30}"
bitrate="${BITRATE:-25M}"
target_ratio="1.5"

for tool in ffmpeg srt-live-transmit python3; do
  command -v "$tool" > /dev/null || { echo "srt_ingest_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$relay_bin" ] || { echo "srt_ingest_bench: no relay binary at $relay_bin (make build)" >&2; exit 2; }

work="$(mktemp -d /tmp/velmora-srt-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_udp_ports() {
  python3 - "$1" << 'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# CPU seconds (user + system) of one process, its children excluded.
cpu_seconds() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"
}

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# High-entropy video so the encoder runs at its bitrate cap; made once and looped with -re while sending.
echo "preparing a ${bitrate}bit/s source..."
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=60:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 10 \
  -c:v mpeg2video -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" -bufsize 4M -g 30 \
  -c:a mp2 -b:a 192k -f mpegts "$work/source.ts"

send() {  # send <port>; a paced caller, like an encoder
  ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$work/source.ts" -t "$send_seconds" -c copy \
    -f mpegts "srt://127.0.0.1:$1?mode=caller&latency=200000&pkt_size=1316"
}

# --- the relay, with a stand-in for ffmpeg that counts what reaches its standard input
cat > "$work/count-ffmpeg" << EOF
#!/bin/sh
# The RTMP bridge starts this too; only an SRT session (reading pipe:0) is counted.
case " \$* " in *" pipe:0 "*) ;; *) exec sleep 3600 ;; esac
exec wc -c > "$work/stdin-bytes"
EOF
chmod +x "$work/count-ffmpeg"

read -r http_port srt_port srtla_port rtmp_port obs_port slt_port <<< "$(free_udp_ports 6)"
env -i PATH="/usr/bin:/bin" HOME="$work" TMPDIR="$work" VELMORA_LOG=info NO_COLOR=1 \
  PORT="$http_port" UDP_INGEST_PORT="$srt_port" SRTLA_INGEST_PORT="$srtla_port" RTMP_INGEST_PORT="$rtmp_port" \
  OBS_MEDIA_PORT="$obs_port" VELMORA_HLS_DIR="$work/live" FFMPEG_BIN="$work/count-ffmpeg" \
  "$relay_bin" > "$work/relay.log" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
wait_for 30 grep -q "SRT ingest: listening on" "$work/relay.log" || { echo "relay did not start" >&2; cat "$work/relay.log" >&2; exit 1; }

echo "sending ${send_seconds}s through the relay..."
relay_cpu_before="$(cpu_seconds "$relay_pid")"
send "$srt_port"
wait_for 60 grep -q "bytes received)" "$work/relay.log" || { echo "relay session did not end" >&2; exit 1; }
relay_cpu_after="$(cpu_seconds "$relay_pid")"
relay_bytes="$(sed -n 's/.*SRT ingest: session .* ended for .* (\([0-9]*\) bytes received)$/\1/p' "$work/relay.log" | head -1)"
wait_for 30 test -s "$work/stdin-bytes" || { echo "the stand-in wrote no count" >&2; exit 1; }
stdin_bytes="$(tr -d ' \n' < "$work/stdin-bytes")"

# --- srt-live-transmit, listening and writing into a pipe
mkfifo "$work/slt-out"
wc -c < "$work/slt-out" > "$work/slt-bytes" &
pids+=($!)
# Auto-reconnect (its default) keeps it listening after the caller leaves, so its CPU can be read afterwards.
srt-live-transmit -q "srt://:$slt_port?mode=listener&latency=200" file://con > "$work/slt-out" &
slt_pid=$!
pids+=("$slt_pid")
sleep 0.5  # srt-live-transmit has no ready line in quiet mode

echo "sending ${send_seconds}s through srt-live-transmit..."
slt_cpu_before="$(cpu_seconds "$slt_pid")"
send "$slt_port"
sleep 1  # the last packets still in its latency window
slt_cpu_after="$(cpu_seconds "$slt_pid")"
kill "$slt_pid"
wait_for 30 test -s "$work/slt-bytes" || true
slt_bytes="$(tr -d ' \n' < "$work/slt-bytes" 2> /dev/null || echo 0)"

python3 - "$relay_cpu_before" "$relay_cpu_after" "$relay_bytes" "$stdin_bytes" "$slt_cpu_before" "$slt_cpu_after" \
  "$slt_bytes" "$target_ratio" << 'EOF'
import sys
rb, ra, rbytes, stdin_bytes, sb, sa, sbytes, target = sys.argv[1:]
relay_cpu, slt_cpu = float(ra) - float(rb), float(sa) - float(sb)
rbytes, stdin_bytes, sbytes, target = int(rbytes or 0), int(stdin_bytes or 0), int(sbytes or 0), float(target)
def per_gb(cpu, n):
    return cpu / (n / 1e9) if n else float("inf")
relay, slt = per_gb(relay_cpu, rbytes), per_gb(slt_cpu, sbytes)
ratio = relay / slt if slt > 0 else float("inf")
print(f"relay:             {rbytes:>12} bytes  {relay_cpu:7.2f} CPU s  {relay:7.2f} CPU s/GB")
print(f"srt-live-transmit: {sbytes:>12} bytes  {slt_cpu:7.2f} CPU s  {slt:7.2f} CPU s/GB")
ok_ratio = ratio <= target
print(f"ratio relay/srt-live-transmit: {ratio:.2f} (target <= {target}): {'met' if ok_ratio else 'MISSED'}")
lost = rbytes - stdin_bytes
ok_loss = rbytes > 0 and lost == 0
print(f"SRT socket -> ffmpeg stdin: {rbytes} received, {stdin_bytes} written, {lost} lost: {'ok' if ok_loss else 'FAILED'}")
sys.exit(0 if ok_ratio and ok_loss else 1)
EOF
