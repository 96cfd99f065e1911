#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tool and its tests, and runs the whole suite with CTest;
# then again under AddressSanitizer and UndefinedBehaviorSanitizer, all but the packaging tests
# and the signal cases named below. Both passes set every option
# they rely on, whatever an earlier command (scripts/sample.sh, say) left in the build folders,
# and CTest fails when it finds no test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DSTACKALIGN_TESTS=ON -DSTACKALIGN_SANITIZE=OFF
ctest --test-dir build --output-on-failure --no-tests=error -j"$(nproc)"
scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTACKALIGN_TESTS=ON -DSTACKALIGN_SANITIZE=ON
# The leak checker stops every thread at exit and reads their thread-local storage; with
# Debian 12's C library it can read a bogus range for storage that a library allocated lazily
# and crash ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal error") after
# a test has passed. Not following those lazy allocations avoids it; leaks are still found.
# The interrupt test's cases for signals beyond INT, TERM and HUP go through the same code as
# those three, signal number aside, and take some eight seconds each under the sanitizers: they
# run in the Release pass only.
same_path_as_int='^Signals/Interrupted\.WhileWritingLeavesNoPartialFile/(QUIT|XCPU|USR1|USR2|ALRM|VTALRM|PROF|PWR|RT[0-9]+)$'
ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j"$(nproc)" -E "$same_path_as_int"
