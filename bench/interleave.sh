#!/usr/bin/env bash
# Runs one benchmark of this tree's build-bench and of another build in
# alternating rounds, and prints each target's median figure and peer for
# both, with the machine's load before every round:
#   bench/interleave.sh bench_claude_history /path/to/other/build [rounds]
set -u
name=$1
other=$2
rounds=${3:-3}
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for r in $(seq "$rounds"); do
  for who in other this; do
    if [ "$who" = other ]; then bin="$other/bench/$name"; else bin="build-bench/bench/$name"; fi
    echo "== $who round $r (load $(cut -d' ' -f1-3 /proc/loadavg))"
    "$bin" >"$out/$who-$r.txt" 2>&1 || echo "$bin failed"
    grep -a $'^target\t' "$out/$who-$r.txt" | cut -f2,3,4
  done
done
echo "== medians of $rounds rounds (target | other build: figure (peer) | this build: figure (peer))"
python3 - "$out" "$rounds" <<'PY'
import re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
figures = {}
for who in ("other", "this"):
    for r in range(1, rounds + 1):
        for line in open(f"{out}/{who}-{r}.txt", errors="replace"):
            if not line.startswith("target\t"):
                continue
            cells = line.rstrip("\n").split("\t")
            value = lambda text: float(m.group(1)) if (m := re.match(r"([\d.]+)", text)) else None
            figures.setdefault(cells[1], {}).setdefault(who, []).append((value(cells[2]), value(cells[3])))
def median(pairs, i):
    values = [p[i] for p in pairs if p[i] is not None]
    return f"{statistics.median(values):.2f}" if values else "-"
for target, by in figures.items():
    cells = [target] + [f"{median(by.get(w, []), 0)} ({median(by.get(w, []), 1)})" for w in ("other", "this")]
    print(" | ".join(cells))
PY
echo "load now $(cut -d' ' -f1-3 /proc/loadavg)"
