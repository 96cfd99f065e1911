#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, when they are missing.
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(g++ make cmake libopencv-dev libgtest-dev libbenchmark-dev)
# The JPEG and TIFF libraries the image reader uses, for what their decoders report.
packages+=(libjpeg62-turbo-dev libtiff-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "installing ${missing[*]} needs root or sudo" >&2; exit 1; }
  as_root=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
