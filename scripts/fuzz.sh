#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (fuzzer, address and
# undefined-behaviour sanitizers) and runs each for SECONDS (default 60),
# PARALLEL (default 3) at a time. CI builds the same targets with the
# ordinary compiler and replays their seeds (fuzz/CMakeLists.txt).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 60 xml json
#
# Each target starts from the seeds in fuzz/corpus/<name>/ (copied, so the
# committed seeds stay as they are) and leaves what it found in
# $BUILD_DIR/findings/<name>/ with its log; the script exits non-zero when any
# target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${BUILD_DIR:-build-fuzz}
PARALLEL=${PARALLEL:-3}
JOBS=${JOBS:-4}

bash scripts/install-deps.sh
# clang and its sanitizer and fuzzer runtimes.
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKQ_LINE_TABLES_ONLY=ON \
  -DKQ_FUZZ=ON -DKQ_TESTS=OFF -DKQ_BENCH=OFF -DKQ_WERROR=ON "${launcher[@]}" > /dev/null

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^kq_fuzz(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: fresh working corpus from the seeds, then the run.
run_one() {
  local name=$1 dir="$BUILD_DIR/findings/$1"
  rm -rf "$dir" && mkdir -p "$dir/corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$dir/corpus/"; fi
  # Seeds taken from files the project ships: the SEEDS of the target's line
  # in fuzz/CMakeLists.txt, a ".gz" one inflated.
  local seed
  for seed in $(sed -n "s/^kq_fuzz($name .*SEEDS \([^)]*\)).*/\1/p" "$root/fuzz/CMakeLists.txt"); do
    case $seed in
      *.gz) gunzip -c "$root/$seed" > "$dir/corpus/$(basename "$seed" .gz)" ;;
      *) cp "$root/$seed" "$dir/corpus/" ;;
    esac
  done
  if "$BUILD_DIR/fuzz/${name}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" > "$dir/log" 2>&1; then
    echo "$name: no finding ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" |
      grep -o '[0-9]*$') inputs)"
  else
    echo "$name: FINDING, see $dir/log and $dir/crash-* / $dir/timeout-* / $dir/oom-*"
    return 1
  fi
}
export -f run_one
export root BUILD_DIR SECONDS_EACH

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}' || status=1
exit $status
