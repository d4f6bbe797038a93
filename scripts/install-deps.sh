#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.74-dev libboost-system1.74-dev libboost-thread1.74-dev
  libboost-program-options1.74-dev libboost-date-time1.74-dev
  libboost-serialization1.74-dev libboost-iostreams1.74-dev
  libboost-filesystem1.74-dev libboost-random1.74-dev libboost-math1.74-dev
  libssl-dev zlib1g-dev libeigen3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev python3-numpy
  python3-pytest python3-pandas python3-sklearn python3-scipy python3-sympy python3-matplotlib python3-tqdm
  libjs-chart.js libjs-katex chromium
)
# Installs those of the named packages that are missing; further apt-get
# options come before a "--".
install_missing() {
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}"
}

install_missing -- "${packages[@]}"
# A one-node Slurm cluster for the test of the Slurm launcher (deploy/slurm);
# the test starts its daemons itself, never as services.
install_missing --no-install-recommends -- slurmctld slurmd slurm-client munge
