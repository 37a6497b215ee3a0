#!/usr/bin/env bash
# Installs what building, running and testing Virels needs on Debian 12, and only what is missing.
# Safe to run again: each step checks first. Needs root or sudo.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
# shellcheck source=versions.env
. "$here/versions.env"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing() {
  local out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi
}

# Mesa 25 first, from backports: Debian 12's Mesa 22 is refused by the GPU library, and installing the
# desktop packages first would pin the old Mesa and leave the backports ones unresolvable.
list=/etc/apt/sources.list.d/${MESA_SUITE}.sources
if [ ! -f "$list" ]; then
  $SUDO tee "$list" >/dev/null <<SRC
Types: deb
URIs: http://deb.debian.org/debian
Suites: ${MESA_SUITE}
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  updated=0
fi
mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
case "$mesa_version" in
  2[5-9].*) mesa_ok=1 ;;
  *) mesa_ok=0 ;;
esac
# The window library's development package needs the backports' libdrm, libgbm and Wayland headers
# first (Mesa 25 brings newer Wayland libraries than Debian 12's headers accept), and libdw1 to match
# the libelf that Mesa 25 brings (the sound server needs it), or apt reports held packages.
backports=(mesa-vulkan-drivers libvulkan1 libdrm-dev libgbm-dev libwayland-dev libegl-dev libdw1)
if [ "$mesa_ok" -eq 0 ] || [ -n "$(missing "${backports[@]}")" ]; then
  apt_update
  $SUDO apt-get install -y -qq -t "$MESA_SUITE" "${backports[@]}"
fi

packages=(
  build-essential g++ cmake git pkg-config ca-certificates
  nodejs npm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsdl2-dev libasound2-dev alsa-utils libasound2-plugins pulseaudio pulseaudio-utils libfreetype-dev librsvg2-dev libcairo2-dev
  libpng-dev libjpeg62-turbo-dev libwebp-dev libfftw3-dev libharfbuzz-dev
  libavformat-dev libavcodec-dev libswresample-dev libswscale-dev libavutil-dev ffmpeg
  fonts-inter-variable
  xvfb xauth x11-apps imagemagick xdotool libxfixes-dev libxdamage-dev libxext-dev openbox
  desktop-file-utils appstream weston
  dbus pipewire pipewire-bin wireplumber pipewire-pulse
  clang-14 libclang-rt-14-dev
  slurm-wlm munge
)
need=$(missing "${packages[@]}")
# The tests start their own PipeWire; on a machine whose desktop has none, the login sessions keep the
# sound server they had, so the user services of the PipeWire packages installed here stay switched off.
declare -A pipewire_units=(
  [pipewire]="pipewire.socket pipewire.service"
  [pipewire-pulse]="pipewire-pulse.socket pipewire-pulse.service"
  [wireplumber]="wireplumber.service"
)
new_units=""
for p in $need; do new_units="$new_units ${pipewire_units[$p]:-}"; done
# Slurm and munge are here for the cluster test alone, which starts a private cluster of its own: on a
# machine that had neither, the system services their packages enable are switched off again.
declare -A cluster_units=([slurm-wlm]="slurmctld.service slurmd.service" [munge]="munge.service")
new_system_units=""
for p in $need; do new_system_units="$new_system_units ${cluster_units[$p]:-}"; done
# Node and npm may come from another source than Debian's; only install Debian's when absent.
command -v node >/dev/null 2>&1 && need=$(echo "$need" | tr ' ' '\n' | grep -v -x nodejs | tr '\n' ' ' || true)
command -v npm >/dev/null 2>&1 && need=$(echo "$need" | tr ' ' '\n' | grep -v -x npm | tr '\n' ' ' || true)
need=$(echo "$need" | xargs)
if [ -n "$need" ]; then
  apt_update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq $need
  if [ -n "${new_units// /}" ] && command -v systemctl >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    $SUDO systemctl --global disable $new_units >/dev/null 2>&1 || true
  fi
  if [ -n "${new_system_units// /}" ] && command -v systemctl >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    $SUDO systemctl disable --now $new_system_units >/dev/null 2>&1 || true
  fi
fi

# The GPU library: a prebuilt shared library from npm, kept in a project-local, git-ignored folder.
dest="$root/third_party/webgpu"
lib="$dest/node_modules/$WEBGPU_NPM_PACKAGE/libwebgpu_wrapper.so"
have=""
if [ -f "$dest/node_modules/$WEBGPU_NPM_PACKAGE/package.json" ]; then
  have=$(node -p "require('$dest/node_modules/$WEBGPU_NPM_PACKAGE/package.json').version" 2>/dev/null || true)
fi
if [ "$have" != "$WEBGPU_NPM_VERSION" ] || [ ! -f "$lib" ]; then
  mkdir -p "$dest"
  (cd "$dest" && npm install --no-save --no-audit --no-fund --ignore-scripts --prefix "$dest" \
     "$WEBGPU_NPM_PACKAGE@$WEBGPU_NPM_VERSION" >/dev/null)
fi
test -f "$lib" || { echo "install-deps: $lib is missing after npm install" >&2; exit 1; }
echo "install-deps: ready"
