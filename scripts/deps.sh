#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only those missing:
# every package the configure looks for (pkg-config finds libmodbus) and the tools
# the tests run.
set -euo pipefail
PACKAGES=(cmake ninja-build g++ pkg-config clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libtomlplusplus-dev libmodbus-dev
          python3-pymodbus python3-serial socat mbpoll libmosquitto-dev nlohmann-json3-dev
          mosquitto mosquitto-clients python3-paho-mqtt openssl help2man lintian
          libcpp-httplib-dev prometheus chromium curl)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  # Optional packages may be absent from a mirror; install what exists, report the rest.
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"; then
    for p in "${missing[@]}"; do
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p" ||
        echo "deps: could not install $p (tests that need it will skip)"
    done
  fi
fi
