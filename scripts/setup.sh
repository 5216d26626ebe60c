#!/usr/bin/env bash
# Installs every package the build, the program and the tests need on Debian 12.
# Idempotent and non-interactive; quick when everything is already installed.
set -euo pipefail

PACKAGES=(
  # build and tests
  build-essential g++ cmake ninja-build pkg-config git ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # ThreadSanitizer runtime and setarch for the runtime tests under TSan
  libtsan2 util-linux
  # fuzz targets (libFuzzer ships with clang)
  clang-14 libclang-rt-14-dev
  # async runtime, WebSocket, TLS
  libboost1.81-dev libssl-dev ca-certificates
  # blocking HTTP
  libcurl4-openssl-dev
  # QUIC (ngtcp2 itself comes from bookworm-backports, below)
  libgnutls28-dev debian-archive-keyring
  # JSON, TOML
  nlohmann-json3-dev libtomlplusplus-dev
  # SQLite
  libsqlite3-dev libsqlitecpp-dev sqlite3
  # secret store, and a real one for the tests
  libsecret-1-dev gnome-keyring dbus dbus-x11 libsecret-tools
  # windows and web views, and a display for their tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev xvfb xauth imagemagick
  # command line, logging, time zones, UUIDs, compressed assets
  libcli11-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev tzdata uuid-dev
  libbrotli-dev brotli
  # compressed answers of the fake peers
  zlib1g-dev libzstd-dev
  # front end and its browser tests
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# A machine that already ships Node.js (with npm) keeps it; otherwise take Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "[setup] system packages present"
fi

# ngtcp2 1.x from Debian's own bookworm-backports suite: bookworm's 0.12.1 never frees a stream
# the server opened. The suite gets a sources file of its own, signed by Debian's archive key;
# backports are never preferred by default, so only these packages come from it.
BACKPORTS_SOURCES=/etc/apt/sources.list.d/debian-bookworm-backports.sources
BACKPORTS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
needs_backports=""
for p in "${BACKPORTS[@]}"; do
  v="$(dpkg-query -W -f='${Status} ${Version}' "$p" 2>/dev/null || true)"
  case "$v" in
    "install ok installed "[1-9]*) ;;
    *) needs_backports=1 ;;
  esac
done
if [ -n "$needs_backports" ]; then
  echo "[setup] installing from bookworm-backports: ${BACKPORTS[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if [ ! -f "$BACKPORTS_SOURCES" ]; then
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      $SUDO tee "$BACKPORTS_SOURCES" >/dev/null
  fi
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
fi

# msgpack-c, the reference the MessagePack benchmark times the decoder against: Debian's build,
# unpacked under /opt rather than installed, because its -dev package pulls Boost 1.74 and that
# cannot be installed beside 1.81. Only a benchmark uses it: a failure here fails nothing else.
MSGPACK_C_ROOT=/opt/kestrix2/msgpack-c
if [ ! -f "$MSGPACK_C_ROOT/usr/lib/x86_64-linux-gnu/libmsgpackc.a" ]; then
  echo "[setup] unpacking msgpack-c for the MessagePack benchmark"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  debs="$(mktemp -d)"
  chmod 755 "$debs"  # apt downloads as its own unprivileged user
  if (cd "$debs" && apt-get download -q libmsgpack-dev) >/dev/null 2>&1; then
    $SUDO mkdir -p "$MSGPACK_C_ROOT"
    $SUDO dpkg-deb -x "$debs"/libmsgpack-dev_*.deb "$MSGPACK_C_ROOT"
  else
    echo "[setup] msgpack-c could not be fetched: bench_l2_decode will run without its reference"
  fi
  rm -rf "$debs"
fi

# Front-end packages, once the front end exists.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/ui/package.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules" ]; then
    echo "[setup] installing front-end packages"
    (cd "$here/ui" && npm ci --no-audit --no-fund)
  fi
fi
