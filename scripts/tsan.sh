#!/usr/bin/env bash
# Builds the RTP media library's tests, the audio sender's and the audio
# library's (and what they link) with ThreadSanitizer and runs them: the
# threaded packetisers, the video sender and the audio capture restarts hand
# frames, packets and source changes between threads. Exits non-zero on any failure or
# race. scripts/test.sh runs it after the main suite.
#
#   scripts/tsan.sh        (BUILD_DIR, default build-tsan; JOBS, default nproc)
#
# Line tables only, the libraries at -O1 and the test programs at -Og, as in
# scripts/test.sh; ccache is used when installed, never required. A race in
# the project's code is fixed, never suppressed; suppressions (third-party
# code only) would go into TSAN_OPTIONS.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}

. scripts/configure-test-build.sh
configure_test_build -DKQ_TSAN=ON -DKQ_BENCH=OFF > /dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target rtp_tests rtpenc_tests aud_tests

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$BUILD_DIR"
# A label is every test of one library's test program.
ctest --output-on-failure -j "$JOBS" --timeout 300 -L '^(rtp|rtpenc|aud)$'
