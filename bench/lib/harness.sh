# Shared by the scripts that run the real tallyport against tp-sink on loopback
# (bench/memory_stress.sh, bench/attack.sh). Source it from the project root; it defines
# functions and sets nothing until they are called.
#
#   harness_binaries PREFIX TARGETS...  builds TARGETS with the release preset unless TP_BIN_DIR
#                     names a build folder already; sets TP_BIN_DIR, tallyport and sink_bin,
#                     and exits when a program is missing (build log: /tmp/PREFIX-build.PID.log)
#   harness_work PREFIX   makes the work folder $work (kept with TP_KEEP_WORK=1) and the array
#                     $children of process ids killed at exit
#   check NAME FIGURE BOUND OK   one PASS/FAIL line (OK 0 passes); counts $passed and $failed
#   note TEXT...      an indented line under a check
#   make_cert         $work/cert.pem and $work/key.pem, ECDSA P-256 for localhost and 127.0.0.1
#   start_sink NAME [tp-sink flags...]   a tp-sink writing to $work/NAME; sets sink_url and
#                     sink_pid (default address 127.0.0.1:0: pass -addr to choose one)
#   post_batch PROTO OUTFILE   posts $work/big.json as stress-key to $tp_url; "code seconds"
#                     lands in OUTFILE, curl's errors in OUTFILE.err
#   curl_errors FILES...   curl's error lines, one note each
#   free_port, status_kb PID FIELD, mib KB, seconds S   small conversions

harness_binaries() {
  local prefix=$1
  shift
  if [ -z "${TP_BIN_DIR:-}" ]; then
    if ! { cmake --preset release && cmake --build --preset release --target "$@"; } \
        >"/tmp/$prefix-build.$$.log" 2>&1; then
      cat "/tmp/$prefix-build.$$.log" >&2
      exit 1
    fi
    rm -f "/tmp/$prefix-build.$$.log"
    TP_BIN_DIR=build/release
  fi
  tallyport=$TP_BIN_DIR/server/ingest/tallyport
  sink_bin=$TP_BIN_DIR/tests/support/sink/tp-sink
  local b
  for b in "$tallyport" "$sink_bin"; do
    [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }
  done
}

harness_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  children=()
  trap harness_cleanup EXIT
  trap 'echo "interrupted" >&2; exit 124' INT TERM
}
harness_cleanup() {
  local p
  for p in "${children[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${TP_KEEP_WORK:-}" = 1 ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
seconds() { awk -v s="$1" 'BEGIN {printf "%.1f s", s}'; }

passed=0
failed=0
check_format='%-48s %-48s %-30s %s\n'
check() {
  local verdict=PASS
  if [ "$4" = 0 ]; then passed=$((passed + 1)); else verdict=FAIL; failed=$((failed + 1)); fi
  # shellcheck disable=SC2059 # the format is ours
  printf "$check_format" "$1" "$2" "$3" "$verdict"
}
note() { printf '  %s\n' "$*"; }

make_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
}

start_sink() {
  local name=$1
  shift
  local addr=127.0.0.1:0
  if [ "${1:-}" = -addr ]; then
    addr=$2
    shift 2
  fi
  mkdir -p "$work/$name"
  "$sink_bin" -addr "$addr" -dir "$work/$name" -bodies count "$@" >"$work/$name.out" 2>&1 &
  sink_pid=$!
  children+=($sink_pid)
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  sink_url="http://$(sed -n 's/^tp-sink listening on //p' "$work/$name.out")"
  [ "$sink_url" != "http://" ] || { echo "tp-sink did not start" >&2; exit 1; }
}

post_batch() {
  curl -sS "--$1" -o /dev/null -m 120 -w '%{http_code} %{time_total}\n' --cacert "$work/cert.pem" \
    -H 'Authorization: Bearer stress-key' -H 'Content-Type: application/json' \
    --data-binary @"$work/big.json" "$tp_url/v1/events" >"$2" 2>"$2.err"
}
curl_errors() {
  local line
  cat "$@" 2>/dev/null | while read -r line; do note "curl: $line"; done
}
