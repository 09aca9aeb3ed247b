#!/usr/bin/env bash
# End-to-end load test of tallyport: agents' batches over HTTPS, tallyport writing every batch
# to a fast OpenSearch stand-in (nginx on loopback answering bulk and heartbeat requests), side
# by side with two ceilings: nginx alone as the same TLS endpoint (reads the body, answers 202:
# the ceiling of merely receiving), and nginx as a TLS proxy that forwards each batch unchanged
# to the same sink's /_bulk plus one small heartbeat PUT and answers 202 once the bulk request
# was answered (the network work of tallyport without the JSON work). Prints events/s, MB/s,
# latency, tallyport's events/s as a share of the proxy's, server CPU and peak RSS, and checks
# at the sink that every accepted batch arrived.
# Usage: bench/e2e_load.sh [seconds per run, default 10]
#   TP_WITH_LOKI=1  also forward every batch to Loki (the same nginx sink answers the push 204;
#                   the proxy still sends each batch once)
#   TP_WITH_METRICS=1  give tallyport a metrics_addr (its figures counted), and print the
#                   batches it counted as stored at the end
#   TP_ONLY=tallyport  skip the nginx ceiling runs (and so the share of the proxy's)
#   TP_BATCH_SIZES, TP_CONNS, TP_PROTOS  narrow the runs (defaults "200 10", "16 64", "h1 h2")
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}

if [ -z "${TP_BIN_DIR:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target tallyport make_batch >/dev/null
  TP_BIN_DIR=build/release
fi
tallyport=$TP_BIN_DIR/server/ingest/tallyport
make_batch=$TP_BIN_DIR/bench/make_batch

work=$(mktemp -d /tmp/tp-e2e.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in nginx.pid proxy.pid sink.pid; do
    [ -f "$work/$f" ] && kill "$(cat "$work/$f")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$make_batch" 10 1 "$work/b10.json"
"$make_batch" 200 2 "$work/b200.json"

sink_port=$(free_port)
sed -e "s|@PORT@|$sink_port|; s|@DIR@|$work|g" bench/nginx-sink.conf.in >"$work/sink.conf"
nginx -c "$work/sink.conf" -e "$work/sink-error.log"
ceiling_port=$(free_port)
sed -e "s|@PORT@|$ceiling_port|; s|@CERT@|$work/cert.pem|; s|@KEY@|$work/key.pem|; s|@DIR@|$work|g" \
  bench/nginx-tls.conf.in >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
proxy_port=$(free_port)
sed -e "s|@PORT@|$proxy_port|; s|@SINK_PORT@|$sink_port|; s|@CERT@|$work/cert.pem|; s|@KEY@|$work/key.pem|; s|@DIR@|$work|g" \
  bench/nginx-proxy.conf.in >"$work/proxy.conf"
nginx -c "$work/proxy.conf" -e "$work/proxy-error.log"

tp_port=$(free_port)
loki_line=""
if [ "${TP_WITH_LOKI:-}" = 1 ]; then
  loki_line="\"loki_url\":\"http://127.0.0.1:$sink_port\","
fi
metrics_line=""
if [ "${TP_WITH_METRICS:-}" = 1 ]; then
  metrics_port=$(free_port)
  metrics_line="\"metrics_addr\":\"127.0.0.1:$metrics_port\","
fi
cat >"$work/config.json" <<JSON
{"listen_addr":"127.0.0.1:$tp_port","tls_cert":"cert.pem","tls_key":"key.pem",$metrics_line
 "opensearch_url":"http://127.0.0.1:$sink_port",$loki_line "api_keys":{"bench-key":{"agent_id":"bench","os":"windows"}}}
JSON
"$tallyport" -config "$work/config.json" >"$work/tp.out" 2>"$work/tp.err" &
tp_pid=$!
pids+=($tp_pid)
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/cert.pem" "https://localhost:$tp_port/v1/health" && break
  sleep 0.1
done

for n in 10 200; do
  cat >"$work/post$n.lua" <<LUA
local f = io.open("$work/b$n.json", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
wrk.headers["Authorization"] = "Bearer bench-key"
f:close()
LUA
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Bulk requests the sink answered with the given status: 200 to tallyport, 202 to the proxy.
bulk_count() { grep -c "^POST /_bulk $1" "$work/sink-access.log" 2>/dev/null || true; }
hz=$(getconf CLK_TCK)

printf '%-10s %-8s %-6s %-5s %10s %10s %9s %9s %8s %8s %s\n' target proto batch conns "req/s" "events/s" "MB/s" p50 p99 "/proxy" "cpu% / bulk check"
proxy_events=""
run() {  # target port proto batch conns
  local target=$1 port=$2 proto=$3 n=$4 c=$5 bytes
  bytes=$(stat -c %s "$work/b$n.json")
  local before_cpu before_bulk bulk_status=200
  [ "$target" = proxy ] && bulk_status=202
  before_cpu=$(cpu_ticks "$tp_pid")
  before_bulk=$(bulk_count $bulk_status)
  local rps p50 p99 ok
  if [ "$proto" = h1 ]; then
    local out
    out=$(wrk -t2 -c"$c" -d"${secs}s" --latency -s "$work/post$n.lua" "https://127.0.0.1:$port/v1/events")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1=="50%" {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    ok=$(awk '/requests in/ {print $1}' <<<"$out")
    local non2xx
    non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
    ok=$((ok - ${non2xx:-0}))
  else
    local out
    out=$(h2load -c"$c" -m1 -t2 -D "$secs" -d "$work/b$n.json" -H "Authorization: Bearer bench-key" \
      "https://127.0.0.1:$port/v1/events" 2>&1)
    rps=$(awk '/^finished in/ {print $4}' <<<"$out")
    p50="mean=$(awk '/^time for request:/ {print $6}' <<<"$out")"
    p99="max=$(awk '/^time for request:/ {print $5}' <<<"$out")"
    ok=$(awk '/^status codes:/ {gsub(",", "", $3); print $3}' <<<"$out")
  fi
  local events mb cpu check="" share="-"
  events=$(awk -v r="$rps" -v n="$n" 'BEGIN {printf "%.0f", r * n}')
  if [ "$target" = proxy ]; then
    proxy_events=$events
  elif [ "$target" = tallyport ] && [ -n "$proxy_events" ]; then
    share=$(awk -v t="$events" -v p="$proxy_events" 'BEGIN {if (p > 0) printf "%.2f", t / p; else print "-"}')
  fi
  mb=$(awk -v r="$rps" -v b="$bytes" 'BEGIN {printf "%.1f", r * b / 1e6}')
  if [ "$target" = tallyport ]; then
    cpu=$(awk -v a="$before_cpu" -v b="$(cpu_ticks "$tp_pid")" -v hz="$hz" -v s="$secs" \
      'BEGIN {printf "%.0f%%", (b - a) / hz / s * 100}')
    sleep 0.5
    local arrived=$(( $(bulk_count $bulk_status) - before_bulk ))
    check="$cpu; accepted=$ok arrived=$arrived"
  elif [ "$target" = proxy ]; then
    sleep 0.5
    check="accepted=$ok arrived=$(( $(bulk_count $bulk_status) - before_bulk ))"
  fi
  printf '%-10s %-8s %-6s %-5s %10s %10s %9s %9s %8s %8s %s\n' "$target" "$proto" "$n" "$c" "$rps" "$events" "$mb" "$p50" "$p99" "$share" "$check"
}

for n in ${TP_BATCH_SIZES:-200 10}; do
  for c in ${TP_CONNS:-16 64}; do
    for proto in ${TP_PROTOS:-h1 h2}; do
      # The proxy first, so that tallyport's row can show its share of the proxy's events/s.
      proxy_events=""
      [ "${TP_ONLY:-}" = tallyport ] || run proxy "$proxy_port" "$proto" "$n" "$c"
      run tallyport "$tp_port" "$proto" "$n" "$c"
      [ "${TP_ONLY:-}" = tallyport ] || run nginx "$ceiling_port" "$proto" "$n" "$c"
    done
  done
done
echo "tallyport peak RSS: $(peak_rss "$tp_pid") kB"
if [ "${TP_WITH_METRICS:-}" = 1 ]; then
  echo "tallyport counted: $(curl -s "http://127.0.0.1:$metrics_port/metrics" |
    grep -E '^tallyport_batches_stored_total|^tallyport_http_requests_in_flight' | tr '\n' ' ')"
fi
