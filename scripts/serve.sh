#!/usr/bin/env bash
# Installs what is missing, builds the programs (release, no sanitizers) and
# starts `ktvqserver-x11 -virtual` with its user interface on the current
# DISPLAY or, when there is none, on a private Xvfb desktop with a window
# manager and a terminal, which it starts and stops with the server. Extra
# arguments go to the server (`RfbPort=N` also chooses the port).
#
# Viewers log in with a password: a fresh random one for each run, or the
# one in KTVQ_PASSWORD. It reaches the server only in its stored form,
# through a private configuration file that is removed at the end.
#
#   [KTVQ_PASSWORD=...] [KTVQ_PREBUILT=DIR] scripts/serve.sh [PARAMETER=VALUE ...]
#   KTVQ_SERVE_DEPS_ONLY=1 scripts/serve.sh
#
# KTVQ_PREBUILT names the build directory of an earlier build (any
# configuration) whose programs to run: nothing is then configured or built,
# and only the private desktop's packages are checked. KTVQ_SERVE_DEPS_ONLY=1
# installs the private desktop's packages and stops.
set -euo pipefail
cd "$(dirname "$0")/.."

# The private desktop's window manager and the fonts that it and the
# terminal need (without them twm exits and the terminal stays unmapped) are
# for this script alone.
install_desktop_packages() {
  local pkg missing=()
  for pkg in twm xfonts-base; do
    dpkg-query -W -f='${Status}' "$pkg" 2> /dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [ -n "${KTVQ_SERVE_DEPS_ONLY:-}" ]; then
  install_desktop_packages
  exit 0
fi
if [ -n "${KTVQ_PREBUILT:-}" ]; then
  BUILD_DIR=$KTVQ_PREBUILT
  if [ ! -f "$BUILD_DIR/cmake_install.cmake" ]; then
    echo "serve.sh: $BUILD_DIR (KTVQ_PREBUILT) is no build directory" >&2
    exit 1
  fi
  # cmake --install writes the list of what it installed there.
  if [ ! -w "$BUILD_DIR" ] && [ ! -w "$BUILD_DIR/install_manifest_server.txt" ]; then
    echo "serve.sh: this account cannot write to $BUILD_DIR (KTVQ_PREBUILT), where" \
      "cmake --install keeps its list of installed files" >&2
    exit 1
  fi
  install_desktop_packages
else
  bash scripts/install-deps.sh
  install_desktop_packages
  BUILD_DIR=${BUILD_DIR:-build-serve}
  launcher=()
  if command -v ccache > /dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_TESTS=OFF -DKQ_BENCH=OFF \
    "${launcher[@]}" > /dev/null
  # Every program: what the run installs below is the build's own list.
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
fi
BUILD_DIR=$(readlink -f -- "$BUILD_DIR")
refviewer=$BUILD_DIR/tools/refviewer/app/refviewer

uid=$(id -u)
# Whether $1 and every directory above it belong to root or to this account
# and nobody else may write to them.
safe_dir() {
  local d owner mode
  d=$(readlink -f -- "$1" 2> /dev/null) || return 1
  [ -d "$d" ] && [ -w "$d" ] || return 1
  while :; do
    read -r owner mode < <(stat -c '%u %a' -- "$d") || return 1
    [ "$owner" = 0 ] || [ "$owner" = "$uid" ] || return 1
    [ $((8#$mode & 8#022)) -eq 0 ] || return 1
    [ "$d" != / ] || return 0
    d=$(dirname -- "$d")
  done
}

pids=()
work_dir=""
run_dir=""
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
# The server first (it ends its agent and user interface), then the desktop
# it served.
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  [ -z "$work_dir" ] || rm -rf "$work_dir"
  [ -z "$run_dir" ] || rm -rf "$run_dir"
}
trap cleanup EXIT
# A hang-up of the terminal (or ssh session) stops the run as Ctrl-C does.
trap 'exit 0' INT TERM HUP
work_dir=$(mktemp -d)

# The programs run from a fresh directory of this run that only this account
# (or root) can change, as every directory above it: run as root, the server
# refuses helpers that another account could swap, and a clone under /tmp is
# no such place. For root that is below /run (else
# /var/lib or /opt); for another account below its runtime directory
# (XDG_RUNTIME_DIR, /run/user/UID), else its home directory when that is safe.
if [ "$uid" -eq 0 ]; then
  bases=(/run /var/lib /opt)
else
  bases=(${XDG_RUNTIME_DIR:+"$XDG_RUNTIME_DIR"} "/run/user/$uid" ${HOME:+"$HOME"})
fi
for base in "${bases[@]}"; do
  safe_dir "$base" || continue
  run_dir=$(mktemp -d "$(readlink -f -- "$base")/ktvq-serve.XXXXXX") && break
done
if [ -z "$run_dir" ]; then
  echo "serve.sh: none of ${bases[*]} is a directory that only this account (or root) can" \
    "change, as every directory above it; set XDG_RUNTIME_DIR to one" >&2
  exit 1
fi
# Readable by all: a user interface started as the desktop's user runs from
# here too.
chmod 755 "$run_dir"
# The server with every helper it starts, as the build lists them.
cmake --install "$BUILD_DIR" --component server --prefix "$run_dir" > /dev/null
bin=$run_dir/bin

# Features that need a system service, and why each is off when it is.
off=()
backend=/usr/lib/cups/backend/ktvq
# What the server asks of the backend: root's, run by its owner alone.
backend_usable() {
  local owner mode
  read -r owner mode < <(stat -L -c '%u %a' -- "$backend" 2> /dev/null) || return 1
  [ -f "$backend" ] && [ "$owner" = 0 ] && [ $((8#$mode & 8#100)) -ne 0 ] &&
    [ $((8#$mode & 8#011)) -eq 0 ]
}
if ! LC_ALL=C lpstat -r 2> /dev/null | grep -qx "scheduler is running"; then
  off+=("printing: no CUPS scheduler runs here (lpstat -r)")
elif [ "$uid" -eq 0 ]; then
  if [ -f "$BUILD_DIR/app/ktvqprintbackend/ktvq" ]; then
    # Root's with mode 0700: CUPS runs it as root only then.
    cmake --install "$BUILD_DIR" --component printbackend > /dev/null
  else
    off+=("printing: $BUILD_DIR holds no print backend (app/ktvqprintbackend/ktvq)")
  fi
elif ! backend_usable; then
  off+=("printing: the print backend $backend is not installed (serve.sh run as root" \
    "installs it)")
fi
# Asking must not start a sound server.
echo "autospawn = no" > "$work_dir/pulse-client.conf"
if ! PULSE_CLIENTCONFIG=$work_dir/pulse-client.conf timeout 10 pactl info > /dev/null 2>&1; then
  off+=("desktop audio: no PulseAudio server answers this account (pactl info)")
fi
avahi=$(command -v avahi-daemon || echo /usr/sbin/avahi-daemon)
if ! "$avahi" --check 2> /dev/null; then
  off+=("DNS-SD advertisement: no Avahi daemon runs (the server logs \"Daemon not" \
    "running (-26)\")")
fi
# As the user interface looks: a session bus already there, on which the
# service runs or can be started.
notifications() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
  local call=(timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus
    /org/freedesktop/DBus)
  "${call[@]}" org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications \
    2> /dev/null | grep -q "boolean true" && return 0
  "${call[@]}" org.freedesktop.DBus.ListActivatableNames 2> /dev/null |
    grep -q '"org.freedesktop.Notifications"'
}
if ! notifications; then
  off+=("desktop notifications: no notification service on a session bus" \
    "(DBUS_SESSION_BUS_ADDRESS)")
fi

if [ -z "${DISPLAY:-}" ]; then
  # The X server picks a free display number itself and writes it to
  # descriptor 3 once it accepts clients, so a second copy of this script
  # never races for the same number.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3> "$work_dir/display" \
    > /dev/null 2>&1 &
  pids+=($!)
  n=""
  for _ in $(seq 100); do
    if [ "$(wc -l < "$work_dir/display")" -ge 1 ]; then
      n=$(tr -dc 0-9 < "$work_dir/display")
      break
    fi
    running "${pids[-1]}" || break
    sleep 0.1
  done
  if [ -z "$n" ]; then
    echo "serve.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$n"
  # Windows are placed at once: by default twm waits for the user to place
  # each new one, and the desktop stays empty.
  printf 'RandomPlacement\nNoGrabServer\n' > "$work_dir/twmrc"
  twm -f "$work_dir/twmrc" > /dev/null 2>&1 &
  pids+=($!)
  xterm > /dev/null 2>&1 &
  pids+=($!)
  echo "Started a private desktop on $DISPLAY (Xvfb, twm, xterm)."
  # The desktop is this account's own.
  start_ui=1
elif [ "$uid" -eq 0 ]; then
  # Root serving a desktop shows the user interface to the desktop's user.
  start_ui=2
else
  start_ui=1
fi

port=""
shopt -s nocasematch
for arg in "$@"; do
  if [[ $arg =~ ^-?rfbport=([0-9]+)$ ]]; then port=${BASH_REMATCH[1]}; fi
done
shopt -u nocasematch
if [ -z "$port" ]; then
  dpy=${DISPLAY#*:}
  dpy=${dpy%%.*}
  # The program's own rule: 5900 + N up to display 99, then each hundred
  # displays skips a hundred ports.
  if [ "$dpy" -lt 100 ]; then
    port=$((5900 + dpy))
  else
    port=$((7000 + dpy + 100 * ((dpy - 100) / 100)))
  fi
fi
password=${KTVQ_PASSWORD:-}
if [ -z "$password" ]; then
  # The classic password type uses the first eight characters.
  password=$(LC_ALL=C tr -dc 'A-Za-z0-9' < /dev/urandom | head -c 8 || true)
fi
# The stored form for the classic type, which needs the text back: the
# settings below offer it beside the encrypted types.
stored=$(printf '%s\n' "$password" | "$bin/ktvqstoredpasswd" -classic)
conf="$work_dir/serve.conf"
(
  umask 077
  printf 'Authentication=TvqAuth\nEncryption=PreferOn\nPassword=%s\n' "$stored" > "$conf"
)

"$bin/ktvqserver-x11" -virtual -tvqconfigfile "$conf" "RfbPort=$port" "StartUI=$start_ui" \
  Log=*:stderr:30 "$@" &
server=$!
pids+=("$server")

# The inodes of the sockets that listen on TCP port $1.
listeners() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2> /dev/null
}
# Whether process $1 holds a socket listening on port $2.
listens() {
  local inode fd
  for inode in $(listeners "$2"); do
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2> /dev/null)" != "socket:[$inode]" ] || return 0
    done
  done
  return 1
}
# The banner comes once viewers can connect. The server retries a port that
# another program holds; a port still held after a few seconds is reported.
waited=0
until listens "$server" "$port"; do
  if ! running "$server"; then
    echo "serve.sh: ktvqserver-x11 ended before it listened on port $port" >&2
    exit 1
  fi
  if [ "$waited" -ge 50 ] && [ -n "$(listeners "$port")" ]; then
    echo "serve.sh: port $port is taken by another program; stop it or choose another" \
      "port (scripts/serve.sh RfbPort=N)" >&2
    exit 1
  fi
  if [ "$waited" -ge 600 ]; then
    echo "serve.sh: ktvqserver-x11 did not listen on port $port within a minute" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done

# One line, one space between the addresses.
read -r -a address_list <<< "$(hostname -I 2> /dev/null || true)"
addresses="${address_list[*]}"
# Other viewers commonly read HOST::PORT as a port and HOST:N as display N
# (port 5900 + N, for the displays below 100).
forms="HOST::$port"
[ "$port" -lt 5900 ] || [ "$port" -gt 5999 ] || forms="$forms or HOST:$((port - 5900))"
cat << EOF
Serving DISPLAY=$DISPLAY with ktvqserver-x11 -virtual on all addresses, port $port
(this machine: ${addresses:-127.0.0.1}). The reference viewer connects to
HOST:$port (one colon, then the port); other viewers commonly take $forms.

  Password: $password
  Viewers log in with it: the classic password type, or the RSA-based types
  with an empty user name. Anyone who has it sees and controls this desktop.
  Only the RSA-based types that encrypt (RA2, offered first) protect the
  session; with RA2ne or the classic password type (the reference viewer's)
  it crosses the network in the clear.

Connect with the reference viewer, e.g. a screenshot (the first update may
still be black while the agent starts; it ends half a second after the last):
  KTVQ_PASSWORD='$password' $refviewer \\
    -passwordenv KTVQ_PASSWORD -updates 2 -idle 500 -ppm shot.ppm 127.0.0.1:$port
README.md has a line for each feature.

Control commands reach this server from this account with its display:
  DISPLAY=$DISPLAY $bin/ktvqserver-x11 -virtual -getconnections
  (likewise -reload, -stop, -getconfig NAME, -disconnect ...)
EOF
if [ "${#off[@]}" -gt 0 ]; then
  echo "Off here, for want of a system service:"
  printf '  %s\n' "${off[@]}"
fi
echo "Without a cloud configured the log shows \"... no cloud is configured\"; that is expected."
echo "Ctrl-C stops the server."
wait "$server"
