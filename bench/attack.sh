#!/usr/bin/env bash
# Attacks on tallyport, replayed: the real binary over real TLS against the loopback storage
# stand-in tp-sink, which is switched between its modes while agents post (POST /_tp/mode; see
# tests/support/sink/sink.h). One line per attack; the last line is "N passed, N failed", and
# the exit status is 1 when any check failed.
#
# Every line checks, besides the attack's own bound:
#   - the tallyport process still lives (a dead one is replaced for the next attack)
#   - /v1/health (curl, a new connection each time) answers 200 within 50 ms, probed every
#     200 ms during the attack and three times after it: the worst answer is shown. The short
#     form (CI, on shared cores where a probe now and then waits for the scheduler) judges only
#     that every probe is answered 200 within 5 s, and notes the probes over 50 ms
#   - RSS (VmRSS, sampled every 100 ms) stays under the budget + 64 MiB (576 MiB)
#   - the sink recorded at least as many bulk requests as tallyport answered 202 (the sink
#     records only bulk requests that it took: modes ok and slow)
#   - tallyport's output shows neither the storage password (opensearch_url carries
#     admin:S3cretPw) nor any API key
# and during the connection, request and HTTP/2 attacks an agent posts a small batch every
# 500 ms: each must be answered 202. The hostile clients run at nice 10, the server and the
# probes at nice -5 where allowed, so that the figures are the server's on shared cores.
#
# Attacks (the short form runs fewer connections, frames and seconds of each):
#   connections  slowloris (headers dribbled), chunked bodies that never end and TCP without a
#                handshake, at once for 35 s (long: 45 s): all closed by the server; idle TLS
#                connections (1,000; long 10,000); TLS garbage; SSL 3.0 / TLS 1.0 / TLS 1.1
#                ClientHellos (refused; TLS 1.2 as the control); plain HTTP to the TLS port
#   requests     2 MiB of headers (never 200); declared Content-Length over 10 MiB (413 within
#                1 s); malformed JSON, deep nesting included (400 each); a 10 MiB batch (202)
#   HTTP/2       rapid reset, CONTINUATION flood (the server must end it), SETTINGS and PING
#                floods whose answers are never read, h2load's 2 x 100 streams of 2 MiB batches
#                (64 batches; long 1,000): all 202; long form also h2_flood's 2 x 16 streams of
#                2 MiB of empty events (700,000 each): all 202
#   storage      agents post while the sink is slow (all 202), answers 429, 500, errors:true, an
#                HTML login page, closes mid-answer (no 202: 502), hangs (no 202; short form:
#                ended by killing the sink), and is killed with kill -9 and restarted on its
#                port (no 202 lost, batches stored again after the restart)
#   soak         good traffic (curl and h2load) with attacks in turn for 10 minutes (short
#                form 30 s); RSS every 2 s: flat when the last minute's maximum (short: last
#                10 s) stays under the first's + 64 MiB
#
# Usage: bench/attack.sh [--short]
#   --short or TP_ATTACK_SHORT=1  the form CI runs (under 3 minutes)
#   TP_BIN_DIR          take tallyport, tp-sink, h2_flood and make_batch from this build folder
#                       (e.g. build/dev) instead of building the release preset first
#   TP_ATTACK_TIMEOUT   seconds for the whole script (default 300 short, 2400 long)
#   TP_KEEP_WORK=1      keep the work folder (configurations, server logs, clients' output)
set -uo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

short=${TP_ATTACK_SHORT:-0}
for arg in "$@"; do
  case $arg in
    --short) short=1 ;;
    *) echo "usage: $0 [--short]" >&2; exit 2 ;;
  esac
done
if [ -z "${TP_ATTACK_INNER:-}" ]; then
  # timeout signals its whole process group: the server, the sink and the clients too.
  limit=${TP_ATTACK_TIMEOUT:-$([ "$short" = 1 ] && echo 300 || echo 2400)}
  TP_ATTACK_INNER=1 TP_ATTACK_SHORT=$short exec timeout -k 10 "$limit" "$self"
fi

if [ "$short" = 1 ]; then
  form=short slow_conns=50 slow_hold=35 idle_conns=1000 garbage_conns=20 frames=20000
  flood_s=5 h2_requests=64 agents=3 batches=3 soak_s=30 soak_window=10
else
  form=long slow_conns=500 slow_hold=45 idle_conns=10000 garbage_conns=200 frames=200000
  flood_s=20 h2_requests=1000 agents=6 batches=10 soak_s=600 soak_window=60
fi
budget_mb=512
health_bound=$([ "$short" = 1 ] && echo "within 5 s" || echo "< 50 ms")
rss_bound_kb=$(((budget_mb + 64) * 1024))
# A server past this is killed (its line fails) before it can take the shared machine.
cap_mb=2048
password=S3cretPw
keys=(stress-key attack-key-1 attack-key-2)

. bench/lib/harness.sh
harness_binaries tp-attack tallyport tp-sink h2_flood make_batch
flood=$TP_BIN_DIR/bench/h2_flood
make_batch=$TP_BIN_DIR/bench/make_batch
for b in "$flood" "$make_batch"; do
  [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
done
# The hostile clients run at a lower priority: in a real attack their CPU is not the server's,
# and on two shared cores they would otherwise slow the server and the health probes down by
# taking its CPU rather than by anything they send.
raw() { nice -n 10 python3 -B bench/lib/attack_client.py "$@"; }
# The server and the health probes run above the rest of the machine where that is allowed
# (root), so that a slow probe shows the server's own delay rather than another process's
# (a fuzzer or a build sharing the two cores).
first=()
nice -n -5 true 2>/dev/null && first=(nice -n -5)

# Each idle connection takes a descriptor in the client and one in the server.
want_fds=$((idle_conns + 1024))
if [ "$(ulimit -n)" -lt "$want_fds" ]; then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if [ "$(ulimit -n)" -lt "$want_fds" ]; then
  idle_conns=$(($(ulimit -n) - 1024))
  echo "open files limited to $(ulimit -n): $idle_conns idle connections"
fi

harness_work tp-attack
make_cert
python3 -c "import sys;n=(10<<20)//3;sys.stdout.buffer.write(b'['+b'{},'*(n-1)+b'{}]')" >"$work/big.json"
"$make_batch" 10 1 "$work/b10.json"
"$make_batch" 200 2 "$work/b200.json"
"$make_batch" 1550 3 "$work/b2m.json"  # about 2 MiB
mkdir -p "$work/agents"
check_format='%-34s %-100s %-34s %s\n'

now_ms() { date +%s%3N; }

# --- the storage stand-in, on a port of its own so that it can come back on it ---
sink_port=$(free_port)
sink_addr=127.0.0.1:$sink_port
restart_sink() { start_sink sink -addr "$sink_addr"; }
sink_mode() {  # MODE: how the sink answers bulk requests from now on
  curl -s -o /dev/null -m 5 -w '%{http_code}' --data-binary "$1" "http://$sink_addr/_tp/mode" |
    grep -q '^200$' || { echo "sink refused mode $1" >&2; exit 1; }
}
sink_bulks() { grep -c '^POST /_bulk' "$work/sink/requests.log" 2>/dev/null || true; }
sink_refused() { grep -c '^POST /_bulk' "$work/sink/refused.log" 2>/dev/null || true; }
restart_sink

# --- the server ---
servers=0
start_server() {
  servers=$((servers + 1))
  local port
  port=$(free_port)
  cat >"$work/config-$servers.json" <<JSON
{"listen_addr":"127.0.0.1:$port","tls_cert":"cert.pem","tls_key":"key.pem",
 "opensearch_url":"http://admin:$password@$sink_addr",
 "api_keys":{"${keys[0]}":{"agent_id":"stress","os":"windows"},
   "${keys[1]}":{"agent_id":"ws-0001","os":"windows"},"${keys[2]}":{"agent_id":"ws-0002","os":"windows"}}}
JSON
  "${first[@]}" "$tallyport" -config "$work/config-$servers.json" >"$work/tp-$servers.out" \
    2>"$work/tp-$servers.err" &
  tp_pid=$!
  children+=($tp_pid)
  tp_addr=127.0.0.1:$port
  tp_url=https://$tp_addr
  for _ in $(seq 100); do
    curl -s -o /dev/null -m 2 --cacert "$work/cert.pem" "$tp_url/v1/health" && break
    sleep 0.1
  done
  kill -0 "$tp_pid" 2>/dev/null || { echo "tallyport did not start: $(cat "$work/tp-$servers.err")" >&2; exit 1; }
  # RSS every 100 ms as "ms kB" lines; a server past the cap is killed so it cannot take the
  # machine.
  (
    while kill -0 "$tp_pid" 2>/dev/null; do
      rss=$(status_kb "$tp_pid" VmRSS)
      [ -n "$rss" ] && echo "$(now_ms) $rss" >>"$work/rss.log"
      [ -n "$rss" ] && [ "$rss" -gt $((cap_mb * 1024)) ] && kill -KILL "$tp_pid"
      sleep 0.1
    done
  ) 2>/dev/null &
  children+=($!)
}
rss_max_since() { awk -v t="$1" '$1 >= t && $2 > m {m = $2} END {print m + 0}' "$work/rss.log"; }

# --- health probes and the companion agent ---
probe() {
  "${first[@]}" curl -s -o /dev/null -m 5 --cacert "$work/cert.pem" \
    -w '%{http_code} %{time_total}\n' "$tp_url/v1/health" >>"$work/probe.log" 2>/dev/null ||
    echo "000 5" >>"$work/probe.log"
}
# agent NAME COUNT [PAUSE] [BATCH]: COUNT batches one after the other as attack-key-1; the
# answers' codes are appended to $work/agents/NAME.codes. Stops early at $work/agents.stop.
agent() {
  local i
  for i in $(seq "$2"); do
    [ -f "$work/agents.stop" ] && break
    curl -s -o /dev/null -m 45 -w '%{http_code}\n' --cacert "$work/cert.pem" \
      -H "Authorization: Bearer ${keys[1]}" --data-binary @"$work/${4:-b10.json}" \
      "$tp_url/v1/events" >>"$work/agents/$1.codes" 2>/dev/null
    [ -n "${3:-}" ] && sleep "$3"
  done
}
accepted() { cat "$work"/agents/*.codes 2>/dev/null | grep -c '^202$' || true; }
codes_of() {  # FILES...: "202x3 502x1"
  cat "$@" 2>/dev/null | sort | uniq -c | awk '{printf "%s%sx%s", sep, $2, $1; sep=" "}'
}
secrets_shown() {
  local pattern=(-e "$password")
  local k
  for k in "${keys[@]}"; do pattern+=(-e "$k"); done
  cat "$work"/tp-*.out "$work"/tp-*.err 2>/dev/null | grep -F -c "${pattern[@]}" || true
}

# result NAME FIGURE BOUND OK: an attack's own verdict; run_attack adds the common checks.
results=()
result() { results+=("$1"$'\t'"$2"$'\t'"$3"$'\t'"$4"); }

# run_attack FUNCTION [companion]: runs the attack with the probes (and, with "companion",
# the agent posting every 500 ms) around it, then prints one line per result it gave.
run_attack() {
  local fn=$1 companion=${2:-}
  if ! kill -0 "$tp_pid" 2>/dev/null; then
    note "tallyport was gone: a fresh one for $fn"
    start_server
  fi
  results=()
  rm -f "$work/probe.log" "$work/probe.stop" "$work/agents.stop"
  local t0 acc0 bulk0 secrets0
  t0=$(now_ms) acc0=$(accepted) bulk0=$(sink_bulks) secrets0=$(secrets_shown)
  (
    for _ in $(seq 15000); do  # at most 50 minutes
      [ -f "$work/probe.stop" ] && break
      probe
      sleep 0.2
    done
  ) &
  local prober=$! buddy=""
  children+=($prober)
  if [ "$companion" = companion ]; then
    agent "companion-$fn" 100000 0.5 &
    buddy=$!
    children+=($buddy)
  fi
  "$fn"
  touch "$work/probe.stop" "$work/agents.stop"
  wait $prober $buddy 2>/dev/null
  local alive=0
  kill -0 "$tp_pid" 2>/dev/null || alive=1
  probe && probe && probe
  local polls slow worst bad rss acc bulks secrets
  read -r polls slow worst bad < <(awk '{n++; if ($2 > m) m = $2; if ($2 >= 0.05) s++; if ($1 != 200) b++}
    END {printf "%d %d %.0f %d\n", n, s, m * 1000, b}' "$work/probe.log")
  rss=$(rss_max_since "$t0")
  acc=$(($(accepted) - acc0)) bulks=$(($(sink_bulks) - bulk0))
  secrets=$(($(secrets_shown) - secrets0))
  cp "$work/probe.log" "$work/probe-$fn.log"
  local common_ok=0 why=()
  [ "$alive" = 0 ] || why+=("tallyport died")
  { [ "$slow" = 0 ] || [ "$short" = 1 ]; } && [ "$bad" = 0 ] ||
    why+=("health: $slow of $polls slow, $bad not 200")
  [ "$rss" -lt "$rss_bound_kb" ] || why+=("RSS over $(mib "$rss_bound_kb")")
  [ "$acc" -le "$bulks" ] || why+=("$acc answered 202 but the sink took $bulks")
  [ "$secrets" = 0 ] || why+=("$secrets output line(s) show a secret")
  local buddy_text=""
  if [ "$companion" = companion ]; then
    local codes=$work/agents/companion-$fn.codes
    buddy_text=", agent $(codes_of "$codes")"
    grep -qv '^202$' "$codes" 2>/dev/null && why+=("the agent got other than 202")
    [ -s "$codes" ] || why+=("the agent got no answer")
  fi
  [ "${#why[@]}" = 0 ] || common_ok=1
  if [ "$short" = 1 ] && [ "$slow" -gt 0 ]; then
    note "$fn: $slow of $polls health probes over 50 ms (worst $worst ms; not judged in the short form)"
  fi
  local common="health worst ${worst} ms/$polls, RSS max $(mib "$rss"), 202 $acc <= sink $bulks$buddy_text"
  local r name fig bound ok
  for r in "${results[@]}"; do
    IFS=$'\t' read -r name fig bound ok <<<"$r"
    check "$name" "$fig | $common" "$bound" "$([ "$ok" = 0 ] && [ "$common_ok" = 0 ] && echo 0 || echo 1)"
  done
  for r in "${why[@]}"; do note "$r"; done
  if [ "$alive" != 0 ]; then
    note "tallyport's last lines:"
    tail -n 5 "$work/tp-$servers.err" | while read -r line; do note "  $line"; done
  fi
}

# field LINE NAME: the value of NAME=... in a client's report line
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# === connection attacks ===
attack_slow_connections() {
  local a
  for a in slowloris chunked nohandshake; do
    raw "$a" -addr "$tp_addr" -n "$slow_conns" -seconds "$slow_hold" -key "${keys[2]}" \
      >"$work/$a.out" 2>&1 &
  done
  wait_clients $((slow_hold + 60)) slowloris chunked nohandshake
  for a in slowloris chunked nohandshake; do
    local line opened closed
    line=$(cat "$work/$a.out")
    opened=$(field "$line" opened) closed=$(field "$line" closed)
    result "$a x$slow_conns" \
      "$closed of $opened closed by the server, last at $(field "$line" last_close_s) s, answers $(field "$line" answers)" \
      "all closed within ${slow_hold} s" \
      "$([ -n "$opened" ] && [ "$opened" = "$slow_conns" ] && [ "$closed" = "$opened" ] && echo 0 || echo 1)"
  done
}
# wait_clients SECONDS NAMES...: waits for the background clients (their .out files hold a line)
wait_clients() {
  local limit=$1
  shift
  local n
  for _ in $(seq $((limit * 10))); do
    n=0
    for a in "$@"; do [ -s "$work/$a.out" ] && n=$((n + 1)); done
    [ "$n" = $# ] && break
    sleep 0.1
  done
}

attack_idle() {
  rm -f "$work/idle.ready"
  local hold_ms=$((idle_conns / 100 * 1000 + 20000))
  timeout $((hold_ms / 1000 + 120)) nice -n 10 "$flood" -mode idle -addr "$tp_addr" -conns "$idle_conns" \
    -request h1 -hold-ms "$hold_ms" -ready-file "$work/idle.ready" >"$work/idle.out" 2>&1 &
  local client=$!
  children+=($client)
  for _ in $(seq 1800); do
    [ -f "$work/idle.ready" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  local open
  open=$(cat "$work/idle.ready" 2>/dev/null || echo 0)
  kill "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  result "idle TLS connections x$idle_conns" "${open:-0} open, RSS then $(mib "$(status_kb "$tp_pid" VmRSS)")" \
    "all open" "$([ "${open:-0}" -ge "$idle_conns" ] && echo 0 || echo 1)"
  grep '^ready\|^stopped' "$work/idle.out" | while read -r line; do note "client: $line"; done
}

attack_garbage() {
  local line
  line=$(raw garbage -addr "$tp_addr" -n "$garbage_conns")
  result "TLS garbage x$garbage_conns" "$(field "$line" closed) closed, $(field "$line" reply_bytes) bytes back" \
    "all closed within 5 s" "$([ "$(field "$line" closed)" = "$garbage_conns" ] && echo 0 || echo 1)"
}

attack_old_tls() {
  local line v answer
  line=$(raw oldtls -addr "$tp_addr")
  for v in ssl3 tls1.0 tls1.1; do
    answer=$(field "$line" "$v")
    result "$v ClientHello" "$answer (tls1.2 control: $(field "$line" tls1.2))" \
      "refused; 1.2 gets a ServerHello" \
      "$([[ -n "$answer" && $answer != serverhello* && $(field "$line" tls1.2) == serverhello-0303 ]] && echo 0 || echo 1)"
  done
}

attack_plain_http() {
  local line
  line=$(raw plainhttp -addr "$tp_addr")
  result "plain HTTP to the TLS port" "reply $(field "$line" reply), closed $(field "$line" closed)" \
    "closed within 5 s, never 200" \
    "$([ "$(field "$line" closed)" = 1 ] && [[ $(field "$line" reply) != *200* ]] && echo 0 || echo 1)"
}

# === request attacks ===
attack_big_headers() {
  local line
  line=$(raw bigheaders -addr "$tp_addr")
  result "2 MiB of headers" "one header: $(field "$line" one_huge); 256 x 8 KiB: $(field "$line" many)" \
    "never 200" "$([[ -n $line && $line != *_200_* && $line != *error=* ]] && echo 0 || echo 1)"
}

attack_declared_length() {
  local len code secs fig="" ok=0
  for len in 10485761 10737418240; do
    read -r code secs < <(curl -s --http1.1 -o /dev/null -m 5 -w '%{http_code} %{time_total}\n' \
      --cacert "$work/cert.pem" -X POST -H "Authorization: Bearer ${keys[1]}" \
      -H "Content-Length: $len" "$tp_url/v1/events")
    fig+="$len: $code in $(seconds "$secs"); "
    [ "$code" = 413 ] && awk -v s="$secs" 'BEGIN {exit !(s < 1)}' || ok=1
  done
  result "declared Content-Length > 10 MiB" "${fig%; }" "413 within 1 s each" "$ok"
}

attack_malformed_json() {
  local bodies=(m-open m-object m-number m-trailing m-empty m-deep m-deep-object m-null-item m-huge-string)
  printf '[{' >"$work/m-open"
  printf '{"a":1}' >"$work/m-object"
  printf '[1,2]' >"$work/m-number"
  printf '[{}] x' >"$work/m-trailing"
  : >"$work/m-empty"
  python3 -c "import sys; sys.stdout.write('['*1000000)" >"$work/m-deep"
  python3 -c "import sys; sys.stdout.write('[{\"a\":' + '['*500000)" >"$work/m-deep-object"
  printf '[{},null]' >"$work/m-null-item"
  python3 -c "import sys; sys.stdout.write('[{\"a\":\"' + 'x'*(9<<20))" >"$work/m-huge-string"
  local b code codes=() ok=0
  for b in "${bodies[@]}"; do
    code=$(curl -s -o /dev/null -m 20 -w '%{http_code}' --cacert "$work/cert.pem" \
      -H "Authorization: Bearer ${keys[1]}" --data-binary @"$work/$b" "$tp_url/v1/events")
    codes+=("${b#m-}:$code")
    [ "$code" = 400 ] || ok=1
  done
  result "malformed JSON x${#bodies[@]}" "${codes[*]}" "400 each" "$ok"
}

attack_big_batch() {
  local code secs
  post_batch http1.1 "$work/big.out"
  read -r code secs <"$work/big.out"
  result "10 MiB batch" "$code in $(seconds "$secs")" "202" "$([ "$code" = 202 ] && echo 0 || echo 1)"
  curl_errors "$work/big.out.err"
}

# === HTTP/2 attacks ===
h2_result() {  # ATTACK NAME BOUND-TEXT MUST-END(0/1)
  local line stopped
  line=$(raw "$1" -addr "$tp_addr" -n "$frames" -seconds "$flood_s" -key "${keys[2]}")
  stopped=$(field "$line" stopped)
  result "$2" "sent $(field "$line" sent) in $(field "$line" seconds) s, $stopped, GOAWAY $(field "$line" goaway)" \
    "$3" "$([[ -n $stopped && ( $4 = 0 || $stopped == server_closed || $stopped == limit,_then_closed ) ]] && echo 0 || echo 1)"
}
attack_rapid_reset() { h2_result rapidreset "h2 rapid reset (HEADERS+RST)" "the server ends it" 1; }
attack_continuation() { h2_result continuation "h2 CONTINUATION flood" "the server ends it" 1; }
attack_settings() { h2_result settings "h2 SETTINGS flood, unread ACKs" "server serves on" 0; }
attack_ping() { h2_result ping "h2 PING flood, unread answers" "server serves on" 0; }
# Many streams with large bodies: h2load, 2 connections x 100 streams, 2 MiB batches of
# Windows-like events.
attack_h2_streams() {
  timeout 200 nice -n 10 h2load -c 2 -m 100 -n "$h2_requests" -d "$work/b2m.json" \
    -H "authorization: Bearer ${keys[2]}" "$tp_url/v1/events" >"$work/h2streams.out" 2>&1
  local n
  n=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/h2streams.out")
  # h2load's 2xx answers are 202s: they count with the agents'.
  [ "${n:-0}" -gt 0 ] && printf '202\n%.0s' $(seq "$n") >>"$work/agents/h2streams.codes"
  result "h2 2x100 streams, 2 MiB batches" \
    "${n:-0} of $h2_requests 2xx, $(sed -n 's/^finished in \([^,]*\),.*/\1/p' "$work/h2streams.out")" \
    "all $h2_requests 202" "$([ "${n:-0}" = "$h2_requests" ] && echo 0 || echo 1)"
}
# The same with 2 MiB of empty events (700,000 a body, and each a whole event in the bulk
# body): h2_flood, 2 connections x 16 streams, until every stream has closed. Long form only.
attack_h2_empty_events() {
  timeout 200 nice -n 10 "$flood" -addr "$tp_addr" -key "${keys[2]}" -conns 2 -streams 16 \
    -body-bytes $((2 << 20)) -time-limit-ms 180000 >"$work/h2flood.out" 2>&1
  local answers n
  answers=$(sed -n 's/^answers: \([^;]*\);.*/\1/p' "$work/h2flood.out")
  n=$(tr ' ' '\n' <<<"$answers" | sed -n 's/^202x//p')
  [ "${n:-0}" -gt 0 ] && printf '202\n%.0s' $(seq "$n") >>"$work/agents/h2flood.codes"
  result "h2 2x16 streams, 2 MiB of {}" "$(grep '^answers' "$work/h2flood.out" | cut -c1-90)" \
    "all 202" "$([ "${n:-0}" = 32 ] && echo 0 || echo 1)"
}

# === storage faults ===
# storage_mode MODE EXPECT: agents post while the sink answers in MODE; EXPECT "202" (all) or
# "no202" (none may be 202, and each must be an answer: 502).
storage_runs=0
storage_mode() {
  sink_mode "$1"
  storage_runs=$((storage_runs + 1))
  local i pids=() files=() name=storage-$storage_runs
  for i in $(seq "$agents"); do
    agent "$name-$i" "$batches" &
    pids+=($!)
    files+=("$work/agents/$name-$i.codes")
  done
  wait "${pids[@]}"
  sink_mode ok
  local codes all n202
  codes=$(codes_of "${files[@]}")
  all=$(cat "${files[@]}" | wc -l)
  n202=$(cat "${files[@]}" | grep -c '^202$')
  local ok=1
  if [ "$2" = 202 ]; then
    [ "$n202" = "$all" ] && ok=0
  else
    [ "$(cat "${files[@]}" | grep -c '^502$')" = "$all" ] && ok=0
  fi
  result "storage: ${3:-$1}" "$codes ($((agents * batches)) batches)" \
    "$([ "$2" = 202 ] && echo "all 202" || echo "no 202: all 502")" \
    "$([ "$all" = $((agents * batches)) ] && echo "$ok" || echo 1)"
}
attack_storage_slow() { storage_mode slow:1500 202; }
attack_storage_429() { storage_mode status:429 no202; }
attack_storage_500() { storage_mode status:500 no202; }
attack_storage_errors() { storage_mode errors no202; }
attack_storage_html() { storage_mode html no202; }
attack_storage_close_status() { storage_mode close:8 no202 "close in the status line"; }
attack_storage_close_head() { storage_mode close no202 "close in the headers"; }

# The sink takes the bulk requests and never answers; tallyport gives up after its 30 s
# limit (long form) or when the sink is killed (short form, which restarts it at once).
attack_storage_hang() {
  sink_mode hang
  rm -f "$work"/agents/hang-*.codes
  local refused0 i pids=()
  refused0=$(sink_refused)
  for i in $(seq "$agents"); do
    agent "hang-$i" 1 &
    pids+=($!)
  done
  for _ in $(seq 100); do
    [ "$(($(sink_refused) - refused0))" -ge "$agents" ] && break
    sleep 0.1
  done
  local held=$(($(sink_refused) - refused0)) how
  if [ "$short" = 1 ]; then
    sleep 2
    kill -KILL "$sink_pid"
    wait "$sink_pid" 2>/dev/null
    restart_sink
    how="ended by kill -9 of the sink"
  else
    how="held to tallyport's limit"
  fi
  wait "${pids[@]}"
  sink_mode ok
  local all n202
  all=$(cat "$work"/agents/hang-*.codes | wc -l)
  n202=$(cat "$work"/agents/hang-*.codes | grep -c '^202$')
  result "storage: hang" "$held held, $how: $(codes_of "$work"/agents/hang-*.codes)" \
    "no 202" "$([ "$all" = "$agents" ] && [ "$n202" = 0 ] && echo 0 || echo 1)"
}

# Agents keep posting while the sink is killed and, a second later, started again on its port.
attack_storage_kill() {
  rm -f "$work"/agents/kill-*.codes
  local i pids=() per=$((batches * 4))
  for i in $(seq "$agents"); do
    agent "kill-$i" "$per" 0.2 &
    pids+=($!)
  done
  sleep 1
  kill -KILL "$sink_pid"
  wait "$sink_pid" 2>/dev/null
  sleep 1
  restart_sink
  wait "${pids[@]}"
  local last_ok=0
  for i in $(seq "$agents"); do
    [ "$(tail -n 1 "$work/agents/kill-$i.codes")" = 202 ] && last_ok=$((last_ok + 1))
  done
  result "storage: kill -9, restart" "$(codes_of "$work"/agents/kill-*.codes); last batch 202 for $last_ok of $agents agents" \
    "stored again after restart" "$([ "$last_ok" = "$agents" ] && echo 0 || echo 1)"
}

# === soak ===
soak_attacks=(
  "raw garbage -addr \$tp_addr -n 5"
  "raw rapidreset -addr \$tp_addr -n 2000 -seconds 2 -key ${keys[2]}"
  "raw slowloris -addr \$tp_addr -n 10 -seconds 3"
  "raw ping -addr \$tp_addr -n 2000 -seconds 2"
  "raw bigheaders -addr \$tp_addr"
  "raw continuation -addr \$tp_addr -n 200 -seconds 2 -key ${keys[2]}"
  "raw oldtls -addr \$tp_addr"
  "raw plainhttp -addr \$tp_addr"
)
attack_soak() {
  local t0 end
  t0=$(now_ms)
  end=$((t0 + soak_s * 1000))
  : >"$work/soak-rss.log"
  (
    while [ "$(now_ms)" -lt "$end" ] && kill -0 "$tp_pid" 2>/dev/null; do
      echo "$(now_ms) $(status_kb "$tp_pid" VmRSS)" >>"$work/soak-rss.log"
      sleep 2
    done
  ) &
  local sampler=$!
  children+=($sampler)
  # Good traffic: a curl agent over HTTP/1.1 and h2load bursts of 200-event batches over HTTP/2.
  rm -f "$work/agents/soak.codes"
  agent soak 100000 0.1 &
  local good=$!
  children+=($good)
  local i=0 n=0 h2ok=0 h2all=0
  while [ "$(now_ms)" -lt "$end" ]; do
    eval "${soak_attacks[$((i % ${#soak_attacks[@]}))]}" >>"$work/soak-attacks.out" 2>&1
    i=$((i + 1))
    if [ $((i % 4)) = 0 ]; then
      timeout 60 nice -n 10 h2load -n 200 -c 2 -m 10 -d "$work/b200.json" -H "authorization: Bearer ${keys[2]}" \
        "$tp_url/v1/events" >"$work/h2load.out" 2>&1
      n=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$work/h2load.out")
      h2ok=$((h2ok + ${n:-0})) h2all=$((h2all + 200))
      # h2load's 2xx answers are 202s: they count with the agents'.
      [ "${n:-0}" -gt 0 ] && printf '202\n%.0s' $(seq "$n") >>"$work/agents/h2load.codes"
    fi
  done
  touch "$work/agents.stop"
  wait "$good" "$sampler" 2>/dev/null
  local first last overall samples window_ms=$((soak_window * 1000))
  first=$(awk -v a="$t0" -v b=$((t0 + window_ms)) '$1 >= a && $1 < b && $2 > m {m = $2} END {print m + 0}' "$work/soak-rss.log")
  last=$(awk -v a=$((end - window_ms)) '$1 >= a && $2 > m {m = $2} END {print m + 0}' "$work/soak-rss.log")
  overall=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/soak-rss.log")
  samples=$(wc -l <"$work/soak-rss.log")
  result "soak ${soak_s} s: RSS flat" \
    "first ${soak_window} s max $(mib "$first"), last ${soak_window} s max $(mib "$last"), max $(mib "$overall"), $samples samples" \
    "last < first + 64 MiB" "$([ "$first" -gt 0 ] && [ "$last" -lt $((first + 65536)) ] && echo 0 || echo 1)"
  local good_all good_ok
  good_all=$(wc -l <"$work/agents/soak.codes") good_ok=$(grep -c '^202$' "$work/agents/soak.codes")
  result "soak ${soak_s} s: good traffic" \
    "curl $good_ok/$good_all 202, h2load $h2ok/$h2all 2xx, $i attacks in turn" \
    "all 202" "$([ "$good_ok" = "$good_all" ] && [ "$h2ok" = "$h2all" ] && [ "$good_all" -gt 0 ] && echo 0 || echo 1)"
  # The RSS series, one maximum per window.
  note "RSS per ${soak_window} s (max, MiB): $(awk -v t="$t0" -v w="$window_ms" '{k = int(($1 - t) / w); if ($2 > m[k]) m[k] = $2; if (k > K) K = k}
    END {for (k = 0; k <= K; k++) printf "%.0f ", m[k] / 1024}' "$work/soak-rss.log")"
}

started=$(date +%s)
echo "tallyport attacks ($form form): $tallyport, budget $budget_mb MiB"
echo "every line also: alive, /v1/health 200 $health_bound, RSS < $(mib "$rss_bound_kb"), 202s <= sink's bulks, no secret in the output"
start_server

run_attack attack_slow_connections companion
run_attack attack_idle companion
run_attack attack_garbage companion
run_attack attack_old_tls companion
run_attack attack_plain_http companion
run_attack attack_big_headers companion
run_attack attack_declared_length companion
run_attack attack_malformed_json companion
run_attack attack_big_batch companion
run_attack attack_rapid_reset companion
run_attack attack_continuation companion
run_attack attack_settings companion
run_attack attack_ping companion
run_attack attack_h2_streams companion
[ "$short" = 1 ] || run_attack attack_h2_empty_events companion
run_attack attack_storage_slow
run_attack attack_storage_429
run_attack attack_storage_500
run_attack attack_storage_errors
run_attack attack_storage_html
run_attack attack_storage_close_status
run_attack attack_storage_close_head
run_attack attack_storage_hang
run_attack attack_storage_kill
run_attack attack_soak

total_202=$(accepted)
total_bulks=$(sink_bulks)
check "all: 202 answers vs sink's bulks" "$total_202 answered 202, the sink took $total_bulks" "202s <= bulks" \
  "$([ "$total_202" -le "$total_bulks" ] && echo 0 || echo 1)"
echo "ran $(($(date +%s) - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
