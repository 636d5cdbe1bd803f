#!/usr/bin/env bash
# The cost of a task and of start-up, side by side with ctest. A benchmark,
# not a test.
#
#   bench/tasks.sh [N] [ROUNDS]
#
# Every runner runs the same trivial TAP test: bench/tap.c built static
# (also N small shell scripts, to show what a shell start adds). In each
# round, one after another on this machine:
#   floor     fork+exec+wait of the test, N times (bench/floor.c)
#   ctest     ctest -j1 over N tests, and over one
#   job       tolvar run job with N tasks, and with one: default plugins and
#             archive, --no-mail
#   bare      the same N tasks with every plugin and the mail bot off and
#             --no-archive: what the core costs alone
#   -j8       ctest -j8, and the job keeping 8 Tasks running at once (when
#             the build has concurrent tasks)
# Each figure is the median over the rounds; "per task" is the cost of one
# more task, (wall(N) - wall(1)) / (N - 1), and the floor's wall(N) / N.
# Then, once each:
#   memory    peak memory (summed Pss) of the whole process tree of a job of
#             BENCH_MEM_TASKS tasks, and of ctest over as many tests
#             (bench/treemem.c)
#   report    the report server taking BENCH_REPORT_TASKS tasks of
#             BENCH_REPORT_SECTIONS sections: its own CPU time and peak
#             resident set (bench/report_server.cpp)
# and the goals, each with its figure and whether it is reached.
#
# Environment:
#   TOLVAR_BUILD_DIR  the build tree to measure (default: build/ here); its
#                     own sources are used for the report server driver,
#                     so an older build measures as it was built
#   BENCH_PARTS       parts to run (default "tasks memory report")
#   BENCH_MEM_TASKS (1000), BENCH_REPORT_TASKS (100),
#   BENCH_REPORT_SECTIONS (1000)
# Check the load first (uptime): other work on the machine shows in every
# wall time.
set -euo pipefail
n=${1:-200}
rounds=${2:-5}
parts=${BENCH_PARTS:-tasks memory report}
mem_tasks=${BENCH_MEM_TASKS:-1000}
report_tasks=${BENCH_REPORT_TASKS:-100}
report_sections=${BENCH_REPORT_SECTIONS:-1000}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${TOLVAR_BUILD_DIR:-$top/build}" && pwd)
tolvar="$build/bin/tolvar"
[ -x "$tolvar" ] || { echo "build first: $tolvar is missing" >&2; exit 1; }
[ "$n" -ge 2 ] || { echo "N must be at least 2" >&2; exit 2; }
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/tolvar-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/floor" "$top/bench/floor.c"
cc -O2 -static -o "$work/tap" "$top/bench/tap.c"
cc -O2 -o "$work/treemem" "$top/bench/treemem.c"
tap="$work/tap"

# --- inputs ---------------------------------------------------------------

# ctest over COUNT tests of PROGRAM (or of the shell scripts).
make_ctest() {  # DIR COUNT PROGRAM|sh
  mkdir -p "$1"
  : > "$1/CTestTestfile.cmake"
  for i in $(seq 1 "$2"); do
    local program=$3
    [ "$program" = sh ] && program="$work/scripts/t$i.sh"
    echo "add_test(t$i \"$program\")" >> "$1/CTestTestfile.cmake"
  done
}

# A job of COUNT tasks of PROGRAM, one after another or WINDOW at a time.
make_job() {  # FILE COUNT PROGRAM|sh [WINDOW]
  local program=\"$3\"
  [ "$3" = sh ] && program="\"$work/scripts/t%d.sh\" % i"
  if [ -z "${4:-}" ]; then
    cat > "$1" <<EOF
from tolvar.runvex import run
def main(runtime):
    for i in range(1, $2 + 1):
        run($program, taskid="t%d" % i)
EOF
  else
    cat > "$1" <<EOF
from tolvar.runvex import Task
def main(runtime):
    running = []
    for i in range(1, $2 + 1):
        if len(running) == $4:
            running.pop(0).wait()
        task = Task($program, taskid="t%d" % i)
        task.start()
        running.append(task)
    for task in running:
        task.wait()
EOF
  fi
}

mkdir -p "$work/scripts"
for i in $(seq 1 "$n"); do
  printf '#!/bin/sh\necho "1..1"\necho "ok 1 - t%s"\n' "$i" > "$work/scripts/t$i.sh"
  chmod +x "$work/scripts/t$i.sh"
done
make_ctest "$work/ctest-n" "$n" "$tap"
make_ctest "$work/ctest-1" 1 "$tap"
make_ctest "$work/ctest-sh" "$n" sh
make_job "$work/job-n.py" "$n" "$tap"
make_job "$work/job-1.py" 1 "$tap"
make_job "$work/job-sh.py" "$n" sh
make_job "$work/job-j8.py" "$n" "$tap" 8
make_job "$work/job-probe.py" 1 "$tap" 8

# Every built-in plugin, as the bundled example runs them.
cp "$top/examples/demo/configuration.yaml" "$work/config.yaml"
{
  echo "plugins:"
  for p in LogWarnings KeepsakeSymlinkPlugin CopyJobfileToKeepsake \
    CopyManifestFileToKeepsake LiveviewPlugin JobLogPlugin TaskLogPlugin \
    ArchiveConfigPlugin TestbedPlugin EnvironmentDebugPlugin ScourbyPlugin \
    TaskResultsPlugin RerunPlugin LedgexPlugin ViewsheafPlugin ReplayPlugin; do
    printf '    %s:\n        enabled: False\n' "$p"
  done
  printf 'components:\n    mailbot: null\n'
} > "$work/bare.yaml"

runs=0
job() {  # JOBFILE CONFIG [ARGS...]
  local file=$1 config=$2
  shift 2
  runs=$((runs + 1))
  if ! "$tolvar" run job "$file" --configuration "$config" \
    --keepsake-dir "$work/run$runs" --archive-dir "$work/archive" \
    "$@" > "$work/job.out" 2> "$work/job.err"; then
    echo "tolvar run job $file failed:" >&2
    cat "$work/job.err" "$work/job.out" >&2
    exit 1
  fi
}
tidy() { rm -rf "$work"/run* "$work/archive"; }

# --- timed rounds ---------------------------------------------------------

declare -A times=()
timed() {  # NAME COMMAND...
  local name=$1
  shift
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  times[$name]+="$(echo "$t1 - $t0" | bc) "
  tidy
}
median() { tr ' ' '\n' <<< "${times[$1]}" | grep . | sort -g |
  awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2) ? v[m] : (v[m] + v[m + 1]) / 2 }'; }
calc() { echo "scale=6; $*" | bc; }
in_ctest() { (cd "$1" && shift && ctest -Q "$@" > /dev/null); }
floor_sh() { "$work/floor" "$work"/scripts/t*.sh; }
taps=()
for _ in $(seq 1 "$n"); do taps+=("$tap"); done
floor_n() { "$work/floor" "${taps[@]}"; }

have_j8=0
if "$tolvar" run job "$work/job-probe.py" --configuration "$work/config.yaml" \
  --keepsake-dir "$work/probe" --no-archive --no-mail > /dev/null 2>&1; then
  have_j8=1
fi
rm -rf "$work/probe"

if [[ " $parts " == *" tasks "* ]]; then
  for r in $(seq 1 "$rounds"); do
    timed floor floor_n
    timed ctest in_ctest "$work/ctest-n" -j1
    timed job job "$work/job-n.py" "$work/config.yaml" --no-mail
    timed ctest1 in_ctest "$work/ctest-1" -j1
    timed job1 job "$work/job-1.py" "$work/config.yaml" --no-mail
    timed bare job "$work/job-n.py" "$work/bare.yaml" --no-archive
    timed bare1 job "$work/job-1.py" "$work/bare.yaml" --no-archive
    timed floor_sh floor_sh
    timed ctest_sh in_ctest "$work/ctest-sh" -j1
    timed job_sh job "$work/job-sh.py" "$work/config.yaml" --no-mail
    timed ctest_j8 in_ctest "$work/ctest-n" -j8
    if [ "$have_j8" = 1 ]; then
      timed job_j8 job "$work/job-j8.py" "$work/config.yaml" --no-mail
    fi
  done

  declare -A med=()
  for k in "${!times[@]}"; do med[$k]=$(median "$k"); done
  ms() { calc "$1 * 1000"; }
  per() { calc "(${med[$1]} - ${med[$2]}) * 1000 / ($n - 1)"; }
  floor_per=$(calc "${med[floor]} * 1000 / $n")
  floor_sh_per=$(calc "${med[floor_sh]} * 1000 / $n")
  ctest_per=$(per ctest ctest1)
  job_per=$(per job job1)
  bare_per=$(per bare bare1)
  ctest_sh_per=$(per ctest_sh ctest1)
  job_sh_per=$(per job_sh job1)

  printf '%d tasks, %d rounds, medians; load before: %s\n' "$n" "$rounds" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-34s %9s %9s %8s %10s\n' runner "wall(N)" "per task" "x floor" "one task"
  row() {  # LABEL WALL PER FLOOR [ONE]
    printf '%-34s %7.1f ms %6.3f ms %7.2fx %7s\n' "$1" "$(ms "$2")" "$3" \
      "$(calc "$3 / $4")" "${5:+$(printf '%.1f ms' "$(ms "$5")")}"
  }
  row "floor (static TAP program)" "${med[floor]}" "$floor_per" "$floor_per"
  row "ctest -j1" "${med[ctest]}" "$ctest_per" "$floor_per" "${med[ctest1]}"
  row "job, default plugins, --no-mail" "${med[job]}" "$job_per" "$floor_per" "${med[job1]}"
  row "job, bare, --no-archive" "${med[bare]}" "$bare_per" "$floor_per" "${med[bare1]}"
  row "floor (shell scripts)" "${med[floor_sh]}" "$floor_sh_per" "$floor_sh_per"
  row "ctest -j1 (shell scripts)" "${med[ctest_sh]}" "$ctest_sh_per" "$floor_sh_per"
  row "job (shell scripts)" "${med[job_sh]}" "$job_sh_per" "$floor_sh_per"
  printf '%-34s %7.1f ms\n' "ctest -j8" "$(ms "${med[ctest_j8]}")"
  if [ "$have_j8" = 1 ]; then
    printf '%-34s %7.1f ms\n' "job, 8 Tasks at once" "$(ms "${med[job_j8]}")"
  else
    printf '%-34s %s\n' "job, 8 Tasks at once" "not measured: this build has no Task"
  fi
fi

# --- memory ---------------------------------------------------------------

peak_kib() {  # COMMAND...: the tree's peak, in KiB
  "$work/treemem" "$@" 2> "$work/treemem.err" > /dev/null ||
    { cat "$work/treemem.err" >&2; exit 1; }
  sed -n 's/^peak_pss_kib //p' "$work/treemem.err"
}
if [[ " $parts " == *" memory "* ]]; then
  make_ctest "$work/ctest-mem" "$mem_tasks" "$tap"
  make_job "$work/job-mem.py" "$mem_tasks" "$tap"
  runs=$((runs + 1))
  job_kib=$(peak_kib "$tolvar" run job "$work/job-mem.py" \
    --configuration "$work/config.yaml" --keepsake-dir "$work/run$runs" \
    --archive-dir "$work/archive" --no-mail)
  tidy
  ctest_kib=$(cd "$work/ctest-mem" && peak_kib ctest -Q -j1)
  printf '\npeak memory, %d tasks: job tree %.1f MiB, ctest tree %.1f MiB\n' \
    "$mem_tasks" "$(calc "$job_kib / 1024")" "$(calc "$ctest_kib / 1024")"
fi

# --- report server --------------------------------------------------------

if [[ " $parts " == *" report "* ]]; then
  c++ -std=c++20 -O2 -I"$source_dir/include" "$top/bench/report_server.cpp" \
    -o "$work/report_server" -L"$build/lib" -ltolvar -Wl,-rpath,"$build/lib"
  "$work/report_server" "$report_tasks" "$report_sections" > "$work/report.out"
  value() { sed -n "s/^$1 //p" "$work/report.out"; }
  server_cpu=$(value server_cpu_s)
  server_kib=$(value server_peak_kib)
  printf '\nreport server, %d tasks x %d sections: %.2f s CPU (user %.2f, sys %.2f), peak %.1f MiB (%.1f MiB holding the records), wall %.2f s\n' \
    "$report_tasks" "$report_sections" "$server_cpu" "$(value server_user_s)" \
    "$(value server_sys_s)" "$(calc "$server_kib / 1024")" \
    "$(calc "$(value server_tree_kib) / 1024")" "$(value wall_s)"
fi

# --- goals ----------------------------------------------------------------

# goal TEXT CONDITION: the figure, and whether bc finds CONDITION true.
goal() {
  local verdict="NOT reached"
  [ "$(echo "$2" | bc)" = 1 ] && verdict=reached
  printf '  %s: %s\n' "$1" "$verdict"
}
echo
echo "goals:"
if [[ " $parts " == *" tasks "* ]]; then
  r=$(calc "${med[job]} / ${med[ctest]}")
  goal "$(printf '%d tasks within ctest -j1 wall: %.2fx' "$n" "$r")" "$r <= 1"
  r=$(calc "$job_per / $floor_per")
  goal "$(printf 'per task within 2.5x the floor: %.2fx (ctest %.2fx)' "$r" \
    "$(calc "$ctest_per / $floor_per")")" "$r <= 2.5"
  r=$(calc "${med[job1]} / ${med[ctest1]}")
  goal "$(printf 'one task within 1.5x ctest one test: %.2fx' "$r")" "$r <= 1.5"
  if [ "$have_j8" = 1 ]; then
    r=$(calc "${med[job_j8]} / ${med[ctest_j8]}")
    goal "$(printf '8 at once within ctest -j8 wall: %.2fx' "$r")" "$r <= 1"
  else
    echo "  8 at once within ctest -j8 wall: not measured"
  fi
fi
if [[ " $parts " == *" memory "* ]]; then
  d=$(calc "($job_kib - $ctest_kib) / 1024")
  goal "$(printf 'peak memory at %d tasks within ctest + 10 MiB: %+.1f MiB' \
    "$mem_tasks" "$d")" "$d <= 10"
fi
if [[ " $parts " == *" report "* ]]; then
  goal "$(printf 'report server under 5 s CPU: %.2f s' "$server_cpu")" \
    "$server_cpu < 5"
  goal "$(printf 'report server under 200 MiB: %.1f MiB' \
    "$(calc "$server_kib / 1024")")" "$server_kib < 204800"
fi
