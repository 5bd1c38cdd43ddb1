# Sourced by Tools/test.sh and Tools/fuzz.sh, which share one AddressSanitizer build: made with
# clang and with the fuzz targets. `address_build_settings <folder>` sets the array of the same
# name to the configure settings for that folder. A folder that an earlier version of the scripts
# configured with gcc is configured afresh, since CMake cannot change the compiler of a configured
# folder. `address_run_options` exports the sanitizers' options for a run of the build's programs.
address_build_settings() {
  address_build_settings=(-DTAMSEL_SANITIZE=address,undefined -DCMAKE_C_COMPILER=clang
    -DCMAKE_CXX_COMPILER=clang++ -DTAMSEL_FUZZ=ON)
  [ ! -f "$1/CMakeCache.txt" ] || grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$1/CMakeCache.txt" ||
    address_build_settings+=(--fresh)
}

# The sanitizers' options for the build's programs and every program they start (Tools/soak.py
# gives openio-host the same): the first report ends the program, and LeakSanitizer looks for leaks
# whenever one exits, leaving out only the libraries' blocks that Tools/lsan.supp names (and GLib's
# first quark block, which every program of the build leaves out itself). Each allocation's stack
# is walked in full, through the libraries built without frame pointers, so that a report and a
# suppression name whose block it is.
address_run_options() {
  local tools
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0"
  export LSAN_OPTIONS="suppressions=$tools/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
