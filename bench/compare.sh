#!/usr/bin/env bash
# Runs one benchmark program under Wine and its Pillow baseline natively, and
# prints both per operation, matched by name (the first 22 columns).
# Usage: bench/compare.sh <build dir> <program under the build dir> <baseline script>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
program=${2:?program}
script=${3:?baseline script}
py=/usr/bin/python3
[ -x "$py" ] || py=python3
ours=$("$here/tools/wine-harness.sh" "$build" wine "$build/$program" | tr -d '\r')
base=$("$py" "$here/$script")
echo "$ours" | head -1
printf '%-22s %14s %20s %8s   %s\n' operation ours memcpy ratio baseline
echo "$ours" | tail -n +2 | while IFS= read -r line; do
  name=$(echo "$line" | cut -c1-22 | sed 's/ *$//')
  ours_mpx=$(echo "$line" | awk '{for (i=1;i<=NF;i++) if ($i=="Mpx/s") {print $(i-1); exit}}')
  roof=$(echo "$line" | awk '{for (i=1;i<=NF;i++) if ($i=="memcpy") {print $(i+1); exit}}')
  ratio=$(echo "$line" | awk '{print $NF}')
  b=$(echo "$base" | awk -v n="$name" 'substr($0,1,22) ~ "^"n" *$" {print substr($0,23)}' | sed 's/^ *//')
  bm=$(echo "$b" | awk '{print $1}')
  who=$(echo "$b" | sed 's/.*(\(.*\))/\1/')
  vs=""
  if [ "$bm" != "n/a" ] && [ -n "$bm" ]; then
    vs=$(awk -v a="$ours_mpx" -v b="$bm" 'BEGIN {printf "%.2fx", a / b}')
  fi
  printf "%-22s %8s Mpx/s %8s Mpx/s %8s   %s %s(%s) %s\n" "$name" "$ours_mpx" "$roof" "$ratio" \
    "${bm:-n/a}" "$([ "$bm" = n/a ] || echo "Mpx/s ")" "$who" "${vs:+ours/baseline $vs}"
done
