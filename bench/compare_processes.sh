#!/usr/bin/env bash
# Whole-process figures of the companion and its example client next to the reference tools,
# measured in one run each. Needs root (a private mount namespace), a build with sealed bundles
# (cmake -DTESSIVANE_BENCH=ON -DTESSIVANE_DEVELOPMENT_BUILD=ON ...), lm-sensors for the sensor
# figures, python3 and jq.
#
#   bench/compare_processes.sh BUILD oneshot [RUNS]      example client "sensors" vs `sensors -j`, on
#                                                        each fixture in turn (see below)
#   bench/compare_processes.sh BUILD longlived [N] [RUNS] one sensor exchange of a running client
#                                                        next to `sensors -j`: per round, a client
#                                                        process sending N+1 requests less one
#                                                        sending 1, divided by N
#   bench/compare_processes.sh BUILD batteries [N] [RUNS] the same for the empty request "batteries"
#                                                        (its cost is the exchange and the checks)
#   bench/compare_processes.sh BUILD memory [N]           companion RSS / PSS at idle after N snapshots
#                                                        ("--manual-diagnostics", one process)
#   bench/compare_processes.sh BUILD memory-app [N]       the same for the companion application
#                                                        ("--on-demand") and its server child, both
#                                                        processes and their sum
#   bench/compare_processes.sh BUILD server [N]           companion CPU time per snapshot request over N
#                                                        requests of one client, and wall time per request
#   bench/compare_processes.sh BUILD server-empty [N]     the same for the empty request "batteries"
#   bench/compare_processes.sh BUILD check [RUNS]        a whole-process cold check of the companion's
#                                                        bundle (`tessivane-codesign verify`) vs
#                                                        `sha256sum` of the same files
#   bench/compare_processes.sh BUILD inventory [EXTRA] [RUNS]  example client "inventory" vs
#                                                        `ps -e -o pid,ppid,rss,comm`, with EXTRA more
#                                                        processes of this user running
#   bench/compare_processes.sh BUILD inventory-longlived [EXTRA] [N] [RUNS]  one inventory exchange
#                                                        of a running client (as longlived) next to
#                                                        `ps -e -o pid,ppid,rss,comm`, with EXTRA more
#                                                        processes of this user running
#   bench/compare_processes.sh BUILD inventory-check [ROUNDS] how true the inventory is: every pid it
#                                                        lists is in a `ps` taken just before or
#                                                        just after it, or is the client's own, or
#                                                        started after the first `ps`; every parent
#                                                        agrees with `ps` (fails otherwise)
#   bench/compare_processes.sh BUILD inventory-server [N] companion CPU time per inventory request
#                                                        over N requests of one client, wall time per
#                                                        request, then (a second later) its resident
#                                                        size and threads at idle
#
# TESSIVANE_COMPARE_BUSY=K runs K busy loops per core (K x nproc processes of this user) around
# every figure, for the figures of a busy machine.
#
# Commands compared run in turn, round by round (bench/paired_runs.py), and the figures are
# medians of per-round ratios, so that a machine whose speed drifts moves both sides alike.
#
# The sensor figures run over a fixture bound over /sys/class, so the companion and `sensors`
# read the same files: TESSIVANE_COMPARE_SENSORS sensors (default 200) on chips of 20, each chip
# with 10 temperatures (input, label, max, crit), 5 voltages (input, label, min, max), 2 currents
# and 2 power meters (input, label) and a fan (input, label, min, max), as a real machine's chips
# hold every kind with labels; the class entries are links to the chips' folders, as the kernel
# lays them out. TESSIVANE_COMPARE_FIXTURE=full gives every sensor the further files a driver
# may add and `sensors` reads (alarms, hysteresis, lowest and highest, averages), which cost the
# client and `sensors` differently; "oneshot" with neither named runs both, one after the
# other, since the cheaper one alone flatters the client.
set -euo pipefail

build=$(realpath "$1")
what=$2
shift 2
here=$(dirname "$(realpath "$0")")

if [[ -z "${TESSIVANE_COMPARE_INSIDE:-}" && "$what" == oneshot && -z "${TESSIVANE_COMPARE_FIXTURE:-}" ]]; then
  for kind in labelled full; do
    echo "fixture: $kind"
    TESSIVANE_COMPARE_FIXTURE=$kind "$0" "$build" "$what" "$@"
  done
  exit
fi

if [[ -z "${TESSIVANE_COMPARE_INSIDE:-}" ]]; then
  full=false
  case "${TESSIVANE_COMPARE_FIXTURE:-labelled}" in
    labelled) ;;
    full) full=true ;;
    *) echo "unknown fixture: $TESSIVANE_COMPARE_FIXTURE (labelled or full)" >&2; exit 2 ;;
  esac
  fixture=$(mktemp -d /tmp/tsv-compare-XXXXXX)
  trap 'rm -rf "$fixture"' EXIT
  mkdir -p "$fixture/class/power_supply"
  mkdir -p "$fixture/class/hwmon"
  sensors=${TESSIVANE_COMPARE_SENSORS:-200}
  for chip in $(seq 0 $(((sensors + 19) / 20 - 1))); do
    folder="$fixture/devices/virtual/chip$chip/hwmon/hwmon$chip"
    mkdir -p "$folder"
    ln -s "$folder" "$fixture/class/hwmon/hwmon$chip"
    echo "chip$chip" > "$folder/name"
    for i in $(seq 1 10); do
      echo $((30000 + chip * 100 + i * 1000)) > "$folder/temp${i}_input"
      echo "Core $i" > "$folder/temp${i}_label"
      echo 90000 > "$folder/temp${i}_max"
      echo 100000 > "$folder/temp${i}_crit"
      if $full; then
        echo 5000 > "$folder/temp${i}_max_hyst"
        echo 95000 > "$folder/temp${i}_crit_hyst"
        echo 0 > "$folder/temp${i}_alarm"
        echo 0 > "$folder/temp${i}_crit_alarm"
        echo 25000 > "$folder/temp${i}_lowest"
        echo 70000 > "$folder/temp${i}_highest"
        echo 4 > "$folder/temp${i}_type"
      fi
    done
    for i in $(seq 0 4); do
      echo $((900 + i * 400 + chip)) > "$folder/in${i}_input"
      echo "Rail $i" > "$folder/in${i}_label"
      echo 500 > "$folder/in${i}_min"
      echo 13000 > "$folder/in${i}_max"
      if $full; then
        echo 0 > "$folder/in${i}_alarm"
        echo 800 > "$folder/in${i}_lowest"
        echo 2500 > "$folder/in${i}_highest"
      fi
    done
    for i in 1 2; do
      echo $((1500 + i * 250)) > "$folder/curr${i}_input"
      echo "Current $i" > "$folder/curr${i}_label"
      echo $((12000000 + i * 500000)) > "$folder/power${i}_input"
      echo "Package $i" > "$folder/power${i}_label"
      if $full; then
        echo 20000 > "$folder/curr${i}_max"
        echo 0 > "$folder/curr${i}_alarm"
        echo 11000000 > "$folder/power${i}_average"
        echo 30000000 > "$folder/power${i}_cap"
      fi
    done
    echo $((1200 + chip * 10)) > "$folder/fan1_input"
    echo "Fan" > "$folder/fan1_label"
    echo 300 > "$folder/fan1_min"
    echo 5000 > "$folder/fan1_max"
    if $full; then
      echo 0 > "$folder/fan1_alarm"
      echo 2 > "$folder/fan1_div"
    fi
  done
  TESSIVANE_COMPARE_INSIDE="$fixture" unshare -m "$0" "$build" "$what" "$@"
  exit
fi

mount --bind "$TESSIVANE_COMPARE_INSIDE/class" /sys/class
runtime=$(mktemp -d /tmp/tsv-compare-run-XXXXXX)
mkdir -m 0700 "$runtime/config"
export XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime/config" TESSIVANE_TRUST_STORE="$build/signing/trust-store.json"
companion="$build/bundles/Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors"
client="$build/bundles/Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client"
if [[ "$what" == memory-app ]]; then
  # The companion application started on demand, with its server child.
  "$companion" --on-demand > "$runtime/companion.log" 2>&1 &
else
  "$companion" --manual-diagnostics > "$runtime/companion.log" 2>&1 &
fi
server=$!
trap 'kill "$server" 2> /dev/null || true; wait "$server" 2> /dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 50); do "$client" batteries 2> /dev/null | grep -q '"status":"connected"' && break; sleep 0.1; done
busy=()
for _ in $(seq $((${TESSIVANE_COMPARE_BUSY:-0} * $(nproc)))); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done
trap 'kill "$server" ${busy[@]+"${busy[@]}"} 2> /dev/null || true; wait "$server" ${busy[@]+"${busy[@]}"} 2> /dev/null || true; rm -rf "$runtime"' EXIT
# The companion finds its sensors after its first snapshot: every figure is taken once they are
# read (and their attribute files kept open), as on a machine where it has run for a while.
for _ in $(seq 50); do "$client" sensors | grep -q '"unit":"celsius"' && break; sleep 0.1; done
"$client" sensors | grep -q '"unit":"celsius"' || { echo "the example client was not served readings" >&2; exit 1; }

# compare RUNS 'B command' A-COMMAND [A-ARG]...  (B is one string split as a shell splits words)
compare() {
  local runs=$1 baseline=$2
  shift 2
  python3 "$here/paired_runs.py" ratio "$runs" "$(printf '%q ' "$@")" "$baseline"
}

# exchange REQUEST N RUNS 'REFERENCE': one client process sending N+1 REQUESTs, one sending 1 and
# the reference, in turn; one exchange of a running client is (first - second) / N per round.
exchange() {
  local word=$1 count=$2 runs=$3 reference=$4
  local requests=()
  for _ in $(seq $((count + 1))); do requests+=("$word"); done
  python3 "$here/paired_runs.py" exchange "$runs" "$count" \
    "$(printf '%q ' "$client" "${requests[@]}")" "$(printf '%q ' "$client" "$word")" "$reference"
}

# processes: how many processes run, and how many of them are this user's (the inventory's).
processes() {
  echo "processes: $(ps -e --no-headers | wc -l), of this user: $(ps -u "$(id -u)" --no-headers | wc -l)"
}

# cpu_ticks PID: user + system time of the process in clock ticks. The fields are counted after
# the last ")": the process name before it may hold spaces ("Tessivane Senso") or parentheses.
cpu_ticks() {
  local stat
  stat=$(< "/proc/$1/stat")
  awk '{print $12 + $13}' <<< "${stat##*) }"
}

# cpu_per_request REQUEST COUNT LABEL: one client asks COUNT times; the companion's CPU and the
# wall time per request.
cpu_per_request() {
  local requests=() ticks before after start end
  for _ in $(seq "$2"); do requests+=("$1"); done
  ticks=$(getconf CLK_TCK)
  before=$(cpu_ticks "$server")
  start=$(date +%s%N)
  "$client" "${requests[@]}" > /dev/null
  end=$(date +%s%N)
  after=$(cpu_ticks "$server")
  awk -v cpu=$((after - before)) -v ticks="$ticks" -v wall=$((end - start)) -v n="$2" -v label="$3" \
    'BEGIN { printf "companion cpu per %s %.2f ms; wall per request %.2f ms (%d requests)\n", label, cpu * 1000 / ticks / n, wall / 1e6 / n, n }'
}

case "$what" in
  oneshot)
    compare "${1:-20}" "sensors -j" "$client" sensors ;;
  longlived)
    exchange sensors "${1:-50}" "${2:-10}" "sensors -j" ;;
  batteries)
    exchange batteries "${1:-50}" "${2:-10}" "sensors -j" ;;
  memory)
    count=${1:-1000}
    requests=()
    for _ in $(seq "$count"); do requests+=(sensors); done
    "$client" "${requests[@]}" | grep -vc '"status":"connected"' || true
    sleep 1
    echo "companion after $count snapshots:"
    grep -E '^(Rss|Pss|Pss_Anon|Pss_File):' "/proc/$server/smaps_rollup" ;;
  memory-app)
    count=${1:-1000}
    requests=()
    for _ in $(seq "$count"); do requests+=(sensors); done
    "$client" "${requests[@]}" | grep -vc '"status":"connected"' || true
    sleep 1
    read -r -a children < "/proc/$server/task/$server/children" || true
    ((${#children[@]} == 1)) || { echo "the companion application runs ${#children[@]} server children" >&2; exit 1; }
    child=${children[0]}
    echo "companion application and server child after $count snapshots (kB):"
    for pid in "$server" "$child"; do
      awk -v pid="$pid" '/^(Rss|Pss|Pss_Anon|Pss_File):/ {printf "%s %s %s  ", pid, $1, $2} END {print ""}' \
        "/proc/$pid/smaps_rollup"
    done
    cat "/proc/$server/smaps_rollup" "/proc/$child/smaps_rollup" |
      awk '/^(Rss|Pss):/ {sum[$1] += $2} END {printf "both: Rss: %d Pss: %d\n", sum["Rss:"], sum["Pss:"]}' ;;
  server)
    cpu_per_request sensors "${1:-300}" "request" ;;
  server-empty)
    cpu_per_request batteries "${1:-300}" "empty request" ;;
  inventory-check)
    processes
    status=0
    for _ in $(seq "${1:-10}"); do
      # The first `ps` is the process whose start time is recorded here (exec keeps it).
      bash -c 'cat /proc/self/stat > "$0"; exec ps -e -o pid=,ppid=' "$runtime/first.stat" > "$runtime/first.ps"
      "$client" inventory > "$runtime/inventory.json" &
      asker=$!
      wait "$asker"
      ps -e -o pid=,ppid= > "$runtime/second.ps"
      python3 - "$runtime" "$asker" "$(getconf CLK_TCK)" <<'CHECK' || status=1
import json, sys
folder, asker, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def parents(name):
    return {int(line.split()[0]): int(line.split()[1]) for line in open(f"{folder}/{name}") if line.strip()}
first, second = parents("first.ps"), parents("second.ps")
stat = open(f"{folder}/first.stat").read()
firstStart = int(stat[stat.rindex(")") + 2:].split()[19])
boot = int(next(line.split()[1] for line in open("/proc/stat") if line.startswith("btime ")))
reply = json.loads(open(f"{folder}/inventory.json").read())["reply"]
problems = []
for r in reply["readings"]:
    pid = r["pid"]
    ticks = (r["startSeconds"] - boot) * hz + round(r["startMicroseconds"] * hz / 1e6)
    if pid not in first and pid not in second and pid != asker and ticks < firstStart:
        problems.append(f"pid {pid} ({r['name']}) is in neither ps and started before the first")
    elif "parentPID" in r and pid in first and r["parentPID"] not in (first[pid], second.get(pid)):
        problems.append(f"pid {pid} ({r['name']}): parent {r['parentPID']}, ps says {first[pid]}")
print(f"{len(reply['readings'])} readings{' (incomplete)' if reply['incomplete'] else ''}: "
      + ("; ".join(problems) if problems else "each in a ps around it, or the client, or younger"))
sys.exit(1 if problems else 0)
CHECK
    done
    exit "$status" ;;
  inventory-server)
    processes
    cpu_per_request inventory "${1:-300}" "inventory request"
    sleep 1
    echo "companion at idle: $(grep -E '^Threads:' "/proc/$server/status" | tr -s '\t' ' '), $(grep -E '^Rss:' "/proc/$server/smaps_rollup" | tr -s ' ')" ;;
  check)
    bundle="$build/bundles/Tessivane Sensors.app"
    files=()
    while IFS= read -r -d '' file; do files+=("$file"); done < <(find "$bundle" -type f -print0)
    compare "${1:-20}" "$(printf '%q ' sha256sum "${files[@]}")" \
      "$build/tessivane-codesign" verify --bundle "$bundle" --trust-store "$TESSIVANE_TRUST_STORE" ;;
  inventory)
    extra=${1:-0}
    waiters=()
    for _ in $(seq "$extra"); do sleep 600 & waiters+=($!); done
    processes
    compare "${2:-20}" "ps -e -o pid,ppid,rss,comm" "$client" inventory
    if ((extra > 0)); then
      kill "${waiters[@]}" 2> /dev/null || true
      wait "${waiters[@]}" 2> /dev/null || true
    fi ;;
  inventory-longlived)
    extra=${1:-0}
    waiters=()
    for _ in $(seq "$extra"); do sleep 600 & waiters+=($!); done
    processes
    exchange inventory "${2:-20}" "${3:-10}" "ps -e -o pid,ppid,rss,comm"
    if ((extra > 0)); then
      kill "${waiters[@]}" 2> /dev/null || true
      wait "${waiters[@]}" 2> /dev/null || true
    fi ;;
  *)
    echo "unknown figure: $what" >&2; exit 2 ;;
esac
