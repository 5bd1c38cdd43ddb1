#!/usr/bin/env bash
# Builds the project and runs its tests. On a fresh machine this installs the Debian packages first.
#
#   Tools/test.sh                                # ordinary build in build/, every test
#   Tools/test.sh --sanitize address,undefined   # build-address-undefined/, every test
#   Tools/test.sh --sanitize thread --label tsan # build-thread/, the threaded components only
#   Tools/test.sh --sanitize address,undefined --skip-label long
#                                                # without the real-time runs of a minute or more
#   Tools/test.sh --line-tables                  # CI's form: line tables in place of full debug
#                                                # information
#
# The ordinary build makes everything (benchmarks and tools too); a sanitizer build makes only the
# test programs and what they start, and with --label only those of the label. The AddressSanitizer
# build is made with clang and with the fuzzer's coverage feedback, so that Tools/fuzz.sh fuzzes
# with the same build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sanitize=""
label=""
skip_label=""
line_tables=OFF
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    --skip-label) skip_label="$2"; shift 2 ;;
    --line-tables) line_tables=ON; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

"$root/Tools/install-deps.sh"

build="$root/build"
[ -z "$sanitize" ] || build="$root/build-${sanitize//,/-}"
jobs=$(nproc)

settings=(-DTAMSEL_SANITIZE="$sanitize" -DTAMSEL_LINE_TABLES="$line_tables"
  -DTAMSEL_BUILD_BENCHMARKS="$([ -z "$sanitize" ] && echo ON || echo OFF)")
# Configured as Tools/fuzz.sh configures it: one build serves both.
if [ "$sanitize" = address,undefined ]; then
  source "$root/Tools/address-build.sh"
  address_build_settings "$build"
  settings+=("${address_build_settings[@]}")
fi
cmake -S "$root" -B "$build" -G Ninja "${settings[@]}"
targets=()
if [ -n "$label" ]; then
  targets=(--target "tamsel_tests_$label")
elif [ -n "$sanitize" ]; then
  targets=(--target tamsel_tests)
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"

ctest_args=(--test-dir "$build" --output-on-failure -j "$jobs")
[ -z "$label" ] || ctest_args+=(-L "$label")
[ -z "$skip_label" ] || ctest_args+=(-LE "$skip_label")
if [ "$sanitize" = address,undefined ]; then
  address_run_options
elif [ -n "$sanitize" ]; then
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
fi
ctest "${ctest_args[@]}"
