#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds into the given directory (default: build) with any extra CMake options.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
