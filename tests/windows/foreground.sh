# The foreground run of the Windows programs under Wine: tlsmint.exe writes a certificate
# that Linux openssl parses, and tallyport.exe -config serves Linux curl over HTTPS with the
# OpenSearch stand-in behind it. Sourced by scripts/test-windows, in the run folder, with its
# helpers and variables ($tallyport, $tlsmint, $limit, $opensearch_port); leaves the server
# running as $server_pid on $port.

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
# the process ends, or the time runs out. A port taken meanwhile by another process is
# retried with a new one.
port=""
up=0
for attempt in 1 2 3; do
  port=$(freePort)
  writeConfig "$port"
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
  ((up)) && break
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
  stopWine
  echo "test-windows: tallyport.exe did not come up on port $port (attempt $attempt):"
  tail -n 5 tallyport.err
done

if ((up)); then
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

stillRunning() { kill -0 "$server_pid" 2>/dev/null; }
check "the server is still running after the requests" stillRunning
