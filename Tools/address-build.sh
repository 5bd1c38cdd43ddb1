# Sourced by Tools/test.sh and Tools/fuzz.sh, which share one AddressSanitizer build: made with
# clang and with the fuzz targets. `address_build_settings <folder>` sets the array of the same
# name to the configure settings for that folder. A folder that an earlier version of the scripts
# configured with gcc is configured afresh, since CMake cannot change the compiler of a configured
# folder.
address_build_settings() {
  address_build_settings=(-DTAMSEL_SANITIZE=address,undefined -DCMAKE_C_COMPILER=clang
    -DCMAKE_CXX_COMPILER=clang++ -DTAMSEL_FUZZ=ON)
  [ ! -f "$1/CMakeCache.txt" ] || grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$1/CMakeCache.txt" ||
    address_build_settings+=(--fresh)
}
