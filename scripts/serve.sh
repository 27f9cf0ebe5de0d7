#!/usr/bin/env bash
# Installs what is missing, builds the programs (release, no sanitizers) and
# starts `ktvqserver-x11 -virtual` with its user interface on the current
# DISPLAY or, when there is none, on a private Xvfb desktop with a window
# manager and a terminal, which it starts and stops with the server. Extra
# arguments go to the server.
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
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKQ_TESTS=OFF -DKQ_BENCH=OFF \
  "${launcher[@]}" > /dev/null
# The server's target puts its agent, helpers and user interface beside it.
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ktvqserver-x11 refviewer_app \
  ktvqstoredpasswd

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
bin=""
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
  [ -z "$bin" ] || rm -rf "$bin"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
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
  bin=$(mktemp -d "$(readlink -f -- "$base")/ktvq-serve.XXXXXX") && break
done
if [ -z "$bin" ]; then
  echo "serve.sh: none of ${bases[*]} is a directory that only this account (or root) can" \
    "change, as every directory above it; set XDG_RUNTIME_DIR to one" >&2
  exit 1
fi
# Readable by all: a user interface started as the desktop's user runs from
# here too.
chmod 755 "$bin"
for program in ktvqserver-x11 ktvqagent ktvqserverui ktvqpamhelper; do
  install -m 755 "$BUILD_DIR/app/ktvqserver-x11/$program" "$bin/"
done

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

# One line, one space between the addresses.
read -r -a address_list <<< "$(hostname -I 2> /dev/null || true)"
addresses="${address_list[*]}"
cat << EOF
Serving DISPLAY=$DISPLAY with ktvqserver-x11 -virtual on all addresses, port $port
(this machine: ${addresses:-127.0.0.1}); a viewer connects to HOST::$port or
HOST:$((port - 5900)).

  Password: $password
  Viewers log in with it: the classic password type, or the RSA-based types
  with an empty user name. Anyone who has it sees and controls this desktop.
  Only the RSA-based types that encrypt (RA2, offered first) protect the
  session; with RA2ne or the classic password type (the reference viewer's)
  it crosses the network in the clear.

Connect with the reference viewer, e.g. a screenshot (the first update may
still be black while the agent starts; it ends half a second after the last):
  KTVQ_PASSWORD='$password' $BUILD_DIR/tools/refviewer/app/refviewer \\
    -passwordenv KTVQ_PASSWORD -updates 2 -idle 500 -ppm shot.ppm 127.0.0.1:$port
or over UDP at protocol 6.0, the picture as RTP video:
  KTVQ_PASSWORD='$password' $BUILD_DIR/tools/refviewer/app/refviewer \\
    -proto 6.0 -transport sctp -passwordenv KTVQ_PASSWORD -idle 1500 -ppm shot.ppm 127.0.0.1:$port
and, with a PulseAudio server reachable from this session, ten seconds of the
desktop's sound as Opus into a WAV file:
  KTVQ_PASSWORD='$password' $BUILD_DIR/tools/refviewer/app/refviewer \
    -proto 6.0 -transport sctp -passwordenv KTVQ_PASSWORD -audio opus \
    -audiowav sound.wav -audiofor 10000 127.0.0.1:$port
Ctrl-C stops the server.
EOF
"$bin/ktvqserver-x11" -virtual -tvqconfigfile "$conf" "RfbPort=$port" "StartUI=$start_ui" \
  Log=*:stderr:30 "$@" &
pids+=($!)
wait "${pids[-1]}"
