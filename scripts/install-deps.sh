#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the programs need.
# Quick when everything is already there: apt runs only for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzstd-dev libmbedtls-dev libjpeg62-turbo-dev
  libopus-dev libspeexdsp-dev
  locales-all tzdata
  openssl
  python3
  clang-format
  xfonts-75dpi pcf2bdf
  xvfb
  xserver-xorg-core xserver-xorg-video-dummy
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev libxrandr-dev libxi-dev xterm xdotool x11-apps xclip x11-xserver-utils
  tinyproxy
  libpam0g-dev libpam-oath oathtool
  freeradius
  libgtk-3-dev
  cups-daemon cups-client libcups2
  iproute2 nftables
  pulseaudio pulseaudio-utils
  avahi-daemon avahi-utils dbus libavahi-client3
  krb5-kdc krb5-admin-server krb5-user libgssapi-krb5-2
  libldap-2.5-0
  slapd ldap-utils libsasl2-modules-gssapi-mit
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
