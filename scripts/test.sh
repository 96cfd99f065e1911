#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the tool and its tests, and runs the whole suite with CTest;
# then again under AddressSanitizer and UndefinedBehaviorSanitizer, all but the packaging tests
# and the signal cases named below. Both passes set every option
# they rely on, whatever an earlier command (scripts/sample.sh, say) left in the build folders,
# and CTest fails when it finds no test. Both passes run whatever the first one gives; the last
# line sums them up ("N passed, N failed", and ", N skipped" where tests were skipped), and the
# status is the first failing pass's, 0 when both passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Runs CTest in the build folder given first, with the options that follow, its results kept
# as JUnit XML in that folder.
run_pass() {
  local folder=$1
  shift
  rm -f "$root/$folder/test-results.xml"
  ctest --test-dir "$folder" --output-on-failure --no-tests=error -j"$(nproc)" \
      --output-junit "$root/$folder/test-results.xml" "$@"
}

# The count named (tests, failures, skipped, disabled) in a pass's results; 0 without results.
count_of() {
  local file="$root/$1/test-results.xml"
  [ -f "$file" ] || { echo 0; return; }
  sed -n "s/^[[:space:]]*$2=\"\([0-9]*\)\".*/\1/p" "$file" | head -n 1 | grep . || echo 0
}

status=0
scripts/install-deps.sh
scripts/build.sh build -DSTACKALIGN_TESTS=ON -DSTACKALIGN_SANITIZE=OFF
run_pass build || status=$?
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
    run_pass build-sanitize -E "$same_path_as_int" || { sanitized=$?; [ "$status" -ne 0 ] || status=$sanitized; }

total=0 failed=0 skipped=0
for folder in build build-sanitize; do
  total=$((total + $(count_of "$folder" tests)))
  failed=$((failed + $(count_of "$folder" failures)))
  skipped=$((skipped + $(count_of "$folder" skipped) + $(count_of "$folder" disabled)))
done
summary="$((total - failed - skipped)) passed, $failed failed"
[ "$skipped" -eq 0 ] || summary+=", $skipped skipped"
echo "$summary"
exit "$status"
