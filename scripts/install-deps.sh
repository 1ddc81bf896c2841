#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and apt-get update runs only
# when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev
  zlib1g-dev libzstd-dev libisal-dev
  libfmt-dev libspdlog-dev
  liblmdb-dev
  # The anchor of the small-entry store benchmark.
  libleveldb-dev
  nlohmann-json3-dev prometheus-cpp-dev
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev libcurl4-openssl-dev
  curl nghttp2-client
  python3-aiosmtpd openssl
  # reference next-fire times for the cron parser's tests
  python3-croniter
  libcli11-dev libtomlplusplus-dev libargon2-dev
  clang-16 libclang-rt-16-dev lld-16 wabt
  # The built-in plugins: C for wasm32 over the WASI C library; jq is the reference of their tests.
  wasi-libc libclang-rt-16-dev-wasm32 jq
  libzip-dev libre2-dev libsqlite3-dev
  # Reference tools and fixture makers of the native parser tests.
  zip unzip qpdf poppler-utils ffmpeg libimage-exiftool-perl
  python3-reportlab python3-pil python3-docx python3-openpyxl python3-odf
  # The reference of the string measure tests.
  python3-jellyfish
  # The portal's browser tests drive Debian's Chromium; nginx-light is the
  # reference server of the portal benches.
  chromium fonts-noto-color-emoji nginx-light wrk
  # The reference hasher of the verify bench.
  b3sum
  # The replication tests' fake peer runs on python3; rsync is the reference of the pull benches.
  python3 rsync
  # The cluster tests cut a node off in a network namespace of their own.
  iproute2 nftables
)

# The browser driver of tests/portal, from its lock file (downloads no browser).
install_portal_driver() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/portal"
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules/playwright-core" ]; then
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_portal_driver
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_portal_driver
