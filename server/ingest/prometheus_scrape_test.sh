#!/bin/bash
# The real Prometheus server scrapes a running tallyport's metrics_addr while curl posts
# batches; the figures are read back through Prometheus's query API.
#
#   prometheus_scrape_test.sh TALLYPORT TP_SINK TLSMINT
#
# Exits 77 (ctest: skipped) when the prometheus program is missing. Every wait is bounded;
# everything started here is ended by its process id on the way out.
set -euo pipefail

tallyport=$1 sink=$2 tlsmint=$3
prometheus=$(command -v prometheus || true)
if [[ -z $prometheus ]]; then
  echo "prometheus is not installed (apt-get install prometheus): skipped"
  exit 77
fi
py=/usr/bin/python3

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    echo "--- $log"
    tail -n 30 "$log"
  done
  exit 1
}

# Free loopback ports, each bound and released by the kernel's choice.
free_port() {
  $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Runs "$@" until it succeeds, at most $1 seconds (polling every 0.1 s).
until_ok() {
  local limit=$1
  shift
  local tries=$((limit * 10))
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

agent_port=$(free_port) metrics_port=$(free_port) sink_port=$(free_port) prom_port=$(free_port)

"$tlsmint" -hosts 127.0.0.1 -out-cert "$work/server.crt" -out-key "$work/server.key" \
  >"$work/tlsmint.log" 2>&1 || fail "tlsmint"

mkdir "$work/sink"
"$sink" -addr "127.0.0.1:$sink_port" -dir "$work/sink" >"$work/sink.log" 2>&1 &
pids+=($!)
until_ok 10 curl -s -o /dev/null "http://127.0.0.1:$sink_port/" || fail "tp-sink did not answer"

cat >"$work/config.json" <<EOF
{
  "listen_addr": "127.0.0.1:$agent_port",
  "metrics_addr": "127.0.0.1:$metrics_port",
  "tls_cert": "server.crt",
  "tls_key": "server.key",
  "opensearch_url": "http://127.0.0.1:$sink_port",
  "api_keys": {"k-1": {"agent_id": "ws-1", "os": "windows"}}
}
EOF
"$tallyport" -config "$work/config.json" >"$work/tallyport.log" 2>&1 &
pids+=($!)
until_ok 10 curl -sf -o /dev/null "http://127.0.0.1:$metrics_port/ready" ||
  fail "tallyport's metrics listener did not answer"

cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: tallyport
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
EOF
"$prometheus" --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
until_ok 30 curl -sf -o /dev/null "http://127.0.0.1:$prom_port/-/ready" ||
  fail "prometheus did not become ready"

post() {  # key body -> status code
  curl -s -o /dev/null -w '%{http_code}' --cacert "$work/server.crt" \
    -H "Authorization: Bearer $1" --data-binary "$2" "https://127.0.0.1:$agent_port/v1/events"
}
[[ $(post k-1 '[{"a":1},{"b":2}]') == 202 ]] || fail "first batch"
[[ $(post k-1 '[{"c":3}]') == 202 ]] || fail "second batch"
[[ $(post k-1 '[{"d":4}]') == 202 ]] || fail "third batch"
[[ $(post wrong '[{"e":5}]') == 401 ]] || fail "batch with a wrong key"

# The value of an instant query with one result, or nothing.
query() {
  curl -sf -G "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    $py -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if len(r)==1 else "")'
}
expect() {  # query value
  local got=
  for ((i = 0; i < 300; i++)); do
    got=$(query "$1" || true)
    if [[ $got == "$2" ]]; then
      echo "ok: $1 = $got"
      return 0
    fi
    sleep 0.1
  done
  fail "$1: got '$got', want '$2' (30 s)"
}

expect 'up{job="tallyport"}' 1
expect 'tallyport_events_stored_total' 4
expect 'tallyport_batches_stored_total' 3
expect 'tallyport_http_requests_total{route="/v1/events",code="202"}' 3
expect 'tallyport_http_requests_total{route="/v1/events",code="401"}' 1
expect 'tallyport_storage_requests_total{target="bulk",outcome="ok"}' 3
expect 'tallyport_http_request_duration_seconds_count{route="/v1/events"}' 4
expect 'tallyport_build_info' 1
expect 'count(process_resident_memory_bytes{job="tallyport"} > 0)' 1
echo "PASS"
