# Sourced by test.sh and tsan.sh: configures "$BUILD_DIR" as a test build
# with the sanitizer flags given as arguments. Line tables only, the
# libraries and programs at -O1 (under the sanitizers it compiles in two
# thirds of the time of -O2, and the tests, which wait on processes and
# sockets far more than they compute, run as fast), test programs at -Og
# (at -O0 the simulations some of them run took three times as long) and
# without UndefinedBehaviorSanitizer, which stays on every library and
# program (on the tests' own code it was a third of their compile time),
# unity builds (16 test files a batch: their shared headers and
# instantiations are compiled once), test programs linked without -pie
# (ctest starts one per test, and relocating a sanitized
# position-independent program is a third of its start), lld as the linker
# when installed; ccache when installed, never required.
configure_test_build() {
  local extra=()
  if command -v ccache > /dev/null; then
    extra=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if command -v ld.lld > /dev/null; then
    extra+=(-DKQ_LINKER=lld)
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" -DKQ_WERROR=ON -DKQ_TESTS=ON \
    -DKQ_LINE_TABLES_ONLY=ON "-DKQ_TEST_COMPILE_OPTIONS=-Og;-fno-sanitize=undefined" \
    -DKQ_UNITY=ON -DKQ_UNITY_TEST_BATCH_SIZE=16 \
    -DKQ_TEST_LINK_OPTIONS=-no-pie \
    "$@" "${extra[@]}"
}
