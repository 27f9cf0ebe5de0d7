#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test; then the RTP media library's tests under ThreadSanitizer
# (scripts/tsan.sh). Exits non-zero on any failure.
#
# Kept cheap for a 2-core machine: line tables only (enough for sanitizer
# stack traces), the libraries at -O1 and the test programs at -Og (their
# own code without UndefinedBehaviorSanitizer), unity
# builds for every test program and the libraries that take part, test
# programs linked without -pie (each test is a process of its own), and lld as
# the linker when installed. ccache is used when installed, never required.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/install-deps.sh
# A test runs scripts/serve.sh, whose private desktop needs packages of its own.
KTVQ_SERVE_DEPS_ONLY=1 bash scripts/serve.sh

BUILD_DIR=${BUILD_DIR:-build-test}
JOBS=${JOBS:-$(nproc)}
# Most tests wait on child programs and sockets rather than compute, so
# several share a core; the cap keeps the sanitized processes' memory in
# bounds on a large machine.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 4 < 24 ? JOBS * 4 : 24))}

. scripts/configure-test-build.sh
configure_test_build -DKQ_SANITIZE=ON -DKQ_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
ctest --output-on-failure -j "$TEST_JOBS" --timeout 300
cd "$ROOT"

# The media library's threads under ThreadSanitizer (a build of its own).
JOBS="$JOBS" BUILD_DIR="${TSAN_BUILD_DIR:-build-tsan}" bash scripts/tsan.sh
