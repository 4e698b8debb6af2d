# Sourced by scripts/run and scripts/test: installs the packages the build needs.
# Each script names its own list; nothing is installed when all are present.
tovan_install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "All $# packages it needs are installed."
    return 0
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

TOVAN_BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config libfmt-dev nlohmann-json3-dev libssl-dev
  libcurl4-openssl-dev libicu-dev libboost1.81-dev libboost-url1.81-dev libbrotli-dev brotli
  libqrcodegencpp-dev libsqlite3-dev libsimdjson-dev libnghttp2-dev libgtest-dev libgmock-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev libsystemd-dev libarchive-dev)

tovan_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  echo "$n"
}
