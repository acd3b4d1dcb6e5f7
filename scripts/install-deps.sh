#!/usr/bin/env bash
# Installs every Debian 12 package Quillbarrow builds, tests and benchmarks with.
# Safe to run repeatedly: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-format libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-pdf-dev libqt6pdfwidgets6 libgl-dev
  libcfitsio-dev zlib1g-dev
  libusb-1.0-0-dev libhidapi-dev libudev-dev libtinyxml-dev libsimpleini-dev libftdi1-dev libfli-dev
  libavahi-client-dev avahi-daemon dbus-daemon iproute2 libexpat1-dev libxml2-utils libindi-dev
  libgtest-dev libgmock-dev libbenchmark-dev libopencv-dev
  fitsverify python3 python3-numpy python3-scipy python3-astropy
  indi-bin xvfb xauth poppler-utils locales fonts-dejavu-core fontconfig
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A comma-decimal locale for the number-parsing tests.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
