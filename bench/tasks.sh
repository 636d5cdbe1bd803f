#!/usr/bin/env bash
# The cost of a task: a job of N trivial TAP tasks against the same N
# executables under ctest and as a bare fork+exec+wait loop (the floor),
# interleaved in rounds on this machine. Prints wall times, the per-task
# cost of each and the ratios. A benchmark, not a test.
#   bench/tasks.sh [N] [ROUNDS]
set -euo pipefail
n=${1:-200}
rounds=${2:-3}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVAR_BUILD_DIR:-$top/build}
tolvar="$build/bin/tolvar"
[ -x "$tolvar" ] || { echo "build first: $tolvar is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/tolvar-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" "$top/bench/floor.c"

mkdir -p "$work/scripts" "$work/ctest"
: > "$work/ctest/CTestTestfile.cmake"
{
  echo "from tolvar.runvex import run"
  echo "def main(runtime):"
} > "$work/job.py"
scripts=()
for i in $(seq 1 "$n"); do
  s="$work/scripts/t$i.sh"
  printf '#!/bin/sh\necho "1..1"\necho "ok 1 - t%s"\n' "$i" > "$s"
  chmod +x "$s"
  scripts+=("$s")
  echo "add_test(t$i \"$s\")" >> "$work/ctest/CTestTestfile.cmake"
  echo "    run(\"$s\", taskid=\"t$i\")" >> "$work/job.py"
done
# Every plugin the bundled example runs with.
cp "$top/examples/demo/configuration.yaml" "$work/config.yaml"

now() { date +%s.%N; }
declare -A total=([floor]=0 [ctest]=0 [job]=0)
for r in $(seq 1 "$rounds"); do
  t0=$(now); "$work/floor" "${scripts[@]}"; t1=$(now)
  total[floor]=$(echo "${total[floor]} + $t1 - $t0" | bc)
  t0=$(now); (cd "$work/ctest" && ctest -j1 -Q >/dev/null); t1=$(now)
  total[ctest]=$(echo "${total[ctest]} + $t1 - $t0" | bc)
  t0=$(now)
  "$tolvar" run job "$work/job.py" --configuration "$work/config.yaml" \
    --keepsake-dir "$work/run$r" --no-archive >/dev/null 2>"$work/job.err" ||
    { grep -q . "$work/job.err" && { cat "$work/job.err" >&2; exit 1; }; }
  t1=$(now)
  total[job]=$(echo "${total[job]} + $t1 - $t0" | bc)
done

per() { echo "scale=3; ${total[$1]} * 1000 / ($rounds * $n)" | bc; }
printf '%d tasks, %d rounds\n' "$n" "$rounds"
for k in floor ctest job; do
  printf '%-6s wall %7.3f s per round, %6s ms per task\n' "$k" \
    "$(echo "scale=3; ${total[$k]} / $rounds" | bc)" "$(per "$k")"
done
printf 'job/floor %.2fx   job/ctest %.2fx   ctest/floor %.2fx\n' \
  "$(echo "scale=3; ${total[job]} / ${total[floor]}" | bc)" \
  "$(echo "scale=3; ${total[job]} / ${total[ctest]}" | bc)" \
  "$(echo "scale=3; ${total[ctest]} / ${total[floor]}" | bc)"
