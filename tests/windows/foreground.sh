# The foreground run of the Windows programs under Wine: tlsmint.exe writes a certificate
# that Linux openssl parses, and tallyport.exe -config serves Linux curl over HTTPS with the
# OpenSearch stand-in behind it. Sourced by scripts/test-windows, in the run folder, with its
# helpers and variables ($tallyport, $tlsmint, $limit, $opensearch_port). Ends with stops by
# Ctrl+C; a server still running after a failed check is left as $server_pid.

# --- tlsmint.exe ---------------------------------------------------------------------------

if timeout "$limit" wine "$tlsmint" -out-cert server.crt -out-key server.key \
  </dev/null >tlsmint.out 2>tlsmint.err; then
  pass "tlsmint.exe writes a certificate and a key"
else
  fail "tlsmint.exe writes a certificate and a key" "$(tail -n 5 tlsmint.err)"
fi

certParses() {
  openssl x509 -in server.crt -noout -text >x509.txt 2>x509.err &&
    grep -Eq 'prime256v1|P-256' x509.txt &&
    grep -q 'DNS:localhost' x509.txt &&
    grep -q 'IP Address:127.0.0.1' x509.txt
}
check "openssl x509 parses the certificate (P-256, localhost, 127.0.0.1)" certParses

keyMatches() {
  local from_key from_cert
  from_key=$(openssl pkey -in server.key -pubout 2>/dev/null) &&
    from_cert=$(openssl x509 -in server.crt -noout -pubkey 2>/dev/null) &&
    [ -n "$from_key" ] && [ "$from_key" = "$from_cert" ]
}
check "the key file holds the certificate's private key" keyMatches

# --- tallyport.exe in the foreground -------------------------------------------------------

writeConfig() {
  cat >config.json <<JSON
{
  "listen_addr": "127.0.0.1:$1",
  "metrics_addr": "127.0.0.1:$2",
  "tls_cert": "server.crt",
  "tls_key": "server.key",
  "opensearch_url": "http://127.0.0.1:$opensearch_port",
  "api_keys": {"smoke-key": {"agent_id": "smoke-agent", "os": "windows"}}
}
JSON
}

# healthStatus PORT [CURL ARGS...]: prints "<status> <HTTP version>" of GET /v1/health.
healthStatus() {
  local port=$1
  shift
  curl -s --max-time 10 --cacert server.crt "$@" -o health.body \
    -w '%{http_code} %{http_version}' "https://127.0.0.1:$port/v1/health" 2>/dev/null
}

# Starts the server in the foreground of a Wine process and waits until /v1/health answers,
# the process ends, or the time runs out; sets $port, $server_pid (the timeout process) and
# $up. A port taken meanwhile by another process is retried with a new one.
startServer() {
  local attempt deadline
  if [ -n "$server_pid" ]; then # left by a failed check
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
  port=""
  up=0
  for attempt in 1 2 3; do
    port=$(freePort)
    metrics_port=$(freePort)
    writeConfig "$port" "$metrics_port"
    timeout $((limit * 3)) wine "$tallyport" -config config.json \
      </dev/null >tallyport.out 2>tallyport.err &
    server_pid=$!
    deadline=$((SECONDS + limit))
    while ((SECONDS < deadline)); do
      if ! kill -0 "$server_pid" 2>/dev/null; then
        break
      fi
      if [ "$(healthStatus "$port" --http1.1)" = "200 1.1" ]; then
        up=1
        break
      fi
      sleep 0.5
    done
    ((up)) && return 0
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
    stopWine
    echo "test-windows: tallyport.exe did not come up on port $port (attempt $attempt):"
    tail -n 5 tallyport.err
  done
  return 1
}

if startServer; then
  pass "tallyport.exe -config serves /v1/health over HTTPS"
else
  fail "tallyport.exe -config serves /v1/health over HTTPS"
  finish
fi

startupLine() {
  grep -q '^\[tallyport\] ' tallyport.out && grep -q "$port" tallyport.out
}
check "the start-up line goes to standard output" startupLine

healthOver() {
  local want=$1
  shift
  [ "$(healthStatus "$port" "$@")" = "200 $want" ] && [ "$(cat health.body)" = "ok" ]
}
check "GET /v1/health over HTTP/1.1 answers 200 \"ok\"" healthOver 1.1 --http1.1
check "GET /v1/health over HTTP/2 answers 200 \"ok\"" healthOver 2 --http2
check "TLS 1.2 handshake" healthOver 1.1 --http1.1 --tlsv1.2 --tls-max 1.2
check "TLS 1.3 handshake" healthOver 1.1 --http1.1 --tlsv1.3

eventsWithoutKey() {
  local code
  code=$(curl -s --max-time 10 --cacert server.crt -o /dev/null -w '%{http_code}' \
    -X POST -H 'Content-Type: application/json' --data '[{"message":"x"}]' \
    "https://127.0.0.1:$port/v1/events")
  [ "$code" = 401 ]
}
check "POST /v1/events without a key answers 401" eventsWithoutKey

eventsStored() {
  local code
  code=$(curl -s --max-time 30 --cacert server.crt -o events.body -w '%{http_code}' \
    -X POST -H 'Authorization: Bearer smoke-key' -H 'Content-Type: application/json' \
    --data '[{"message":"from the smoke test","Channel":"System"}]' \
    "https://127.0.0.1:$port/v1/events")
  [ "$code" = 202 ] &&
    grep -q '^POST /_bulk.*"agent.id":"smoke-agent"' requests.log &&
    grep -q '^PUT /agent-heartbeat/_doc/smoke-agent ' requests.log
}
check "POST /v1/events with a key answers 202 after the bulk write and the heartbeat" eventsStored

metricsServed() {
  curl -s --max-time 10 -o metrics.body "http://127.0.0.1:$metrics_port/metrics" &&
    grep -q '^tallyport_events_stored_total 1$' metrics.body &&
    grep -q '^tallyport_http_requests_total{route="/v1/events",code="401"} 1$' metrics.body &&
    grep -qE '^process_resident_memory_bytes [1-9]' metrics.body &&
    grep -qE '^process_open_fds [0-9]' metrics.body && # Wine counts no handles: 0

    grep -qE '^process_start_time_seconds [1-9]' metrics.body &&
    [ "$(curl -s --max-time 10 "http://127.0.0.1:$metrics_port/ready")" = ready ]
}
check "metrics_addr serves /metrics (the batches counted, the process figures) and /ready" \
  metricsServed

stillRunning() { kill -0 "$server_pid" 2>/dev/null; }
check "the server is still running after the requests" stillRunning

# --- Stopping by Ctrl+C --------------------------------------------------------------------
# Wine turns a SIGINT sent to the program's own process (the child of timeout; sent to timeout,
# the signal would reach the whole process group, wineserver included) into a console Ctrl+C
# event. Ctrl+Break and the closing of a console window cannot be sent this way from Linux and
# are not tried here.

ctrlC() {
  local pid
  pid=$(pgrep -P "$server_pid" | head -n 1)
  [ -n "$pid" ] && kill -INT "$pid"
}

# Waits until the server has ended, at most $limit seconds; its exit code in $server_status.
awaitServerEnd() {
  local deadline=$((SECONDS + limit))
  while kill -0 "$server_pid" 2>/dev/null && ((SECONDS < deadline)); do
    sleep 0.2
  done
  kill -0 "$server_pid" 2>/dev/null && return 1
  wait "$server_pid"
  server_status=$?
  server_pid=""
}

# Waits until connecting to the server is refused, at most $limit seconds, while it runs.
awaitRefused() {
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    curl -s --max-time 5 --cacert server.crt -o /dev/null "https://127.0.0.1:$port/v1/health"
    [ $? = 7 ] && kill -0 "$server_pid" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Posts a batch in the background (its answer code goes to held.code) and waits until the
# stand-in has logged its bulk request, which it then holds as bulk.delay says.
postHeldBatch() {
  local before deadline
  before=$(grep -c '^POST /_bulk' requests.log)
  curl -s --max-time $((limit * 2)) --cacert server.crt -o /dev/null -w '%{http_code}' \
    -X POST -H 'Authorization: Bearer smoke-key' --data '[{"message":"held"}]' \
    "https://127.0.0.1:$port/v1/events" >held.code 2>/dev/null &
  held_pid=$!
  deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    (($(grep -c '^POST /_bulk' requests.log) > before)) && return 0
    sleep 0.2
  done
  return 1
}

# The log lines without their date and time.
logMessages() { cut -d' ' -f3- tallyport.err; }

# Exit code 0. Wine's server gives a process that has ended about half a second to be gone on
# the Unix side too and then kills it (status 137); tallyport.exe leaves its I/O threads to the
# system at its end, which Wine, on a busy machine, does not always manage in that time. The
# Windows exit code is then not to be seen: the checks rest on the last line the program writes
# and on the absence of any other.
endedWithZero() { [ "$server_status" = 0 ] || [ "$server_status" = 137 ]; }

stopsOnCtrlC() {
  ctrlC && awaitServerEnd && endedWithZero && [ "$(logMessages)" = "stopped by Ctrl+C" ]
}
check "Ctrl+C stops tallyport.exe with one line \"stopped by Ctrl+C\" and exit code 0" stopsOnCtrlC

# A batch in flight is answered before the process ends.
echo 5 >bulk.delay
heldBatchAnswered() {
  startServer && postHeldBatch && ctrlC && awaitRefused && awaitServerEnd &&
    wait "$held_pid" && [ "$(cat held.code)" = 202 ] && endedWithZero &&
    [ "$(logMessages)" = "stopped by Ctrl+C" ]
}
check "after Ctrl+C, connections are refused and the batch in flight still gets 202" \
  heldBatchAnswered

# While the server waits for a batch that is never answered, a second Ctrl+C ends it at once
# (the system's default handler; Wine's exit code differs from Windows', so it is not
# compared): no "stopped" line, as the wait would have ended with one after 10 seconds.
echo 600 >bulk.delay
secondCtrlCEnds() {
  startServer && postHeldBatch && ctrlC && awaitRefused && ctrlC && awaitServerEnd &&
    [ -z "$(logMessages)" ] && { wait "$held_pid" || true; } && [ "$(cat held.code)" = 000 ]
}
check "a second Ctrl+C during the stop ends tallyport.exe at once" secondCtrlCEnds
rm -f bulk.delay
if [ -n "${held_pid:-}" ]; then
  kill "$held_pid" 2>/dev/null
  wait "$held_pid" 2>/dev/null
fi
