#!/usr/bin/env bash
# Media path cost, whole process. The same 20 Mbit/s H.264+AAC MPEG-TS (1316-byte messages, paced like an
# encoder) is pushed for 30 s, in one run, into:
#   srt-live-transmit   listener writing into a pipe (the reference);
#   relay SRT           the relay's SRT port;
#   relay SRTLA         the relay's SRTLA port through tests/tools/srtla_test_sender over 4 loopback links
#                       (it answers ACKs and keepalives as a bonding sender does);
#   relay SRTLA, 200    the same into a second relay that holds 200 registered idle groups, whose links send
#                       a keepalive once a second, as bonding senders waiting for their encoder do.
# It prints CPU seconds per GB of each process (the relay's ffmpeg child not counted), the ratios against
# srt-live-transmit and their targets, and the bytes that reached ffmpeg's standard input against the bytes
# sent. The relay runs a stand-in for ffmpeg that counts its standard input. Then a stress case: one good
# SRT stream while 50 callers connect and drop (10 at a time), 200,000 garbage datagrams hit the SRT port and
# 20 callers connect and send nothing, the relay pinned to 2 cores and the load to the others; the good
# stream must lose no byte and "/health" answer within 100 ms throughout. The relay's idle CPU is taken
# first, for IDLE_SECONDS (default 30) with no stream anywhere. Last the REG1 floods: the SRTLA stream into
# a fresh relay with no flood, beside REG1 at 20,000 a second, and beside REG1 as fast as one sender
# (tests/tools/srtla_reg1_flood, 64 source addresses) sends them, past what the receiver answers; for each,
# the bytes the stream lost, the relay's RSS before, at the end and 5 s after, the REG1 answered a second
# (REG2 back at the flood's sockets) and the relay's CPU per answered REG1 beyond the no-flood case. Then the
# same stream beside REG2 at 5,000 a second from 1,000 links the flood registered first, each for its own
# group, and beside such a flood at full speed: the bytes lost and the REG2 answered (REG3) a second.
#
# Environment: BUILD_DIR (default build), RELAY_BIN, SENDER_BIN, SECONDS_TO_SEND (default 30),
# BITRATE (default 20M), BENCH_ROUNDS (default 1; rounds interleave the cases), STRESS (default 1; 0 skips
# it), ONLY_STRESS (1 skips the other cases), FLOOD (default 1; 0 skips the REG1 floods), ONLY_FLOOD (1 runs
# only those), FLOOD_BIN, IDLE_SECONDS (default 30), PIN (default 1; 0 pins nothing), KEEP_WORK (set: keep
# the work folder).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
relay_bin="$(realpath "${RELAY_BIN:-${build}/velmora-relay}")"
sender_bin="$(realpath "${SENDER_BIN:-${build}/srtla_test_sender}")"
flood_bin="$(realpath "${FLOOD_BIN:-${build}/srtla_reg1_flood}")"
send_seconds="${SECONDS_TO_SEND:-30}"
bitrate="${BITRATE:-20M}"
rounds="${BENCH_ROUNDS:-1}"
idle_seconds="${IDLE_SECONDS:-30}"
# The measured process (the relay, or srt-live-transmit) runs on the lower half of the CPUs and the stream's
# senders on the upper half, as an encoder runs on another host: on one host a loopback sender wakes its
# receiver onto its own CPU and the two then take turns there. PIN=0 runs everything unpinned.
. bench/cpu_halves.sh
measured_cpus="$lower_cpus"
sender_cpus="$upper_cpus"
helpers="$(realpath bench/srt_ingest_helpers.py)"

for tool in ffmpeg srt-live-transmit python3 taskset; do
  command -v "$tool" > /dev/null || { echo "srt_ingest_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
for bin in "$relay_bin" "$sender_bin" "$flood_bin"; do
  [ -x "$bin" ] || { echo "srt_ingest_bench: no binary at $bin (make build)" >&2; exit 2; }
done

work="$(mktemp -d /tmp/velmora-srt-bench-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "work files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
figures="$work/figures"
: > "$figures"
record() { echo "$1=$2" >> "$figures"; }
record load "$(cut -d' ' -f1-3 /proc/loadavg)"

ports() { python3 "$helpers" ports "$1"; }

# CPU seconds (user + system) of one process, its children excluded.
cpu_seconds() {
  local ticks
  ticks="$(getconf CLK_TCK)"
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"
}
# Datagrams the kernel dropped for a full socket receive buffer, on the whole machine.
rcvbuf_errors() {
  awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; n = 1 } else print $c }' /proc/net/snmp
}
minus() { python3 -c "import sys; print(f'{float(sys.argv[1]) - float(sys.argv[2]):.3f}')" "$1" "$2"; }

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
count_lines() { grep -c "$2" "$1" 2> /dev/null || true; }
at_least() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }

echo "preparing a ${bitrate}bit/s H.264+AAC source..."
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=40:allf=t" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 10 -pix_fmt yuv420p \
  -c:v libx264 -preset ultrafast -b:v "$bitrate" -minrate "$bitrate" -maxrate "$bitrate" -bufsize 4M \
  -x264-params nal-hrd=cbr -g 30 -c:a aac -b:a 128k -f mpegts "$work/source.ts"
send() {  # send <port> <case> [taskset cpus]; a paced caller, like an encoder. Records the bytes it sent.
  local progress="$work/progress-$2-$RANDOM"
  ${3:+taskset -c "$3"} ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i "$work/source.ts" \
    -t "$send_seconds" -c copy -progress "$progress" \
    -f mpegts "srt://127.0.0.1:$1?mode=caller&latency=200000&pkt_size=1316&linger=5"
  record "$2.sent" "$(sed -n 's/^total_size=//p' "$progress" | tail -1)"
}

# The stand-in ffmpeg: counts what reaches an SRT session's standard input, one file per playlist.
mkdir -p "$work/counts"
cat > "$work/count-ffmpeg" << EOF
#!/bin/sh
# The RTMP bridge starts this too; only an SRT session (reading pipe:0) is counted.
case " \$* " in *" pipe:0 "*) ;; *) exec sleep 3600 ;; esac
for last; do :; done
exec wc -c > "$work/counts/\$(basename "\$last").part"
EOF
chmod +x "$work/count-ffmpeg"

start_relay() {  # start_relay <name> [taskset cpus]; sets <name>_pid, <name>_http, <name>_srt, <name>_srtla
  local name="$1" cpus="${2:-}" http srt srtla rtmp obs
  read -r http srt srtla rtmp obs <<< "$(ports 5)"
  env -i PATH="/usr/bin:/bin" HOME="$work" TMPDIR="$work" VELMORA_LOG=info NO_COLOR=1 \
    PORT="$http" UDP_INGEST_PORT="$srt" SRTLA_INGEST_PORT="$srtla" RTMP_INGEST_PORT="$rtmp" \
    OBS_MEDIA_PORT="$obs" VELMORA_HLS_DIR="$work/live-$name" FFMPEG_BIN="$work/count-ffmpeg" \
    ${cpus:+taskset -c "$cpus"} "$relay_bin" > "$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_for 30 grep -qs "SRTLA ingest: listening on" "$work/$name.log" || { echo "relay $name did not start" >&2; cat "$work/$name.log" >&2; exit 1; }
  wait_for 30 grep -qs "SRT ingest: listening on" "$work/$name.log" || { echo "relay $name did not start" >&2; exit 1; }
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_http" %s "$http"
  printf -v "${name}_srt" %s "$srt"
  printf -v "${name}_srtla" %s "$srtla"
}

# After the nth session of a relay has ended: its byte count and what its stand-in counted.
session_figures() {  # session_figures <log> <n> <case>
  wait_for 60 at_least "$1" "bytes received)" "$2" || { echo "session $2 in $1 did not end" >&2; exit 1; }
  local line id bytes
  line="$(grep "bytes received)" "$1" | sed -n "${2}p")"
  id="$(sed -n 's/.*SRT ingest: session \([^ ]*\) ended for .*/\1/p' <<< "$line")"
  bytes="$(sed -n 's/.* (\([0-9]*\) bytes received)$/\1/p' <<< "$line")"
  wait_for 30 test -s "$work/counts/srt-$id.m3u8.part" || true
  record "$3.bytes" "$bytes"
  record "$3.stdin" "$(tr -d ' \n' < "$work/counts/srt-$id.m3u8.part" 2> /dev/null || echo 0)"
}

# The plain relay with no stream anywhere, so other processes' load does not count against it; beside it
# srt-live-transmit listening with no caller, whose libsrt receive thread wakes as often as the relay's.
run_idle() {
  local before slt_before start port slt_pid
  port="$(ports 1)"
  ${measured_cpus:+taskset -c "$measured_cpus"} srt-live-transmit -q "srt://:$port?mode=listener&latency=200" \
    file://con > /dev/null &
  slt_pid=$!
  pids+=("$slt_pid")
  sleep 0.5
  before="$(cpu_seconds "$plain_pid")"
  slt_before="$(cpu_seconds "$slt_pid")"
  start="$(date +%s.%N)"
  sleep "$idle_seconds"
  record idle.cpu "$(minus "$(cpu_seconds "$plain_pid")" "$before")"
  record idle.slt_cpu "$(minus "$(cpu_seconds "$slt_pid")" "$slt_before")"
  record idle.seconds "$(minus "$(date +%s.%N)" "$start")"
  kill "$slt_pid"
}

run_slt() {  # the reference
  local port fifo="$work/slt-out-$1" count="$work/slt-bytes-$1"
  port="$(ports 1)"
  mkfifo "$fifo"
  ${measured_cpus:+taskset -c "$measured_cpus"} wc -c < "$fifo" > "$count" &
  pids+=($!)
  ${measured_cpus:+taskset -c "$measured_cpus"} srt-live-transmit -q "srt://:$port?mode=listener&latency=200" \
    file://con > "$fifo" &
  local slt_pid=$!
  pids+=("$slt_pid")
  sleep 0.5  # srt-live-transmit has no ready line in quiet mode
  local before drops
  drops="$(rcvbuf_errors)"
  before="$(cpu_seconds "$slt_pid")"
  send "$port" slt "$sender_cpus"
  sleep 1  # the last packets still in its latency window
  record slt.cpu "$(minus "$(cpu_seconds "$slt_pid")" "$before")"
  record slt.rcvbuf_errors $(($(rcvbuf_errors) - drops))
  kill "$slt_pid"
  wait_for 30 test -s "$count" || true
  record slt.bytes "$(tr -d ' \n' < "$count" 2> /dev/null || echo 0)"
}

run_srt() {
  local before drops ended_before
  ended_before="$(count_lines "$work/plain.log" "bytes received)")"
  drops="$(rcvbuf_errors)"
  before="$(cpu_seconds "$plain_pid")"
  send "$plain_srt" srt "$sender_cpus"
  wait_for 60 at_least "$work/plain.log" "bytes received)" $((ended_before + 1)) || { echo "relay session did not end" >&2; exit 1; }
  record srt.cpu "$(minus "$(cpu_seconds "$plain_pid")" "$before")"
  record srt.rcvbuf_errors $(($(rcvbuf_errors) - drops))
  session_figures "$work/plain.log" $((ended_before + 1)) srt
}

run_srtla() {  # run_srtla <relay name> <case> [command run once the sender has registered]
  local name="$1" pid_var="${1}_pid" srtla_var="${1}_srtla" listen out="$work/sender-$2-$RANDOM.out"
  local relay_pid="${!pid_var}" ended_before
  listen="$(ports 1)"
  ended_before="$(count_lines "$work/$name.log" "bytes received)")"
  # Its standard input is a pipe that stays open while the holder lives.
  local input="$out.in"
  mkfifo "$input"
  ${sender_cpus:+taskset -c "$sender_cpus"} "$sender_bin" --srtla "127.0.0.1:${!srtla_var}" --listen "$listen" \
    --links 127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4 < "$input" > "$out" &
  local sender_pid=$!
  pids+=("$sender_pid")
  sleep 3600 > "$input" &
  local holder=$!
  pids+=("$holder")
  wait_for 30 at_least "$out" " reg3" 4 || { echo "sender did not register 4 links" >&2; cat "$out" >&2; exit 1; }
  local before drops
  [ -z "${3:-}" ] || "$3"
  drops="$(rcvbuf_errors)"
  before="$(cpu_seconds "$relay_pid")"
  send "$listen" "$2" "$sender_cpus"
  wait_for 60 at_least "$work/$name.log" "bytes received)" $((ended_before + 1)) || { echo "SRTLA session did not end" >&2; exit 1; }
  record "$2.cpu" "$(minus "$(cpu_seconds "$relay_pid")" "$before")"
  record "$2.rcvbuf_errors" $(($(rcvbuf_errors) - drops))
  kill "$holder" 2> /dev/null || true  # closes the sender's input: it prints its stats
  wait "$sender_pid" 2> /dev/null || true
  grep " stats " "$out" | sed 's/^/  sender: /'
  session_figures "$work/$name.log" $((ended_before + 1)) "$2"
}

[ "${ONLY_STRESS:-0}" = 1 ] || [ "${ONLY_FLOOD:-0}" = 1 ] && rounds=0
if [ "$rounds" -gt 0 ]; then
  start_relay plain "$measured_cpus"
  start_relay groups "$measured_cpus"
  ${sender_cpus:+taskset -c "$sender_cpus"} python3 "$helpers" register-groups "$groups_srtla" 200 \
    > "$work/groups.out" 2>&1 &
  pids+=($!)
  wait_for 120 grep -qs "registered 200 idle groups" "$work/groups.out" || { echo "the idle groups did not register" >&2; cat "$work/groups.out" >&2; exit 1; }
  cat "$work/groups.out"
  if [ -n "$measured_cpus" ]; then
    echo "measured processes on CPUs $measured_cpus, senders on CPUs $sender_cpus"
  else
    echo "nothing pinned"
  fi
  echo "relay idle CPU (${idle_seconds}s, nothing else running)..."
  run_idle
fi
for round in $(seq 1 "$rounds"); do
  echo "round $round: srt-live-transmit, relay SRT, relay SRTLA, relay SRTLA with 200 idle groups (${send_seconds}s each)..."
  run_slt "$round"
  run_srt
  run_srtla plain srtla
  run_srtla groups srtla200
done

if [ "${STRESS:-1}" = 1 ] && [ "${ONLY_FLOOD:-0}" != 1 ]; then
  echo "stress: one good stream, 50 callers connecting and dropping, 200,000 garbage datagrams, 20 silent callers..."
  cpus="$(nproc)"
  if [ "$cpus" -lt 4 ]; then
    echo "stress: needs at least 4 cores to pin the relay apart from the load; skipped"
  else
    load_cpus="2-$((cpus - 1))"
    start_relay stress 0,1
    before="$(cpu_seconds "$stress_pid")"
    drops="$(rcvbuf_errors)"
    rm -f "$work/health-stop"
    taskset -c "$load_cpus" python3 "$helpers" health-poll "$stress_http" "$work/health.json" "$work/health-stop" &
    poller=$!
    pids+=("$poller")
    send "$stress_srt" stress "$load_cpus" &
    good=$!
    pids+=("$good")
    sleep 2
    read -r -a caller_ports <<< "$(ports 70)"
    silent=()
    for i in $(seq 0 19); do
      taskset -c "$load_cpus" srt-live-transmit -q "udp://127.0.0.1:${caller_ports[$i]}" "srt://127.0.0.1:$stress_srt" > /dev/null 2>&1 &
      silent+=($!)
      pids+=($!)
    done
    taskset -c "$load_cpus" python3 "$helpers" garbage "$stress_srt" 200000 &
    garbage=$!
    pids+=("$garbage")
    for round in $(seq 0 4); do
      batch=()
      for i in $(seq 0 9); do
        taskset -c "$load_cpus" srt-live-transmit -q "udp://127.0.0.1:${caller_ports[$((20 + 10 * round + i))]}" \
          "srt://127.0.0.1:$stress_srt" > /dev/null 2>&1 &
        batch+=($!)
        pids+=($!)
      done
      sleep 1.5
      kill "${batch[@]}" 2> /dev/null || true
      sleep 0.5
    done
    wait "$garbage" || true
    wait "$good" || true
    kill "${silent[@]}" 2> /dev/null || true
    # The good stream is the session that ends with the most bytes, once every session has ended.
    wait_for 60 bash -c "[ \$(grep -c 'bytes received)' '$work/stress.log') -ge \$(grep -c 'SRT ingest: session .* started for' '$work/stress.log') ]" || true
    touch "$work/health-stop"
    wait "$poller" || true
    record stress.cpu "$(minus "$(cpu_seconds "$stress_pid")" "$before")"
    record stress.rcvbuf_errors $(($(rcvbuf_errors) - drops))
    record stress.sessions "$(count_lines "$work/stress.log" "bytes received)")"
    line="$(grep "bytes received)" "$work/stress.log" | sort -t'(' -k2 -n | tail -1)"
    id="$(sed -n 's/.*SRT ingest: session \([^ ]*\) ended for .*/\1/p' <<< "$line")"
    wait_for 30 test -s "$work/counts/srt-$id.m3u8.part" || true
    record stress.stdin "$(tr -d ' \n' < "$work/counts/srt-$id.m3u8.part" 2> /dev/null || echo 0)"
    record stress.health "$work/health.json"
  fi
fi

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
flood_rate=""
flood_extra=()
flooder=""
start_flood() {  # the flood of the current case, as long as the stream
  [ -n "$flood_rate" ] || return 0
  ${sender_cpus:+taskset -c "$sender_cpus"} "$flood_bin" --to "127.0.0.1:$reg1s_srtla" --sources 64 \
    --rate "$flood_rate" --seconds "$send_seconds" "${flood_extra[@]}" > "$work/flood-$flood_case.out" &
  flooder=$!
  pids+=("$flooder")
}
if [ "${FLOOD:-1}" = 1 ] && [ "${ONLY_STRESS:-0}" != 1 ]; then
  echo "REG1 floods: the SRTLA stream with no flood, beside 20,000 REG1/s and beside a full-speed flood; then beside 5,000 REG2/s and a full-speed REG2 flood from 1,000 registered links (${send_seconds}s each)..."
  start_relay reg1s "$measured_cpus"
  for flood_case in none 20000 max reg2_5000 reg2_max; do
    flood_extra=()
    case "$flood_case" in
      none) flood_rate="" ;;
      20000) flood_rate=20000 ;;
      max) flood_rate=0 ;;
      # Re-registrations from an attacker's own links, 1,000 of them held (the table holds 1,024).
      reg2_5000) flood_rate=5000; flood_extra=(--reg2-links 1000 --first-source 127.0.3.1) ;;
      # The links of the case before hold their places until they have been idle for 30 s.
      reg2_max) flood_rate=0; flood_extra=(--reg2-links 1000 --first-source 127.0.4.1); sleep 31 ;;
    esac
    flooder=""
    record "flood_$flood_case.rss_before" "$(rss_kib "$reg1s_pid")"
    run_srtla reg1s "flood_$flood_case" start_flood
    if [ -n "$flooder" ]; then
      wait "$flooder" || true
      sed 's/^/  flood: /' "$work/flood-$flood_case.out"
      record "flood_$flood_case.flood" "$(cat "$work/flood-$flood_case.out")"
    fi
    record "flood_$flood_case.rss_end" "$(rss_kib "$reg1s_pid")"
    sleep 5
    record "flood_$flood_case.rss_after" "$(rss_kib "$reg1s_pid")"
  done
fi

python3 "$helpers" report "$figures"
