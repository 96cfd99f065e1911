#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Speed and memory of stackalign against the I/O floor (decoding every input and encoding every
# output once, nothing else, on as many threads as the tool uses; with OpenCV's TIFF writer, and
# with the tool's own, which writes the same files in less time), per-stage times of one run,
# peak memory and output identity of the bounded-memory path, and the stage micro-benchmarks.
#
#   bench/run_benchmarks.sh [SCRATCH_DIR]      (default /tmp/stackalign-bench; never in the repository)
#
# Overrides (environment):
#   BENCH_STACKS         stacks for the table and the stage times: FRAMESxWIDTHxHEIGHT, generated
#                        as JPEG, or FRAMESxWIDTHxHEIGHT.png as PNG, FRAMESxWIDTHxHEIGHT.png16 or
#                        .tif16 as 16-bit PNG or TIFF (with a smooth gradient; the tool runs with
#                        STACKALIGN_DEPTH=16 against the floor at 16 bits), or real:NAME for the
#                        photographed stack NAME in ../shared/real-stacks beside the checkout
#                        (skipped when absent) (default "37x1920x1080.png 60x1600x1000
#                        real:pcb-steps real:pcb-breathing 20x6000x4000")
#   BENCH_BEFORE_BUILD   another build directory (an earlier version of the tool): its runs
#                        alternate with the tool's and the floor's, and the table shows both
#   BENCH_REPS           alternating tool/floor repetitions per stack (default 3; medians shown)
#   BENCH_MEMORY_STACKS  stacks for the bounded-memory runs (default "20x1200x800 200x1200x800")
#   BENCH_MEMORY_BUDGET  bytes of full images the bounded runs may keep (default 8000000)
#   BENCH_FIXED_CLOCK_MAX  bounded-memory stacks of at most this many frames are also run with
#                        a fixed clock, so that the estimation draws the same samples (default 50)
#   BENCH_PARTS          any of "table stages memory micro" (default all)
#   BENCH_BUILD_DIR      build directory (default SCRATCH_DIR/build)
# Quick run: BENCH_STACKS="6x1200x800 real:pcb-steps" BENCH_MEMORY_STACKS="6x600x400 30x600x400" BENCH_REPS=1 bench/run_benchmarks.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(realpath -m "${1:-/tmp/stackalign-bench}")
case "$scratch/" in
  "$repo"/*) echo "run_benchmarks: the scratch directory must lie outside the repository" >&2; exit 2 ;;
esac
build=$(realpath -m "${BENCH_BUILD_DIR:-$scratch/build}")
stacks=${BENCH_STACKS:-"37x1920x1080.png 60x1600x1000 real:pcb-steps real:pcb-breathing 20x6000x4000"}
real_stacks="$repo/../shared/real-stacks"
before_build=${BENCH_BEFORE_BUILD:-}
reps=${BENCH_REPS:-3}
memory_stacks=${BENCH_MEMORY_STACKS:-"20x1200x800 200x1200x800"}
memory_budget=${BENCH_MEMORY_BUDGET:-8000000}
fixed_clock_max=${BENCH_FIXED_CLOCK_MAX:-50}
parts=${BENCH_PARTS:-"table stages memory micro"}
threads=$(nproc)  # the tool uses one thread per core; the floor gets as many

wants() { [[ " $parts " == *" $1 "* ]]; }

# /usr/bin/time comes from Debian's time package.
install_time() {
  [ -x /usr/bin/time ] && return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "installing time needs root or sudo" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "installing: time" >&2
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends time >/dev/null
}

build_release() {
  "$repo/scripts/install-deps.sh"
  install_time
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTACKALIGN_BENCH=ON -DSTACKALIGN_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$threads" >/dev/null
}

# The frames of a stack, one per line: a photographed stack where it lies, a generated one under
# the scratch directory, made once; nothing for a photographed stack that is absent.
stack_frames() {
  local shape=$1 frames width height format=jpg dir deep=()
  if [[ $shape == real:* ]]; then
    dir="$real_stacks/${shape#real:}"
    [ -d "$dir" ] && printf '%s\n' "$dir"/*.jpg
    return 0
  fi
  if [[ $shape == *.png ]]; then format=png; shape=${shape%.png}; fi
  if [[ $shape == *16 ]]; then deep=(--sixteen-bit --gradient 60); format=${shape##*.}; shape=${shape%.*}; fi
  IFS=x read -r frames width height <<<"$shape"
  dir="$scratch/stacks/$shape-$format"
  if [ ! -f "$dir/.complete" ]; then
    echo "generating $frames frames of ${width}x${height} ($format${deep:+, 16-bit}) into $dir" >&2
    rm -rf "$dir"
    "$build/tools/make_focus_stack" "$dir" --frames "$frames" --width "$width" --height "$height" \
      --format "${format%16}" "${deep[@]}" >/dev/null
    touch "$dir/.complete"
  fi
  printf '%s\n' "$dir"/frame_*."${format%16}"
}

# The tool's setting and the floor's option for the depth of the stack's name (none at 8 bits:
# the default run).
depth_setting() { if [[ $1 == *16 ]]; then echo STACKALIGN_DEPTH=16; fi; }
floor_depth() { if [[ $1 == *16 ]]; then echo --sixteen-bit; fi; }

# Runs a command under /usr/bin/time in directory $1 and prints "seconds peak-kilobytes".
measure() {
  local dir=$1 report="$scratch/time.out"
  shift
  if ! (cd "$dir" && /usr/bin/time -f '%e %M' -o "$report" "$@" >/dev/null 2>"$scratch/last.err"); then
    echo "run_benchmarks: failed: $* (see $scratch/last.err)" >&2
    exit 1
  fi
  tail -n 1 "$report"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median of field $2 of the lines in $1.
median_of() { printf '%s\n' "${@:2}" | cut -d' ' -f"$1" | median; }

# Tool, floor (and the earlier build) in turn, BENCH_REPS times; one table row of medians.
table_row() {
  local shape=$1 out inputs=() tool=() floor=() own=() before=() rep depth floor_options
  mapfile -t inputs < <(stack_frames "$shape")
  read -ra depth <<<"$(depth_setting "$shape")"
  read -ra floor_options <<<"$(floor_depth "$shape")"
  [ ${#inputs[@]} -gt 0 ] || { echo "  $shape: absent, skipped" >&2; return 0; }
  out="$scratch/out"
  for ((rep = 1; rep <= reps; rep++)); do
    rm -rf "$out" && mkdir -p "$out"
    tool+=("$(measure "$out" env "${depth[@]}" "$build/src/driver/stackalign" "${inputs[@]}")")
    rm -rf "$out" && mkdir -p "$out"
    floor+=("$(measure "$out" "$build/bench/io_floor" "${floor_options[@]}" "$threads" "$out" "${inputs[@]}")")
    rm -rf "$out" && mkdir -p "$out"
    own+=("$(measure "$out" "$build/bench/io_floor" --own-writer "${floor_options[@]}" "$threads" "$out" "${inputs[@]}")")
    if [ -n "$before_build" ]; then
      rm -rf "$out" && mkdir -p "$out"
      before+=("$(measure "$out" "$before_build/src/driver/stackalign" "${inputs[@]}")")
    fi
    echo "  $shape repetition $rep: tool ${tool[-1]}  floor ${floor[-1]}  own-writer floor ${own[-1]}  ${before[*]:+before ${before[-1]}}  (s, KB)" >&2
  done
  rm -rf "$out"
  local tool_s floor_s own_s tool_kb floor_kb before_s=0 before_kb=0
  tool_s=$(median_of 1 "${tool[@]}")
  floor_s=$(median_of 1 "${floor[@]}")
  own_s=$(median_of 1 "${own[@]}")
  tool_kb=$(median_of 2 "${tool[@]}")
  floor_kb=$(median_of 2 "${floor[@]}")
  if [ -n "$before_build" ]; then
    before_s=$(median_of 1 "${before[@]}")
    before_kb=$(median_of 2 "${before[@]}")
  fi
  awk -v n="${#inputs[@]}" -v s="$shape" -v t="$threads" -v ts="$tool_s" -v fs="$floor_s" -v os="$own_s" \
    -v tk="$tool_kb" -v fk="$floor_kb" -v bs="$before_s" -v bk="$before_kb" 'BEGIN {
      printf "%-20s %6d %7d %9.2f %9.2f %6.2f %10.0f %10.0f %9.2f %6.2f", s, n, t, ts, fs, ts / fs, tk / 1024, fk / 1024,
        os, ts / os
      if (bs > 0) printf " %9.2f %6.2f %10.0f", bs, bs / fs, bk / 1024
      printf "\n" }'
}

print_table() {
  local rows=() shape
  for shape in $stacks; do rows+=("$(table_row "$shape")"); done
  echo
  echo "== Tool against the I/O floor (medians of $reps alternating runs; peak = max resident set) =="
  echo "   (floor: OpenCV's TIFF writer; own-w.: the floor with the tool's own writer, the same files in less time)"
  printf '%-20s %6s %7s %9s %9s %6s %10s %10s %9s %6s' stack frames threads "tool s" "floor s" ratio "tool MB" "floor MB" \
    "own-w. s" ratio
  [ -n "$before_build" ] && printf ' %9s %6s %10s' "before s" ratio "before MB"
  printf '\n'
  printf '%s\n' "${rows[@]}" | sed '/^$/d'
}

print_stage_times() {
  local shape out inputs=()
  for shape in $stacks; do
    mapfile -t inputs < <(stack_frames "$shape")
    [ ${#inputs[@]} -gt 0 ] || continue
    out="$scratch/out-stages"
    rm -rf "$out" && mkdir -p "$out"
    echo
    echo "== Stage times, one thread: $shape =="
    "$build/bench/stage_times" "$out" "${inputs[@]}"
    rm -rf "$out"
  done
}

print_memory_bound() {
  local shape frames clock inputs=()
  for shape in $memory_stacks; do
    mapfile -t inputs < <(stack_frames "$shape")
    frames=${#inputs[@]}
    clock=()
    [ "$frames" -le "$fixed_clock_max" ] && clock=(--fixed-clock)
    echo
    echo "== Bounded memory path: $shape =="
    "$build/bench/memory_bound" "${clock[@]}" "$scratch/memory-runs" "$memory_budget" "${inputs[@]}" || true
    rm -rf "$scratch/memory-runs"
  done
}

mkdir -p "$scratch"
build_release
echo "stackalign benchmarks: $threads threads, scratch $scratch, build $build"
wants table && print_table
wants stages && print_stage_times
wants memory && print_memory_bound
if wants micro; then
  echo
  echo "== Stage micro-benchmarks =="
  "$build/bench/stage_benchmark"
fi
