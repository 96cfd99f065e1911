#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, generates a small synthetic focus stack in sample-stack/
# and aligns it there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DSTACKALIGN_TESTS=OFF
rm -rf sample-stack
build/tools/make_focus_stack sample-stack --frames 8
# "-a" with a length argument of 2 + the length of "sample-stack/" cuts that directory off
# every image argument and runs inside it.
build/src/driver/stackalign -a xxxxxxxxxxxxxxx sample-stack/frame_*.jpg
echo "aligned images: $(pwd)/sample-stack/a0000.tif ... a0007.tif"
