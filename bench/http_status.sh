#!/usr/bin/env bash
# wrk against GET "/health" beside nginx serving a static file of the same size, and against GET "/sessions"
# with 1,000 sessions in the table. Targets: "/health" >= 0.8x nginx's requests/s; "/sessions" p99 < 20 ms.
#   VELMORA_BIN (default $BUILD_DIR/velmora-relay, BUILD_DIR build), BENCH_SECONDS (10), BENCH_CONNECTIONS (64),
#   BENCH_THREADS (2), BENCH_SESSIONS (1000)
set -euo pipefail
cd "$(dirname "$0")/.."

relay_bin=${VELMORA_BIN:-${BUILD_DIR:-build}/velmora-relay}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
sessions=${BENCH_SESSIONS:-1000}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http_status: $tool is missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$relay_bin" ] || { echo "http_status: no relay binary at $relay_bin" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench-http.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "http_status: $1 did not answer" >&2
  exit 1
}

# "requests/s p99_ms" of one wrk run.
run_wrk() {
  local out
  out=$(wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$1")
  echo "$out" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      ms = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v
    }
    / Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%.0f %.2f %s\n", rps, ms, (bad == "" ? 0 : bad) }'
}

# The relay, quiet (errors only), with a mutation limit that lets the table be filled.
relay_port=$(free_port)
mkdir -p "$work/hls"
env -i PATH="$PATH" HOME="$work" TMPDIR="$work" PORT="$relay_port" VELMORA_HLS_DIR="$work/hls" \
  UDP_INGEST_PORT="$(free_port)" SRTLA_INGEST_PORT="$(free_port)" RTMP_INGEST_PORT="$(free_port)" \
  OBS_MEDIA_PORT="$(free_port)" VELMORA_RELAY_MUTATION_LIMIT=1000000 \
  "$relay_bin" >"$work/relay.log" 2>&1 &
pids+=($!)
relay_pid=$!
wait_http "http://127.0.0.1:$relay_port/health"

# nginx with its own prefix, config and pid file, serving the "/health" answer as a static file.
nginx_port=$(free_port)
mkdir -p "$work/nginx/www" "$work/nginx/logs"
curl -s "http://127.0.0.1:$relay_port/health" >"$work/nginx/www/health"
health_bytes=$(stat -c %s "$work/nginx/www/health")
chmod 755 "$work" "$work/nginx" "$work/nginx/www"  # the workers may run as another user
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    location / { default_type application/json; }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
wait_http "http://127.0.0.1:$nginx_port/health"

read -r nginx_rps nginx_p99 nginx_bad < <(run_wrk "http://127.0.0.1:$nginx_port/health")
read -r health_rps health_p99 health_bad < <(run_wrk "http://127.0.0.1:$relay_port/health")

python3 - "$relay_port" "$sessions" <<'EOF'
import http.client, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
for _ in range(count):
    conn.request("POST", "/sessions", body=b"")
    response = conn.getresponse()
    response.read()
    if response.status != 200:
        sys.exit(f"POST /sessions answered {response.status}")
EOF
listed=$(curl -s "http://127.0.0.1:$relay_port/sessions" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
sessions_bytes=$(curl -s "http://127.0.0.1:$relay_port/sessions" | wc -c)
read -r sessions_rps sessions_p99 sessions_bad < <(run_wrk "http://127.0.0.1:$relay_port/sessions")

rss_kb=$(awk '/VmRSS/ { print $2 }' "/proc/$relay_pid/status")
ratio=$(awk -v a="$health_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
health_ok=$(awk -v r="$ratio" 'BEGIN { print (r >= 0.8 ? "met" : "MISSED") }')
sessions_ok=$(awk -v p="$sessions_p99" 'BEGIN { print (p < 20 ? "met" : "MISSED") }')

echo "HTTP status routes: wrk -t $threads -c $connections -d ${seconds}s, $(nproc) CPUs"
printf '%-44s %12s %10s %8s  %s\n' "target" "requests/s" "p99 ms" "non-2xx" "goal"
printf '%-44s %12s %10s %8s  %s\n' "nginx static file ($health_bytes bytes)" "$nginx_rps" "$nginx_p99" "$nginx_bad" "reference"
printf '%-44s %12s %10s %8s  %s\n' "relay GET /health ($health_bytes bytes)" "$health_rps" "$health_p99" "$health_bad" \
  ">= 0.8x nginx: ${ratio}x, $health_ok"
printf '%-44s %12s %10s %8s  %s\n' "relay GET /sessions ($listed sessions, $sessions_bytes B)" "$sessions_rps" \
  "$sessions_p99" "$sessions_bad" "p99 < 20 ms: $sessions_ok"
echo "relay RSS after the runs: $((rss_kb / 1024)) MiB"
