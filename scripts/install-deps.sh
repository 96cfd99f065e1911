#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian 12 packages that building and testing need, when they are missing.
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

# libjpeg, libpng and libtiff: the colour profiles and what the decoders report; zlib: the
# checksum of a PNG's profile chunk, and tests; nlohmann-json3-dev (header-only, nothing at run
# time): reading an earlier run's report, and the tests; colord-data (shipped ICC profiles):
# tests; gzip: the manual page; dpkg-dev and file: the Debian package; lintian: the package's
# test; groff-base: the manual page's test; parallel: the test of the README's batch recipes;
# dosfstools, exfatprogs and exfat-fuse: the tests on memory card images;
# libimage-exiftool-perl and libtiff-tools: reading the outputs' EXIF data back; enfuse: the
# tests that blend outputs with their alpha channel, and the README's recipe that does.
packages=(g++ make cmake libopencv-dev libjpeg62-turbo-dev libpng-dev libtiff-dev zlib1g-dev libgtest-dev
          nlohmann-json3-dev libbenchmark-dev colord-data gzip dpkg-dev file lintian groff-base parallel
          dosfstools exfatprogs exfat-fuse libimage-exiftool-perl libtiff-tools enfuse)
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
# apt's own progress is shown: on a fresh machine the download and unpacking take minutes.
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
