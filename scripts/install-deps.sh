#!/usr/bin/env bash
# Installs every Debian package the build, the local store and the tests need.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates curl openssl
  libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev
  librust-blake3-dev liblz4-dev  # lib/xet: BLAKE3's C sources, LZ4
  zlib1g-dev  # lib/git: pack files
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ceph-mon ceph-osd radosgw ceph-common uuid-runtime
  socat
  git-lfs  # Git LFS's own client against the LFS batch (tests/integration/uploads/git_lfs_test.cpp)
  clang-19 libclang-rt-19-dev lld lld-19  # the test build and the fuzzers (scripts/lib.sh)
  chromium  # the web page's browser tests (tests/e2e/ui.test.mjs)
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# npm also serves the build: it installs the web page's libraries
# (src/webui/vendor/package-lock.json) into the build folder.
# Node.js may come from another packaging that bundles npm; only ask for
# Debian's packages when the commands are absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
else
  echo "all packages present"
fi
