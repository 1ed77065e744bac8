#!/usr/bin/env bash
# Viewer hold against a real RTMP destination on loopback: an ffmpeg listener that records with -c copy and
# decodes as it receives, stamping each frame with its arrival time. In one run:
#   holding 60 s at 1280x720@30 (no publisher), then live 60 s at 1280x720@30/2500k, then live/fallback
#   switches (HOLD_BENCH_SWITCHES, default 60, at HOLD_BENCH_SIZE, default 1280x720@30/2500) on the same
#   relay; then a relay at 1920x1080@60/20000k live for 60 s; then a relay at 1280x720@30/2500k live whose
#   destination is frozen with SIGSTOP. The publisher pushes a pre-encoded file of the
#   hold's size with -c copy, so it stays cheap.
# It prints the relay's own CPU (children excluded), what the relay lost on the pipes between its ffmpeg
# children per case (its "hop losses" lines), the delay from each switch line of the relay's log to the first destination frame of the
# new picture, and the recording's timestamp gaps, backward steps, DTS that do not increase (target 0), audio
# holes over one AAC frame at the switches and audio/video offsets, the audio holes at cuts over two AAC frames
# (count and largest), the frozen frames at cuts to the slate and the decode errors in the recording, each beside its
# target, the packets the destination ffmpeg's input pipe had no room for at 1920x1080@60 (target 0), and the
# seconds from freezing the destination to "failed" in "/health" (target 15). HOLD_BENCH_TRACE=1 adds the per-switch timestamp trace and keeps the work folder (relay and
# destination logs, per-frame CSV files). The encoded sources are kept in HOLD_BENCH_MEDIA.
#
# Environment: BUILD_DIR (default build), RELAY_BIN (default $BUILD_DIR/velmora-relay), PIN (default 1; 0
# pins nothing), KEEP_WORK (set: keep the work folder), HOLD_BENCH_MEDIA (default
# /tmp/velmora-hold-bench-media), and the HOLD_BENCH_* tunables described in bench/hold_bench.py.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
relay_bin="${RELAY_BIN:-${build}/velmora-relay}"
for tool in ffmpeg ffprobe python3 taskset; do
  command -v "$tool" > /dev/null || { echo "hold_bench: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
[ -x "$relay_bin" ] || { echo "hold_bench: no relay binary at $relay_bin (make build)" >&2; exit 2; }

# The relay, and with it its ffmpeg children, on the lower half of the CPUs; the publisher, the destination
# and the measuring script on the upper half. PIN=0 runs everything unpinned.
. bench/cpu_halves.sh
relay_cpus="$lower_cpus"
peer_cpus="$upper_cpus"

work="$(mktemp -d /tmp/velmora-hold-bench-XXXXXX)"
helper_pid=""
cleanup() {
  if [ -n "$helper_pid" ]; then
    kill "$helper_pid" 2> /dev/null || true
    wait "$helper_pid" 2> /dev/null || true
  fi
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "work files kept in $work"
  elif [ "${HOLD_BENCH_TRACE:-0}" != 0 ]; then
    rm -f "$work"/recording-*.ts "$work/velmora-relay"
    echo "logs and traces kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A copy, so that a rebuild during the run cannot change the binary between two of its relays.
cp "$relay_bin" "$work/velmora-relay"
echo "relay: $(realpath "$relay_bin") ($(date -u -r "$relay_bin" '+built %Y-%m-%d %H:%M:%S UTC'))"
if [ -n "$relay_cpus" ]; then
  echo "relay and its ffmpeg children on CPUs $relay_cpus; publisher, destination and measurement on CPUs $peer_cpus"
else
  echo "nothing pinned"
fi

export HOLD_BENCH_WORK="$work" HOLD_BENCH_RELAY="$work/velmora-relay" HOLD_BENCH_RELAY_CPUS="$relay_cpus"
export HOLD_BENCH_MEDIA="${HOLD_BENCH_MEDIA:-/tmp/velmora-hold-bench-media}"
${peer_cpus:+taskset -c "$peer_cpus"} python3 bench/hold_bench.py &
helper_pid=$!
status=0
wait "$helper_pid" || status=$?
helper_pid=""
exit "$status"
