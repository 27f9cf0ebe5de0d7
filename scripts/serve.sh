#!/usr/bin/env bash
# Installs what is missing, builds the programs (release, no sanitizers) and
# starts `ktvqserver-x11 -virtual` on the current DISPLAY or, when there is
# none, on a private Xvfb desktop with a window manager and a terminal, which
# it starts and stops with the server. Extra arguments go to the server.
#
# Viewers log in with a password: a fresh random one for each run, or the
# one in KTVQ_PASSWORD. It reaches the server only in its stored form,
# through a private configuration file that is removed at the end.
#
#   [KTVQ_PASSWORD=...] scripts/serve.sh [PARAMETER=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The private desktop's window manager and the fonts that it and the
# terminal need (without them twm exits and the terminal stays unmapped) are
# for this script alone.
desktop_packages=(twm xfonts-base)
missing=()
for pkg in "${desktop_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2> /dev/null | grep -q "install ok installed" ||
    missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build-serve}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_TESTS=OFF -DKQ_BENCH=OFF \
  > /dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ktvqserver-x11 ktvqagent refviewer_app \
  ktvqstoredpasswd
# The server finds its helper programs only beside itself.
bin="$BUILD_DIR/bin"
mkdir -p "$bin"
cp -f "$BUILD_DIR/app/ktvqserver-x11/ktvqserver-x11" "$BUILD_DIR/app/ktvqagent/ktvqagent" "$bin/"

pids=()
work_dir=""
# Whether the child still runs (an ended one stays a zombie until waited for).
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
# SIGTERM, then SIGKILL after ten seconds.
stop_pid() {
  kill "$1" 2> /dev/null || return 0
  for _ in $(seq 100); do
    running "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}
# The server first (it ends its agent), then the desktop it served.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  [ -z "$work_dir" ] || rm -rf "$work_dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
work_dir=$(mktemp -d)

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
  # Windows are placed at once: by default twm waits for the user to place
  # each new one, and the desktop stays empty.
  printf 'RandomPlacement\nNoGrabServer\n' > "$work_dir/twmrc"
  twm -f "$work_dir/twmrc" > /dev/null 2>&1 &
  pids+=($!)
  xterm > /dev/null 2>&1 &
  pids+=($!)
  echo "Started a private desktop on $DISPLAY (Xvfb, twm, xterm)."
fi

dpy=${DISPLAY#*:}
dpy=${dpy%%.*}
# The program's own rule: 5900 + N up to display 99, then each hundred
# displays skips a hundred ports.
if [ "$dpy" -lt 100 ]; then
  port=$((5900 + dpy))
else
  port=$((7000 + dpy + 100 * ((dpy - 100) / 100)))
fi
password=${KTVQ_PASSWORD:-}
if [ -z "$password" ]; then
  # The classic password type uses the first eight characters.
  password=$(LC_ALL=C tr -dc 'A-Za-z0-9' < /dev/urandom | head -c 8 || true)
fi
# The stored form for the classic type, which needs the text back: the
# settings below offer it beside the encrypted types.
stored=$(printf '%s\n' "$password" | "$BUILD_DIR/tools/storedpasswd/ktvqstoredpasswd" -classic)
conf="$work_dir/serve.conf"
(
  umask 077
  printf 'Authentication=TvqAuth\nEncryption=PreferOn\nPassword=%s\n' "$stored" > "$conf"
)

addresses=$(hostname -I 2> /dev/null || true)
cat << EOF
Serving DISPLAY=$DISPLAY with ktvqserver-x11 -virtual on all addresses, port $port
(this machine: ${addresses:-127.0.0.1}).

  Password: $password
  Viewers log in with it: the classic password type, or the RSA-based types
  with an empty user name. Anyone who has it sees and controls this desktop.

Connect with the reference viewer, e.g. a screenshot after two updates (the
first one may still be black):
  KTVQ_PASSWORD='$password' $BUILD_DIR/tools/refviewer/app/refviewer \\
    -passwordenv KTVQ_PASSWORD -updates 2 -ppm shot.ppm 127.0.0.1:$port
Ctrl-C stops the server.
EOF
# StartUI=0: the user-interface program is not part of the build yet.
"$bin/ktvqserver-x11" -virtual -tvqconfigfile "$conf" "RfbPort=$port" StartUI=0 \
  Log=*:stderr:30 "$@" &
pids+=($!)
wait "${pids[-1]}"
