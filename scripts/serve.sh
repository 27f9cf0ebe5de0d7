#!/usr/bin/env bash
# Installs what is missing, builds the programs (release, no sanitizers) and
# starts `ktvqserver-x11 -virtual` on the current DISPLAY or, when there is
# none, on a private Xvfb desktop with a window manager and a terminal, which
# it starts and stops with the server. Extra arguments go to the server.
#
#   scripts/serve.sh [PARAMETER=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The private desktop's window manager is for this script alone.
if ! dpkg-query -W -f='${Status}' twm 2> /dev/null | grep -q "install ok installed"; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends twm
fi

BUILD_DIR=${BUILD_DIR:-build-serve}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_TESTS=OFF -DKQ_BENCH=OFF \
  > /dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ktvqserver-x11 ktvqagent
# The server finds its helper programs only beside itself.
bin="$BUILD_DIR/bin"
mkdir -p "$bin"
cp -f "$BUILD_DIR/app/ktvqserver-x11/ktvqserver-x11" "$BUILD_DIR/app/ktvqagent/ktvqagent" "$bin/"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ -z "${DISPLAY:-}" ]; then
  n=1
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  export DISPLAY=":$n"
  twm > /dev/null 2>&1 &
  pids+=($!)
  xterm > /dev/null 2>&1 &
  pids+=($!)
  echo "Started a private desktop on $DISPLAY (Xvfb, twm, xterm)."
fi

dpy=${DISPLAY#*:}
dpy=${dpy%%.*}
port=$((5900 + dpy))
cat << EOF
Serving DISPLAY=$DISPLAY with ktvqserver-x11 -virtual.
A viewer connects to localhost:$port (loopback only; there is no password
type yet, so this setup never offers anything but the None type to loopback).
This version of the program does not listen for viewers yet: it starts,
reads its settings and stops on Ctrl-C; the listening layer comes next.
EOF
"$bin/ktvqserver-x11" -virtual Log=*:stderr:30 "$@" &
pids+=($!)
wait "${pids[-1]}"
