#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan and runs each one on a copy of its seed corpus
# (Fuzz/Corpus/<name>), printing executions and time per target. They are built in the
# AddressSanitizer build of Tools/test.sh (build-address-undefined/), which is configured for them.
#
#   Tools/fuzz.sh                     # every target for 30 s, one after another
#   Tools/fuzz.sh --seconds 600 --jobs 3
#                                     # 10 minutes each, three targets at a time
#   Tools/fuzz.sh --only stream-destination --seconds 60
#
# A target that finds a fault stops at once and leaves its reproducer in
# build-address-undefined/findings/<name>/; the script then fails. Replay one with
#   build-address-undefined/Fuzz/tamsel-fuzz-<name> <reproducer>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

seconds=30
jobs=1
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

"$root/Tools/install-deps.sh"

# Configured as Tools/test.sh --sanitize address,undefined configures it.
build="$root/build-address-undefined"
source "$root/Tools/address-build.sh"
address_build_settings "$build"
cmake -S "$root" -B "$build" -G Ninja "${address_build_settings[@]}" -DTAMSEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target tamsel_fuzzers -j "$(nproc)"

# A leak is a finding too: libFuzzer looks for one after every input that leaves memory allocated.
address_run_options

targets=()
for seeds in "$root"/Fuzz/Corpus/*/; do
  name=$(basename "$seeds")
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target named $only" >&2; exit 2; }

# Runs one target; its log is build-address-undefined/logs/<name>.log.
run_target() {
  local name="$1"
  local corpus="$build/corpus/$name" findings="$build/findings/$name" log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  cp -n "$root/Fuzz/Corpus/$name"/* "$corpus"/
  # The plug-in's own log lines ("[0x<thread>] …", one per refused input) are left out.
  set +e
  "$build/Fuzz/tamsel-fuzz-$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" 2>&1 | grep -av '^\[0x' >"$log"
  local status=${PIPESTATUS[0]}
  set -e
  local runs time
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no finding (slowest input ${time:-?} s)"
  else
    echo "fuzz $name: FINDING after ${runs:-?} executions; see $log and $findings/"
    grep -m1 -E "ERROR|broken rule|runtime error" "$log" || true
  fi
  return "$status"
}

failed=0
if [ "$jobs" -le 1 ]; then
  for name in "${targets[@]}"; do run_target "$name" || failed=1; done
else
  running=0
  for name in "${targets[@]}"; do
    run_target "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || failed=1; running=$((running - 1)); fi
  done
  while [ "$running" -gt 0 ]; do wait -n || failed=1; running=$((running - 1)); done
fi
exit "$failed"
