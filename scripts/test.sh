#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tool and its tests, and runs the whole suite with CTest;
# then again under AddressSanitizer and UndefinedBehaviorSanitizer. Both passes set every option
# they rely on, whatever an earlier command (scripts/sample.sh, say) left in the build folders,
# and CTest fails when it finds no test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DSTACKALIGN_TESTS=ON -DSTACKALIGN_SANITIZE=OFF
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTACKALIGN_TESTS=ON -DSTACKALIGN_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j"$(nproc)"
