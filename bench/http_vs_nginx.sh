#!/usr/bin/env bash
# Load test of the HTTP layer against nginx as the same TLS endpoint, side by side in one run.
#   wrk (HTTP/1.1, keep-alive) and h2load (HTTP/2), 64 connections:
#     /body  a 150 KB POST body read whole, answered 202
#     /ok    answered 200 "ok"
#   and the memory cost of 1,000 idle keep-alive connections to our server.
# Usage: bench/http_vs_nginx.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=64

if [ -z "${TP_BENCH_SERVER:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target http_bench_server >/dev/null
fi
server=${TP_BENCH_SERVER:-build/release/bench/http_bench_server}

work=$(mktemp -d /tmp/tp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c 112500 /dev/urandom | base64 -w0 >"$work/body"  # 150,000 bytes
cat >"$work/post.lua" <<LUA
local f = io.open("$work/body", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)

"$server" "127.0.0.1:$ours" "$work/cert.pem" "$work/key.pem" >"$work/server.log" 2>&1 &
pids+=($!)
server_pid=$!
sed -e "s|@PORT@|$theirs|; s|@CERT@|$work/cert.pem|; s|@KEY@|$work/key.pem|; s|@DIR@|$work|g" \
  bench/nginx-tls.conf.in >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 50); do
  curl -s -o /dev/null -k "https://127.0.0.1:$ours/ok" && curl -s -o /dev/null -k "https://127.0.0.1:$theirs/ok" && break
  sleep 0.1
done

wrk_run() {  # name port path [lua]
  local extra=()
  [ -n "${4:-}" ] && extra=(-s "$4")
  local out
  out=$(wrk -t2 -c$conns -d${secs}s --latency "${extra[@]}" "https://127.0.0.1:$2$3")
  local rps p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-8s %-9s %-6s %12s %10s %s\n' "$1" "HTTP/1.1" "$3" "$rps" "$p99" "${errs:+non-2xx=$errs}"
}

h2_run() {  # name port path [bodyfile]
  local extra=()
  [ -n "${4:-}" ] && extra=(-d "$4")
  local out
  out=$(h2load -c$conns -m1 -t2 -D "$secs" "${extra[@]}" "https://127.0.0.1:$2$3" 2>&1)
  local rps mean max
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  max=$(awk '/^time for request:/ {print $5}' <<<"$out")
  local failed
  failed=$(awk '/^requests:/ {print $8, $9, $10}' <<<"$out")
  printf '%-8s %-9s %-6s %12s %10s (mean; max %s; %s)\n' "$1" "HTTP/2" "$3" "$rps" "$mean" "$max" "$failed"
}

echo "server   protocol  path        req/s        p99"
for path in /body /ok; do
  lua=""; body=""
  if [ "$path" = /body ]; then lua="$work/post.lua"; body="$work/body"; fi
  wrk_run tallyport "$ours" "$path" "$lua"
  wrk_run nginx "$theirs" "$path" "$lua"
  h2_run tallyport "$ours" "$path" "$body"
  h2_run nginx "$theirs" "$path" "$body"
done

# Idle connections on a server fresh from start, so memory freed by the load above does not
# hide what they cost.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
"$server" "127.0.0.1:$ours" "$work/cert.pem" "$work/key.pem" >"$work/server.log" 2>&1 &
pids+=($!)
server_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null -k "https://127.0.0.1:$ours/ok" && break
  sleep 0.1
done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
before=$(rss "$server_pid")
# Nagle's algorithm off: under TLS 1.3 the server sends nothing after the client's Finished,
# so with it each request would wait for a delayed acknowledgement (about 40 ms), and 1,000
# connections would take longer than the wait below.
python3 - "$ours" "$work/cert.pem" <<'PY' &
import socket, ssl, sys, time
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
conns = []
for _ in range(1000):
    raw = socket.create_connection(("127.0.0.1", port))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.recv(4096)
    conns.append(s)
with open(sys.argv[2] + ".ready", "w") as f:
    f.write("%d\n" % len(conns))
time.sleep(15)
PY
idle_pid=$!
for _ in $(seq 600); do [ -f "$work/cert.pem.ready" ] && break; sleep 0.1; done
sleep 1
after=$(rss "$server_pid")
open=$(cat "$work/cert.pem.ready" 2>/dev/null || echo 0)
kill "$idle_pid" 2>/dev/null || true
if [ "$open" -gt 0 ]; then
  echo "idle keep-alive: RSS ${before} kB -> ${after} kB with $open idle connections: $(( (after - before) * 1000 / open )) kB per 1000"
else
  echo "idle keep-alive: the client did not open its 1000 connections within 60 s"
fi
