#!/usr/bin/env bash
# Whole-process figures of the companion and its example client next to the reference tools,
# measured in one run each. Needs root (a private mount namespace), a build with sealed bundles
# (cmake -DTESSIVANE_BENCH=ON -DTESSIVANE_DEVELOPMENT_BUILD=ON ...), lm-sensors for the sensor figures, and hyperfine to time
# processes.
#
#   bench/compare_processes.sh BUILD oneshot [RUNS]      example client "sensors" vs `sensors -j`
#   bench/compare_processes.sh BUILD longlived [N] [RUNS] one client process sending N+1 requests
#                                                        vs one sending 1: the difference / N is one
#                                                        exchange of a running client, printed next to
#                                                        `sensors -j` (medians, and their ratio)
#   bench/compare_processes.sh BUILD memory [N]           companion RSS / PSS at idle after N snapshots
#   bench/compare_processes.sh BUILD server [N]           companion CPU time per snapshot request over N
#                                                        requests of one client, and wall time per request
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
#
# The sensor figures run over a fixture of 200 temperature inputs (10 chips of 20) bound over
# /sys/class, so the companion and `sensors` read the same files; its class entries are links to
# the chips' folders, as on a real machine.
set -euo pipefail

build=$(realpath "$1")
what=$2
shift 2

if [[ -z "${TESSIVANE_COMPARE_INSIDE:-}" ]]; then
  fixture=$(mktemp -d /tmp/tsv-compare-XXXXXX)
  trap 'rm -rf "$fixture"' EXIT
  mkdir -p "$fixture/class/power_supply"
  mkdir -p "$fixture/class/hwmon"
  for chip in $(seq 0 9); do
    # Laid out as the kernel does: the chip's folder under devices/, a link to it in class/.
    folder="$fixture/devices/virtual/chip$chip/hwmon/hwmon$chip"
    mkdir -p "$folder"
    ln -s "$folder" "$fixture/class/hwmon/hwmon$chip"
    echo "chip$chip" > "$folder/name"
    for input in $(seq 1 20); do echo $((30000 + chip * 1000 + input * 100)) > "$folder/temp${input}_input"; done
  done
  TESSIVANE_COMPARE_INSIDE="$fixture" unshare -m "$0" "$build" "$what" "$@"
  exit
fi

mount --bind "$TESSIVANE_COMPARE_INSIDE/class" /sys/class
runtime=$(mktemp -d /tmp/tsv-compare-run-XXXXXX)
export XDG_RUNTIME_DIR="$runtime" TESSIVANE_TRUST_STORE="$build/signing/trust-store.json"
companion="$build/bundles/Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors"
client="$build/bundles/Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client"
"$companion" --manual-diagnostics > "$runtime/companion.log" 2>&1 &
server=$!
trap 'kill "$server" 2> /dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 50); do grep -q '"ready":true' "$runtime/companion.log" && break; sleep 0.1; done
"$client" sensors | grep -q '"status":"connected"' || { echo "the example client was not served" >&2; exit 1; }

# compare RUNS 'B command' A-COMMAND [A-ARG]...  (B is one string split as a shell splits words)
compare() {
  local runs=$1 baseline=$2
  shift 2
  hyperfine -N -w 3 -r "$runs" "$(printf '%q ' "$@")" "$baseline"
}

# exchange REQUEST N RUNS 'REFERENCE': times one client process sending N+1 REQUESTs, one sending 1
# and the reference (in turn, hyperfine's medians) and prints one exchange of a running client,
# (first - second) / N, next to the reference.
exchange() {
  local word=$1 count=$2 runs=$3 reference=$4 report
  local requests=()
  for _ in $(seq $((count + 1))); do requests+=("$word"); done
  report=$(mktemp /tmp/tsv-compare-report-XXXXXX.json)
  hyperfine -N -w 3 -r "$runs" --export-json "$report" \
    "$(printf '%q ' "$client" "${requests[@]}")" "$(printf '%q ' "$client" "$word")" "$reference" > /dev/null
  jq -r --argjson n "$count" --arg word "$word" '.results as $r |
    (($r[0].median - $r[1].median) / $n) as $one |
    "one \($word) exchange of a running client: \($one * 1e6 | floor) µs (median of \($r[0].times | length) runs of \($n + 1) requests less 1)",
    "\($r[2].command): \($r[2].median * 1e6 | floor) µs (median)",
    "ratio: \((($one / $r[2].median) * 100 | floor) / 100)"' "$report"
  rm -f "$report"
}

case "$what" in
  oneshot)
    compare "${1:-20}" "sensors -j" "$client" sensors ;;
  longlived)
    exchange sensors "${1:-50}" "${2:-10}" "sensors -j" ;;
  memory)
    count=${1:-1000}
    requests=()
    for _ in $(seq "$count"); do requests+=(sensors); done
    "$client" "${requests[@]}" | grep -vc '"status":"connected"' || true
    sleep 1
    echo "companion after $count snapshots:"
    grep -E '^(Rss|Pss|Pss_Anon|Pss_File):' "/proc/$server/smaps_rollup" ;;
  server)
    count=${1:-300}
    requests=()
    for _ in $(seq "$count"); do requests+=(sensors); done
    ticks=$(getconf CLK_TCK)
    before=$(awk '{print $14 + $15}' "/proc/$server/stat")
    start=$(date +%s%N)
    "$client" "${requests[@]}" > /dev/null
    end=$(date +%s%N)
    after=$(awk '{print $14 + $15}' "/proc/$server/stat")
    awk -v cpu=$((after - before)) -v ticks="$ticks" -v wall=$((end - start)) -v n="$count" \
      'BEGIN { printf "companion cpu per request %.2f ms; wall per request %.2f ms (%d requests)\n", cpu * 1000 / ticks / n, wall / 1e6 / n, n }' ;;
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
    compare "${2:-20}" "ps -e -o pid,ppid,rss,comm" "$client" inventory
    if ((extra > 0)); then
      kill "${waiters[@]}" 2> /dev/null || true
      wait "${waiters[@]}" 2> /dev/null || true
    fi ;;
  inventory-longlived)
    extra=${1:-0}
    waiters=()
    for _ in $(seq "$extra"); do sleep 600 & waiters+=($!); done
    exchange inventory "${2:-20}" "${3:-10}" "ps -e -o pid,ppid,rss,comm"
    if ((extra > 0)); then
      kill "${waiters[@]}" 2> /dev/null || true
      wait "${waiters[@]}" 2> /dev/null || true
    fi ;;
  *)
    echo "unknown figure: $what" >&2; exit 2 ;;
esac
