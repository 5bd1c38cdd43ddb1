#!/usr/bin/env bash
# Tamsel Sendro at work: the editor's stand-in plays a moving test picture with a tone, the plug-in
# streams it live to a receiver started here on the loopback interface, and at the end the recording
# is decoded and judged.
#
#   Tools/demo.sh [--seconds N] [--protocol srt|rtmp|whip]
#
# --seconds: how long to stream (30 unless given); --protocol: the receiver, an SRT listener (the
# default), nginx's RTMP module, or the project's WHIP test endpoint. On a fresh machine it installs
# the Debian packages first and builds into build/, as Tools/test.sh does. It exits with 0 when the
# receiver got at least 95 % of the editor's pictures, at 1920x1080, with audio as long as the video
# within one picture; with 1 when it did not, and with 2 when something did not start.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

usage() {
  sed -n '2,12s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

seconds=30
protocol=srt
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --protocol) protocol="${2:-}"; shift 2 || { usage >&2; exit 2; } ;;
    --help|-h) usage; exit 0 ;;
    *) echo "demo: unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || [ "$seconds" -gt 86400 ]; then
  echo "demo: --seconds takes a whole number of seconds from 1 to 86400" >&2
  exit 2
fi
case "$protocol" in
  srt|rtmp|whip) ;;
  *) echo "demo: --protocol takes srt, rtmp or whip" >&2; exit 2 ;;
esac

readonly control="http://127.0.0.1:62015"
readonly panel="$control/panel/"
# The editor's format that the stand-in plays; the stream keeps its rate.
readonly format=1080p29.97
readonly frame_rate=30000/1001
readonly frame_rate_per_1000=29970  # the same, to the thousandth

say() { printf 'demo: %s\n' "$*"; }
fail() {
  printf 'demo: %s\n' "$*" >&2
  [ -z "${logs:-}" ] || printf 'demo: the logs are in %s\n' "$logs" >&2
  exit 2
}

# --- Install and build ----------------------------------------------------------------------------
"$root/Tools/install-deps.sh"
build="$root/build"
say "building into $build"
cmake -S "$root" -B "$build" -G Ninja -DTAMSEL_SANITIZE="" -DTAMSEL_BUILD_BENCHMARKS=ON >/dev/null
targets=(openio-host OpenIO_Tamsel tamsel-stream-summary)
[ "$protocol" != whip ] || targets+=(tamsel-whip-test-endpoint)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

host_program="$build/Tools/OpenIOHost/openio-host"
summary_program="$build/Tools/StreamSummary/tamsel-stream-summary"
endpoint_program="$build/Tests/tamsel-whip-test-endpoint"

# --- Clean-up: every process started here is stopped by its id, also on Ctrl-C -----------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tamsel-demo-XXXXXX")
host_pid=""
receiver_pid=""
recording=""

# Sends `signal` to `pid` and waits up to `wait_s` seconds for it to end, then kills it. Its exit
# status is left in `stopped_status`.
stopped_status=0
stop_process() {
  local pid="$1" signal="$2" wait_s="$3"
  stopped_status=0
  [ -n "$pid" ] || return 0
  kill -s "$signal" "$pid" 2>/dev/null || true
  local tenths=$((wait_s * 10))
  while kill -0 "$pid" 2>/dev/null && [ "$tenths" -gt 0 ]; do
    sleep 0.1
    tenths=$((tenths - 1))
  done
  kill -0 "$pid" 2>/dev/null && { kill -s KILL "$pid" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || stopped_status=$?
}

clean_up() {
  stop_process "$host_pid" INT 20
  stop_process "$receiver_pid" TERM 5
  # The recording is kept (it is outside $work); the rest goes.
  rm -rf "$work"
}
trap clean_up EXIT
trap 'say "interrupted"; exit 130' INT TERM

# --- The control server's fixed port --------------------------------------------------------------
# Tests that bind the port take the same lock, so the demo never runs beside one of them.
exec {port_lock}>/tmp/tamsel-fixed-port-62015.lock
if ! flock -n "$port_lock"; then
  say "waiting for a test that uses port 62015 to finish"
  flock "$port_lock"
fi
for attempt in $(seq 30); do
  (exec 3<>/dev/tcp/127.0.0.1/62015) 2>/dev/null || break
  [ "$attempt" -lt 30 ] || fail "port 62015 is in use by another program: the plug-in's control server needs it"
  sleep 0.5
done

free_port() {  # $1: tcp or udp
  python3 -c 'import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
with socket.socket(socket.AF_INET, kind) as s:
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])' "$1"
}

wait_for_tcp() {  # $1: port, $2: seconds
  local tenths=$(($2 * 10))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ "$tenths" -gt 0 ] || return 1
    kill -0 "$receiver_pid" 2>/dev/null || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
}

# --- The receiver ---------------------------------------------------------------------------------
recordings="$build/demo"
logs="$recordings/logs"
mkdir -p "$recordings" "$logs"
case "$protocol" in
  srt)
    port=$(free_port udp)
    recording="$recordings/srt-recording.ts"
    rm -f "$recording"
    gst-launch-1.0 -q -e srtsrc "uri=srt://127.0.0.1:$port?mode=listener" ! \
      filesink "location=$recording" >"$logs/receiver.log" 2>&1 &
    receiver_pid=$!
    stream_url="srt://localhost:$port"
    ;;
  rtmp)
    port=$(free_port tcp)
    recording="$recordings/rtmp-recording.flv"
    rm -f "$recording"
    mkdir -p "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $logs/nginx-error.log info;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    application live {
      live on;
      allow publish 127.0.0.1;
      deny publish all;
      deny play all;
      record all;
      record_path $recordings;
      record_unique off;
    }
  }
}
EOF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$logs/nginx-error.log" >"$logs/receiver.log" 2>&1 &
    receiver_pid=$!
    wait_for_tcp "$port" 10 || fail "nginx did not start: $(tail -n 5 "$logs/nginx-error.log" 2>/dev/null)"
    stream_url="rtmp://localhost:$port/live/rtmp-recording"
    ;;
  whip)
    recording="$recordings/whip-recording.mkv"
    rm -f "$recording"
    "$endpoint_program" --record "$recording" >"$logs/receiver.log" 2>&1 &
    receiver_pid=$!
    port=""
    for _ in $(seq 100); do
      port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$logs/receiver.log")
      [ -z "$port" ] && kill -0 "$receiver_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$port" ] || fail "the WHIP test endpoint did not start: $(tail -n 5 "$logs/receiver.log")"
    stream_url="http://localhost:$port/whip/demo"
    ;;
esac
say "receiver: $protocol on this machine (process $receiver_pid), recording to $recording"

# --- The editor's stand-in with the plug-in, in a HOME of its own ---------------------------------
home="$work/home"
settings="$home/.config/Tamsel/Plugins/Avid Media Composer"
mkdir -p -m 0700 "$home" "$home/.config" "$home/.config/Tamsel" "$home/.config/Tamsel/Plugins" "$settings"
# The receiver as the stream key, and the editor's pictures streamed whether or not its clock runs.
(umask 077 && python3 -c 'import json, sys
print(json.dumps({"streamKey": sys.argv[1], "streamingMode": "sendro"}), end="")' \
  "$stream_url" >"$settings/Config.json")

"$host_program" --home "$home" --format "$format" >"$logs/openio-host.out" 2>"$logs/openio-host.log" &
host_pid=$!
say "openio-host started (process $host_pid), plays $format"

# The control server's documents, as the panel asks for them.
panel_request() {  # $1: method, $2: route
  curl -sf --noproxy '*' --max-time 5 -X "$1" -H 'X-Tamsel-Panel: 1' "$control$2"
}
# The streaming status from a combined document; alerts that come with it are shown (the server
# hands each alert to the one document that asks first, and nothing else here asks).
streaming_status() {
  local document
  document=$(panel_request GET /get-combined) || { echo unreachable; return; }
  if [[ "$document" == *'"alerts":'* ]]; then
    python3 -c 'import json, sys
for a in json.loads(sys.argv[1]).get("alerts", []):
    print("alert \"%s\": %s" % (a.get("title", ""), a.get("message", "")))' "$document" |
      while read -r line; do say "$line" >&2; done
  fi
  case "$(sed -n 's/.*"streamingStatusInt":\([0-9]*\).*/\1/p' <<<"$document")" in
    0) echo NotStreaming ;;
    1) echo StartingUp ;;
    2) echo Streaming ;;
    *) echo unknown ;;
  esac
}

# The panel is opened once the editor plays into the device, as a user does.
for _ in $(seq 300); do
  grep -q '^openio-host: frames ' "$logs/openio-host.out" && panel_request GET /get-combined >/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || fail "openio-host ended early: $(tail -n 5 "$logs/openio-host.log")"
  sleep 0.1
done
panel_request GET /get-combined >/dev/null || fail "the control server did not answer on $control"

say "panel: open $panel in a browser to watch and control the stream"
panel_request POST /start-streaming >/dev/null || fail "the control server refused to start streaming"
status=""
for _ in $(seq 300); do
  status=$(streaming_status)
  [ "$status" = Streaming ] && break
  [ "$status" = NotStreaming ] && [ "${started_up:-}" = yes ] && break
  [ "$status" = StartingUp ] && started_up=yes
  sleep 0.1
done
[ "$status" = Streaming ] || fail "streaming did not start (status $status)"
say "streaming to $protocol for $seconds s"

start_ns=$(date +%s%N)
for ((second = 1; second <= seconds; second++)); do
  # Each report on the second of streaming it names, however long the last one took.
  wait_ns=$((start_ns + second * 1000000000 - $(date +%s%N)))
  [ "$wait_ns" -le 0 ] || sleep "$((wait_ns / 1000000000)).$(printf '%09d' $((wait_ns % 1000000000)))"
  status=$(streaming_status)
  frames=$(sed -n 's/^openio-host: frames \([0-9]*\) .*/\1/p' "$logs/openio-host.out" | tail -n 1)
  say "$second/$seconds s: $status, editor frames ${frames:-0}; panel $panel"
  if [ "$status" != Streaming ]; then
    say "streaming ended early"
    break
  fi
done
panel_request POST /stop-streaming >/dev/null || say "the control server did not take the stop request"
stop_ns=$(date +%s%N)
for _ in $(seq 100); do
  [ "$(streaming_status)" = NotStreaming ] && break
  sleep 0.1
done

stop_process "$host_pid" INT 20
host_pid=""
say "$(tail -n 1 "$logs/openio-host.out")"
[ "$stopped_status" -eq 0 ] || say "openio-host ended with status $stopped_status; its log is $logs/openio-host.log"

# What the receiver still holds reaches the file once the sender has gone.
case "$protocol" in
  srt) stop_process "$receiver_pid" INT 5 ;;
  *) stop_process "$receiver_pid" TERM 5 ;;
esac
receiver_pid=""

# The editor's pictures of the time between the status "Streaming" and the stop request.
expected=$(((stop_ns - start_ns) * frame_rate_per_1000 / 1000000000000))
say "the receiver got:"
set +e
"$summary_program" --expect-pictures "$expected" --picture-rate "$frame_rate" "$recording" | sed 's/^/  /'
verdict=${PIPESTATUS[0]}
set -e
case "$verdict" in
  0) say "the stream came through; the recording is $recording" ;;
  1) say "the stream did not come through as it should; the recording is $recording"; exit 1 ;;
  *) say "the recording at $recording could not be read"; exit 2 ;;
esac
