# The service life of tallyport.exe through Wine's service control manager: install with a
# configuration path that holds a space (registration read back), start, serve, interrogate,
# stop, start again on a running service, start arguments, remove while running, a second
# install, and the two failures a service must report with a non-zero exit code (a
# configuration that fails to load, a certificate that is missing). Sourced by
# scripts/test-windows in the run folder, after tests/windows/foreground.sh, with its helpers
# and variables ($tallyport, $svcquery, $limit, $opensearch_port, $server_pid).
#
# System error texts are compared by code: tp-svcquery prints the text that tallyport prints
# for a code, since Wine words them differently from Windows.

# --- Set-up ----------------------------------------------------------------------------------

service=VantrelTallyport

# Wine starts every automatic service again when a new Wine session starts: one long-lived
# process keeps this part in one session, so only the test's own start commands start it.
timeout $((limit * 10)) wine "$svcquery" sleep $((limit * 10)) </dev/null >keeper.out 2>&1 &
keeper_pid=$!

# The foreground server is done; its port and process are not needed any more.
if [ -n "$server_pid" ]; then
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
fi

# The program runs from a folder whose name has a space, so the registered command line
# quotes it; the configuration sits in another such folder with the certificate beside it.
mkdir -p "svc bin" "svc conf"
cp "$tallyport" "svc bin/tallyport.exe"
cp server.crt server.key "svc conf/"
svc_port=$(freePort)
writeServiceConfig() { # [TLS CERT NAME] [CONFIG TEXT]
  if [ -n "${2:-}" ]; then
    printf '%s' "$2" >"svc conf/config.json"
    return
  fi
  cat >"svc conf/config.json" <<JSON
{
  "listen_addr": "127.0.0.1:$svc_port",
  "tls_cert": "${1:-server.crt}",
  "tls_key": "server.key",
  "opensearch_url": "http://127.0.0.1:$opensearch_port",
  "api_keys": {"service-key": {"agent_id": "service-agent", "os": "windows"}}
}
JSON
}
writeServiceConfig

# tp ARGS...: runs the installed copy of tallyport.exe; its status in tp_status, its output in
# tp.out and tp.err with Windows line ends made Linux ones.
tp() {
  timeout "$limit" wine "svc bin/tallyport.exe" "$@" </dev/null >tp.out 2>tp.err
  tp_status=$?
  sed -i 's/\r$//' tp.out tp.err # Windows line ends
}
# q ARGS...: runs tp-svcquery; its output in q.out, its status returned.
q() {
  local status
  timeout "$limit" wine "$svcquery" "$@" </dev/null >q.out 2>q.err
  status=$?
  sed -i 's/\r$//' q.out
  return "$status"
}
# fatalIs TEXT: tallyport ended with status 1 and the fatal line (after the log's date and
# time) TEXT.
fatalIs() {
  local line
  line=$(tail -n 1 tp.err)
  [ "$tp_status" = 1 ] && [ "${line#????/??/?? ??:??:?? }" = "$1" ]
}
# message CODE: the text tallyport prints for a system error code.
message() {
  q message "$1" && cat q.out
}
# windowsPath PATH: PATH as Wine's programs see it (Z:\...).
windowsPath() {
  timeout "$limit" winepath -w "$1" </dev/null >winepath.out 2>/dev/null && tr -d '\r' <winepath.out
}
# statusIs WANT: the service's status line becomes WANT within the time limit.
statusIs() {
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    q status "$service" && [ "$(cat q.out)" = "$1" ] && return 0
    sleep 0.2
  done
  echo "service status: $(cat q.out), want $1"
  return 1
}
serviceHealth() {
  [ "$(healthStatus "$svc_port" --http1.1)" = "200 1.1" ] && [ "$(cat health.body)" = "ok" ]
}
serviceGone() {
  local _
  for _ in $(seq $((limit * 10))); do
    if ! q status "$service" && [ "$(cat q.out)" = "error=1060" ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# notServing: nothing answers on the service's port any more.
notServing() {
  ! curl -s --max-time 5 --cacert server.crt -o /dev/null "https://127.0.0.1:$svc_port/v1/health"
}

exe_w=$(windowsPath "$PWD/svc bin/tallyport.exe")
config_w=$(windowsPath "$PWD/svc conf/config.json")

# --- Install -------------------------------------------------------------------------------

tp install -config 'svc conf\config.json'
installed() {
  local want
  want=$(printf '%s\n%s' \
    "Installed service \"$service\" (binPath: \"${exe_w//\\/\\\\}\" -config \"${config_w//\\/\\\\}\")" \
    "Start it with: tallyport.exe start   (or: net start $service)")
  [ "$tp_status" = 0 ] && [ "$(cat tp.out)" = "$want" ]
}
check "install -config <relative path with a space> prints both lines" installed

registration=$(printf '%s\n' \
  "type=16" "start=2" "error=0" \
  "binpath=\"$exe_w\" -config \"$config_w\"" \
  "display=Vantrel Tallyport" \
  "account=LocalSystem" \
  "description=Receives agent events over HTTPS and indexes them into OpenSearch (Vantrel).")
registered() {
  q config "$service" && [ "$(cat q.out)" = "$registration" ]
}
check "the registration reads back: own process, automatic, errors ignored, quoted command line" \
  registered

installTwice() {
  tp install -config other.json
  fatalIs "install: service $service already exists -- run 'tallyport.exe remove' first" &&
    [ ! -s tp.out ] && registered
}
check "install again fails and leaves the registration as it was" installTwice

# --- Start, serve, interrogate -------------------------------------------------------------

started() {
  tp start
  [ "$tp_status" = 0 ] && [ "$(cat tp.out)" = "Started $service" ] &&
    statusIs "state=4 accepted=5 win32=0 specific=0"
}
check "start: the service reaches running, accepting stop and shutdown" started
check "the service serves /v1/health over HTTPS" serviceHealth

serviceStores() {
  local code
  code=$(curl -s --max-time 30 --cacert server.crt -o /dev/null -w '%{http_code}' \
    -X POST -H 'Authorization: Bearer service-key' -H 'Content-Type: application/json' \
    --data '[{"message":"from the service"}]' "https://127.0.0.1:$svc_port/v1/events")
  [ "$code" = 202 ] && grep -q '^POST /_bulk.*"agent.id":"service-agent"' requests.log
}
check "the service stores a batch" serviceStores

interrogated() {
  q control "$service" 4 && [ "$(cat q.out)" = "state=4 accepted=5 win32=0 specific=0" ]
}
check "an interrogation answers running" interrogated

# A user-defined control code reaches the service whatever it accepts; it changes nothing.
userControl() {
  q control "$service" 128 && [ "$(cat q.out)" = "state=4 accepted=5 win32=0 specific=0" ] &&
    serviceHealth
}
check "a control code the service does not know changes nothing" userControl

startRunning() {
  local text
  text=$(message 1056) && tp start && fatalIs "start: $text" && [ ! -s tp.out ]
}
check "start on a running service fails with error 1056's text" startRunning

# --- Stop ----------------------------------------------------------------------------------

stopped() {
  tp stop
  [ "$tp_status" = 0 ] && [ "$(cat tp.out)" = "Stop requested, state=3" ] &&
    statusIs "state=1 accepted=0 win32=0 specific=0" && notServing
}
check "stop prints \"Stop requested, state=3\"; stopped with exit code 0" stopped

stopStopped() {
  local text
  text=$(message 1062) && tp stop && fatalIs "stop: $text"
}
check "stop on a stopped service fails with error 1062's text" stopStopped

# Start arguments are not the configuration: the service keeps its own -config.
startArguments() {
  q start "$service" -config 'Z:\nowhere\config.json' &&
    statusIs "state=4 accepted=5 win32=0 specific=0" && serviceHealth
}
check "start arguments do not change the configuration" startArguments

# --- Remove and install again --------------------------------------------------------------

removeRunning() {
  tp remove
  [ "$tp_status" = 0 ] && [ "$(cat tp.out)" = "Removed service $service" ] && serviceGone &&
    notServing
}
check "remove on a running service stops it and deletes it" removeRunning

removeMissing() {
  local text
  text=$(message 1060) && tp remove && fatalIs "remove: service $service not found: $text"
}
check "remove of a missing service fails with \"not found\" and error 1060's text" removeMissing

reinstalled() {
  tp install -config 'svc conf\config.json'
  [ "$tp_status" = 0 ] && registered && q status "$service" &&
    [ "$(cat q.out)" = "state=1 accepted=0 win32=1077 specific=0" ]
}
check "install after remove registers the service again" reinstalled

# --- Failures end with exit code 1 ---------------------------------------------------------

badConfig() {
  writeServiceConfig "" '{"listen_addr": '
  tp start
  [ "$tp_status" = 0 ] && statusIs "state=1 accepted=0 win32=1 specific=0"
}
check "a configuration that fails to load stops the service with exit code 1" badConfig

goodAgain() {
  writeServiceConfig
  tp start && statusIs "state=4 accepted=5 win32=0 specific=0" && tp stop &&
    statusIs "state=1 accepted=0 win32=0 specific=0"
}
check "with the configuration mended it starts and stops cleanly" goodAgain

missingCertificate() {
  writeServiceConfig missing.crt
  tp start
  [ "$tp_status" = 0 ] && statusIs "state=1 accepted=0 win32=1 specific=0"
}
check "a missing certificate stops the service with exit code 1" missingCertificate

tp remove
kill "$keeper_pid" 2>/dev/null
wait "$keeper_pid" 2>/dev/null
keeper_pid=""
