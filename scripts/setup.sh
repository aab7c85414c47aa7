#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-json1.81-dev libtomlplusplus-dev libfmt-dev libssl-dev libexpected-dev
  libgtest-dev libgmock-dev librust-blake3-dev librust-paste-dev librust-typenum-dev librust-itoa-dev
  libcurl4-openssl-dev liblzma-dev libarchive-dev zlib1g-dev
  python3 openssl nginx-light curl xz-utils tar zip unzip git e2fsprogs util-linux mount
  sccache redis-server minisign b3sum strace zsh fish
  jq tmux chromium fonts-liberation libpng-dev
  hyperfine lld binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
