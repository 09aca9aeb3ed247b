#!/usr/bin/env bash
# Memory and stop stress test of tallyport: the real binary over real TLS against the loopback
# storage stand-in tp-sink (bodies counted, not kept). Each check prints one line (name,
# figure, bound, PASS/FAIL); the last line is "N passed, N failed", and the exit status is 1
# when any check failed. RSS is VmRSS of the tallyport process and the peak its VmHWM, read
# from /proc; every check that measures a peak gets a server of its own.
#
#   - one 10 MiB batch of "{}" events (HTTP/1.1 and HTTP/2; short form HTTP/1.1): 202, peak
#     under 256 MiB
#   - three at once, one connection each (HTTP/1.1 and HTTP/2; short form HTTP/2): all 202,
#     peak under budget + 64 MiB
#   - HTTP/2 flood (bench/h2_flood: 2 connections x 100 streams x 10 MiB) while /v1/health is
#     polled every 100 ms over connections of its own: peak under budget + 64 MiB, every
#     health answer 200 within 50 ms (short form, which CI runs on shared cores: 200 within
#     5 s, the probes over 50 ms shown), the server alive afterwards
#   - many ~2 MiB batches over HTTP/2 at once: h2load, 2 connections x 100 streams of 2 MiB
#     batches of Windows-like events (200 batches; long form 600), and h2_flood, 2 connections
#     x 16 streams of 2 MiB of "{}" (700,000 events each): all 202, peak under budget + 64 MiB
#   - after each of those, a while later (30 s; short form 5 s): RSS under twice the RSS of
#     the freshly started server
#   - 1,000 idle keep-alive connections (3,000 in the long form, figures per 1,000) from a
#     Python ssl client and from h2_flood, each after one HTTP/1.1 request, from h2_flood
#     right after the handshake, and from h2_flood offering only a P-256 key share (the
#     others agree on X25519), after one request: at most 10 MiB per 1,000, and the memory
#     given back once they closed (as above, with no request in between)
#   - SIGTERM with 8 batches in flight against a stand-in that answers /_bulk after 3 s: all
#     8 answered 202, exit status 0, the stand-in got the 8 bulk requests and 8 heartbeats
#   - a request declaring Content-Length: 10737418240 (and sending nothing): 413 within 1 s
#
# Usage: bench/memory_stress.sh [--short]
#   --short or TP_STRESS_SHORT=1  the form CI runs (about 2-3 minutes): 5 s instead of 30 s
#                      for memory to return, a 15 s flood instead of 60 s, 1,000 idle
#                      connections instead of 3,000, each batch check over one protocol
#   TP_BIN_DIR         take tallyport, tp-sink, h2_flood and make_batch from this build folder
#                      (e.g. build/dev) instead of building the release preset first
#   TP_STRESS_BUDGET_MB  write max_request_memory_mb into the configuration and use it as the
#                      budget in the bounds (default: not written, budget 512)
#   TP_STRESS_RSS_CAP_MB  a server whose RSS passes this is killed, failing its check, so a
#                      server without limits cannot take the machine (default 4096)
#   TP_STRESS_TIMEOUT  seconds for the whole script (default 600 short, 1800 long)
#   TP_STRESS_IDLE_MIB  the bound of the idle checks, MiB per 1,000 connections (default 10;
#                      OpenSSL 3.0's own state per TLS 1.3 connection is about 10.4 KiB, so
#                      about 15 MiB per 1,000 is the floor with X25519, 18 with P-256)
#   TP_KEEP_WORK=1     keep the work folder (configurations, server logs, curl's errors)
set -uo pipefail
idle_mib=${TP_STRESS_IDLE_MIB:-10}
self=$(realpath "$0")
cd "$(dirname "$self")/.."

short=${TP_STRESS_SHORT:-0}
for arg in "$@"; do
  case $arg in
    --short) short=1 ;;
    *) echo "usage: $0 [--short]" >&2; exit 2 ;;
  esac
done
if [ -z "${TP_STRESS_INNER:-}" ]; then
  # timeout signals its whole process group: the servers, the sinks and the clients too.
  limit=${TP_STRESS_TIMEOUT:-$([ "$short" = 1 ] && echo 600 || echo 1800)}
  TP_STRESS_INNER=1 TP_STRESS_SHORT=$short exec timeout -k 10 "$limit" "$self"
fi

if [ "$short" = 1 ]; then
  settle=5 flood_ms=15000 idle_conns=1000 form=short
else
  settle=30 flood_ms=60000 idle_conns=3000 form=long
fi
budget_mb=${TP_STRESS_BUDGET_MB:-512}
cap_mb=${TP_STRESS_RSS_CAP_MB:-4096}

. bench/lib/harness.sh
harness_binaries tp-stress tallyport tp-sink h2_flood make_batch
flood=$TP_BIN_DIR/bench/h2_flood
make_batch=$TP_BIN_DIR/bench/make_batch
for b in "$flood" "$make_batch"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done

harness_work tp-stress

make_cert
python3 -c "import sys;n=(10<<20)//3;sys.stdout.buffer.write(b'['+b'{},'*(n-1)+b'{}]')" >"$work/big.json"
"$make_batch" 200 1 "$work/b200.json"
"$make_batch" 1550 3 "$work/b2m.json"  # about 2 MiB

# start_server SINK_URL: a fresh tallyport; sets tp_pid, tp_url, tp_err, fresh_kb. The server
# runs under a subshell that records its exit status in $tp_status_file, so that a server
# killed at the cap is not reported by the shell as a killed job.
servers=0
start_server() {
  servers=$((servers + 1))
  local port
  port=$(free_port)
  local budget_line=""
  [ -n "${TP_STRESS_BUDGET_MB:-}" ] && budget_line="\"max_request_memory_mb\":$TP_STRESS_BUDGET_MB,"
  cat >"$work/config-$servers.json" <<JSON
{"listen_addr":"127.0.0.1:$port","tls_cert":"cert.pem","tls_key":"key.pem",$budget_line
 "opensearch_url":"$1","api_keys":{"stress-key":{"agent_id":"stress","os":"windows"}}}
JSON
  tp_err=$work/tp-$servers.err
  tp_status_file=$work/tp-$servers.status
  (
    "$tallyport" -config "$work/config-$servers.json" >"$work/tp-$servers.out" 2>"$tp_err" &
    echo $! >"$work/tp-$servers.pid"
    wait $!
    echo $? >"$tp_status_file"
  ) 2>/dev/null &
  children+=($!)
  for _ in $(seq 100); do
    [ -s "$work/tp-$servers.pid" ] && break
    sleep 0.05
  done
  tp_pid=$(cat "$work/tp-$servers.pid")
  children+=($tp_pid)
  tp_url="https://127.0.0.1:$port"
  for _ in $(seq 100); do
    curl -s -o /dev/null -m 2 --cacert "$work/cert.pem" "$tp_url/v1/health" && break
    sleep 0.1
  done
  fresh_kb=$(status_kb "$tp_pid" VmRSS)
  [ -n "$fresh_kb" ] || { echo "tallyport did not start: $(cat "$tp_err")" >&2; exit 1; }
  start_sampler
}
stop_server() {
  kill -KILL "$tp_pid" 2>/dev/null
  for _ in $(seq 100); do
    [ -f "$tp_status_file" ] && break
    sleep 0.05
  done
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
}

# Samples the server's peak for as long as it runs and kills it when its RSS passes the cap;
# the last peak seen stays in $work/peak-N (kB), the RSS it was killed at in $work/capped-N.
start_sampler() {
  local n=$servers
  (
    while kill -0 "$tp_pid" 2>/dev/null; do
      hwm=$(status_kb "$tp_pid" VmHWM)
      rss=$(status_kb "$tp_pid" VmRSS)
      [ -n "$hwm" ] && echo "$hwm" >"$work/peak-$n"
      if [ -n "$rss" ] && [ "$rss" -gt $((cap_mb * 1024)) ]; then
        echo "$rss" >"$work/capped-$n"
        kill -KILL "$tp_pid"
      fi
      sleep 0.05
    done
  ) &
  sampler=$!
  children+=($sampler)
}
# The server's peak so far: sets peak_kb, peak_text and capped (yes when it was killed at the cap).
read_peak() {
  local hwm
  hwm=$(status_kb "$tp_pid" VmHWM)
  [ -n "$hwm" ] && echo "$hwm" >"$work/peak-$servers"
  peak_kb=$(cat "$work/peak-$servers" 2>/dev/null || echo 0)
  peak_text="peak $(mib "$peak_kb")"
  capped=no
  if [ -f "$work/capped-$servers" ]; then
    capped=yes
    peak_text="killed at $(mib "$(cat "$work/capped-$servers")") (cap)"
  fi
}
# under_peak BOUND_MIB: 0 when the peak stayed under the bound and the server was not capped.
under_peak() { [ "$capped" = no ] && [ "$peak_kb" -lt $(($1 * 1024)) ] && echo 0 || echo 1; }

# after_check NAME: RSS some time after the load ended, against twice the fresh server's.
after_check() {
  sleep "$settle"
  local rss
  rss=$(status_kb "$tp_pid" VmRSS)
  if [ -z "$rss" ]; then
    check "$1: RSS ${settle} s after" "server gone" "< 2 x fresh" 1
    return
  fi
  check "$1: RSS ${settle} s after" "$(mib "$rss") (fresh $(mib "$fresh_kb"))" \
    "< $(mib $((2 * fresh_kb)))" "$([ "$rss" -lt $((2 * fresh_kb)) ] && echo 0 || echo 1)"
}

echo "tallyport memory/stop stress ($form form): $tallyport, budget $budget_mb MiB"
start_sink sink
main_sink=$sink_url

# --- one batch, three batches ---
label() { [ "$1" = http1.1 ] && echo "HTTP/1.1" || echo "HTTP/2"; }
one_batch() {  # PROTO
  start_server "$main_sink"
  post_batch "$1" "$work/one.out"
  read_peak
  local code secs
  read -r code secs <"$work/one.out"
  check "one 10 MiB batch, $(label "$1")" "$code in $(seconds "$secs"), $peak_text" \
    "202, peak < 256 MiB" \
    "$([ "$code" = 202 ] && [ "$(under_peak 256)" = 0 ] && echo 0 || echo 1)"
  curl_errors "$work/one.out.err"
  after_check "one 10 MiB batch, $(label "$1")"
  stop_server
}
three_batches() {  # PROTO
  start_server "$main_sink"
  local curls=() i
  rm -f "$work"/three-*.out*
  for i in 1 2 3; do
    post_batch "$1" "$work/three-$i.out" &
    curls+=($!)
  done
  wait "${curls[@]}"
  read_peak
  local codes slowest ok
  codes=$(awk '{print $1}' "$work"/three-*.out | sort | uniq -c | awk '{printf "%s%sx%s", sep, $2, $1; sep=" "}')
  slowest=$(awk '$2 > m {m = $2} END {print m + 0}' "$work"/three-*.out)
  ok=$(cat "$work"/three-*.out | grep -c '^202 ')
  check "three 10 MiB batches at once, $(label "$1")" "$codes in $(seconds "$slowest"), $peak_text" \
    "3x202, peak < $((budget_mb + 64)) MiB" \
    "$([ "$ok" = 3 ] && [ "$(under_peak $((budget_mb + 64)))" = 0 ] && echo 0 || echo 1)"
  curl_errors "$work"/three-*.out.err
  after_check "three batches at once, $(label "$1")"
  stop_server
}
if [ "$short" = 1 ]; then
  # One protocol each: the bodies' way through HTTP/1.1 and HTTP/2 is covered once.
  one_batch http1.1
  three_batches http2
else
  for proto in http1.1 http2; do
    one_batch "$proto"
    three_batches "$proto"
  done
fi

# --- many ~2 MiB batches at once over HTTP/2 ---
if [ "$short" = 1 ]; then mid_requests=200; else mid_requests=600; fi
start_server "$main_sink"
timeout 300 h2load -c 2 -m 100 -n "$mid_requests" -d "$work/b2m.json" \
  -H 'authorization: Bearer stress-key' "$tp_url/v1/events" >"$work/h2load-2m.out" 2>&1
read_peak
n=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/h2load-2m.out")
check "h2 2x100 streams, 2 MiB batches" "${n:-0} of $mid_requests 202, $peak_text" \
  "all 202, peak < $((budget_mb + 64)) MiB" \
  "$([ "${n:-0}" = "$mid_requests" ] && [ "$(under_peak $((budget_mb + 64)))" = 0 ] && echo 0 || echo 1)"
after_check "h2 2x100 streams, 2 MiB batches"
stop_server
start_server "$main_sink"
timeout 300 "$flood" -addr "${tp_url#https://}" -key stress-key -conns 2 -streams 16 \
  -body-bytes $((2 << 20)) -time-limit-ms 180000 >"$work/flood-2m.out" 2>&1
read_peak
answers=$(sed -n 's/^answers: \([^;]*\);.*/\1/p' "$work/flood-2m.out")
check "h2 2x16 streams, 2 MiB of {}" "${answers:-no answers}, $peak_text" \
  "202x32, peak < $((budget_mb + 64)) MiB" \
  "$([ "$answers" = 202x32 ] && [ "$(under_peak $((budget_mb + 64)))" = 0 ] && echo 0 || echo 1)"
stop_server

# --- HTTP/2 flood with health polls ---
start_server "$main_sink"
rm -f "$work/health.stop" "$work/health.log"
(
  # At most one poll per 100 ms, for at most twice the flood's time limit.
  for _ in $(seq $((flood_ms / 50))); do
    [ -f "$work/health.stop" ] && break
    curl -s -o /dev/null -m 5 --cacert "$work/cert.pem" -w '%{http_code} %{time_total}\n' \
      "$tp_url/v1/health" >>"$work/health.log"
    sleep 0.1
  done
) &
poller=$!
children+=($poller)
timeout $((flood_ms / 1000 + 60)) "$flood" -addr "${tp_url#https://}" -key stress-key -conns 2 \
  -streams 100 -body-bytes $((10 << 20)) -time-limit-ms "$flood_ms" >"$work/flood.out" 2>&1
touch "$work/health.stop"
wait "$poller" 2>/dev/null
read_peak
while read -r line; do note "$line"; done <"$work/flood.out"
check "h2 flood 2x100x10 MiB: peak RSS" "$peak_text" "< $((budget_mb + 64)) MiB" \
  "$(under_peak $((budget_mb + 64)))"
read -r polls slow worst bad < <(awk '{n++; if ($2 > m) m = $2; if ($2 >= 0.05) s++; if ($1 != 200) b++}
  END {printf "%d %d %.1f %d\n", n, s, m * 1000, b}' "$work/health.log" 2>/dev/null || echo "0 0 0 0")
if [ "$short" = 1 ]; then
  check "h2 flood: /v1/health every 100 ms" "$polls polls, worst ${worst} ms, $slow over 50 ms, $bad not 200" \
    "all 200 within 5 s" "$([ "$polls" -gt 0 ] && [ "$bad" = 0 ] && echo 0 || echo 1)"
else
  check "h2 flood: /v1/health every 100 ms" "$polls polls, worst ${worst} ms, $slow slow, $bad not 200" \
    "all 200 in < 50 ms" "$([ "$polls" -gt 0 ] && [ "$slow" = 0 ] && [ "$bad" = 0 ] && echo 0 || echo 1)"
fi
alive=1
if ! kill -0 "$tp_pid" 2>/dev/null; then
  alive_text="process gone"
elif curl -s -o /dev/null -m 5 --cacert "$work/cert.pem" "$tp_url/v1/health"; then
  alive=0 alive_text="answers /v1/health"
else
  alive_text="no health answer within 5 s"
fi
check "h2 flood: server alive" "$alive_text" "answers /v1/health" "$alive"
after_check "h2 flood"
stop_server

# --- idle keep-alive connections ---
# idle_check NAME: runs the client command in $idle_cmd (which creates $work/idle.ready once
# all its connections are open) against a fresh server.
idle_check() {
  start_server "$main_sink"
  rm -f "$work/idle.ready"
  local before=$fresh_kb
  eval "$idle_cmd" >"$work/idle.out" 2>&1 &
  local client=$!
  children+=($client)
  for _ in $(seq 600); do
    [ -f "$work/idle.ready" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.5
  local after open
  after=$(status_kb "$tp_pid" VmRSS)
  open=$(cat "$work/idle.ready" 2>/dev/null || echo 0)
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  if [ "${open:-0}" -lt "$idle_conns" ] || [ -z "$after" ]; then
    check "$1" "only ${open:-0} of $idle_conns connections open" "<= $idle_mib MiB per 1,000" 1
  else
    local per=$(((after - before) * 1000 / open))
    check "$1" "$(mib $((after - before))) for $open, $(mib "$per") per 1,000" \
      "<= $idle_mib MiB per 1,000" "$([ "$per" -le $((idle_mib * 1024)) ] && echo 0 || echo 1)"
  fi
  grep '^ready' "$work/idle.out" | while read -r line; do note "client: $line"; done
  after_check "$1"
  stop_server
}
cat >"$work/idle.py" <<'PY'
# Opens N TLS connections, sends one GET /v1/health on each and reads its answer, then holds
# them all. Nagle's algorithm is off: with it, each request waits for the acknowledgement of
# the handshake's last flight (tens of milliseconds under TLS 1.3).
import socket, ssl, sys, time
host_port, cafile, n, ready = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
host, port = host_port.rsplit(":", 1)
ctx = ssl.create_default_context(cafile=cafile)
conns = []
for _ in range(n):
    raw = socket.create_connection((host, int(port)), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(raw, server_hostname=host)
    s.sendall(b"GET /v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n")
    if not s.recv(4096).startswith(b"HTTP/1.1 200"):
        sys.exit("bad answer")
    conns.append(s)
print("ready: %d connections open (%s %s, idle after one HTTP/1.1 request)"
      % (len(conns), conns[0].version(), conns[0].cipher()[0]), flush=True)
with open(ready, "w") as f:
    f.write("%d\n" % len(conns))
time.sleep(60)
PY
hold_ms=60000
idle_cmd='exec python3 "$work/idle.py" "${tp_url#https://}" "$work/cert.pem" "$idle_conns" "$work/idle.ready"'
idle_check "idle: Python ssl, after one HTTP/1.1 request"
idle_cmd='exec "$flood" -mode idle -addr "${tp_url#https://}" -conns "$idle_conns" -request h1 -hold-ms $hold_ms -ready-file "$work/idle.ready"'
idle_check "idle: h2_flood, after one HTTP/1.1 request"
idle_cmd='exec "$flood" -mode idle -addr "${tp_url#https://}" -conns "$idle_conns" -request none -hold-ms $hold_ms -ready-file "$work/idle.ready"'
idle_check "idle: h2_flood, after the handshake only"
idle_cmd='exec "$flood" -mode idle -addr "${tp_url#https://}" -conns "$idle_conns" -request h1 -groups P-256 -hold-ms $hold_ms -ready-file "$work/idle.ready"'
idle_check "idle: h2_flood, P-256 key share, one request"

# --- SIGTERM with batches in flight ---
start_sink slow -bulk-delay-ms 3000
start_server "$sink_url"
curls=()
for i in $(seq 8); do
  curl -s --http1.1 -o /dev/null -m 30 -w '%{http_code}\n' --cacert "$work/cert.pem" \
    -H 'Authorization: Bearer stress-key' --data-binary @"$work/b200.json" \
    "$tp_url/v1/events" >"$work/term-$i.out" 2>/dev/null &
  curls+=($!)
done
for _ in $(seq 100); do
  [ "$(grep -c '^POST /_bulk' "$work/slow/requests.log")" -ge 8 ] && break
  sleep 0.1
done
in_flight=$(grep -c '^POST /_bulk' "$work/slow/requests.log")
lines_before=$(wc -l <"$tp_err")
kill -TERM "$tp_pid"
exit_status=none
for _ in $(seq 150); do
  if [ -f "$tp_status_file" ]; then
    exit_status=$(cat "$tp_status_file")
    break
  fi
  sleep 0.1
done
[ "$exit_status" = none ] && exit_status="none within 15 s" && stop_server
wait "${curls[@]}"
accepted=$(cat "$work"/term-*.out | grep -c '^202$')
bulks=$(grep -c '^POST /_bulk' "$work/slow/requests.log")
beats=$(grep -c '^PUT /agent-heartbeat/_doc/' "$work/slow/requests.log")
log_lines=$(($(wc -l <"$tp_err") - lines_before))
check "SIGTERM with 8 batches in flight" \
  "202x$accepted, exit $exit_status, sink: $bulks bulk $beats heartbeats" \
  "202x8, exit 0, 8 bulk 8 heartbeats" \
  "$([ "$in_flight" -ge 8 ] && [ "$accepted" = 8 ] && [ "$exit_status" = 0 ] && [ "$bulks" = 8 ] && [ "$beats" = 8 ] && echo 0 || echo 1)"
note "$in_flight bulk requests were in flight at the signal; $log_lines log line(s) after it"
[ "$log_lines" -gt 0 ] && tail -n "$log_lines" "$tp_err" | while read -r line; do note "  $line"; done

# --- a declared length far over the limit ---
start_server "$main_sink"
read -r code secs < <(curl -s --http1.1 -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' \
  --cacert "$work/cert.pem" -X POST -H 'Authorization: Bearer stress-key' \
  -H 'Content-Length: 10737418240' "$tp_url/v1/events")
check "Content-Length: 10737418240, no body sent" "$code in $(seconds "$secs")" "413 in < 1 s" \
  "$([ "$code" = 413 ] && awk -v s="$secs" 'BEGIN {exit !(s < 1)}' && echo 0 || echo 1)"
stop_server

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
