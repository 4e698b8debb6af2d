#!/usr/bin/env bash
# The memory allocator chosen by measurement: runs bench_memory and the list
# and history benches (bench_chats, bench_transcripts) under each policy, in
# interleaved rounds, and prints one table of every target's figure per
# policy. Policies: glibc as the program sets it up, glibc tuned through its
# tunables, jemalloc and mimalloc (Debian's libjemalloc2 and libmimalloc2.0,
# put in front through LD_PRELOAD, which the programs the benches start
# inherit), and the program with no return policy at all (memory never handed
# back: build-bench/bench/libbench_no_release.so), the peer the warm figures
# are held against. Run by scripts/bench after the benches are built; never
# by CI.
#   bench/allocators.sh [build-bench] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${2:-1}
benches=(bench_memory bench_chats bench_transcripts bench_chat_saves)
libdir=/usr/lib/x86_64-linux-gnu
policies=("glibc" "glibc-tuned")
[ -e "$build/bench/libbench_no_release.so" ] && policies+=("no-release")
[ -e "$libdir/libjemalloc.so.2" ] && policies+=("jemalloc")
[ -e "$libdir/libmimalloc.so.2" ] && policies+=("mimalloc")

# The environment each policy runs with.
policy_env() {
  case "$1" in
    glibc) ;;
    # Fewer arenas, and free memory at the top of the heap handed back past 8 MiB.
    glibc-tuned) echo "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=8388608" ;;
    # Freed pages go back after a second, from jemalloc's own thread.
    jemalloc) echo "LD_PRELOAD=$libdir/libjemalloc.so.2 MALLOC_CONF=background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0" ;;
    mimalloc) echo "LD_PRELOAD=$libdir/libmimalloc.so.2" ;;
    # Nothing handed back: malloc_trim does nothing.
    no-release) echo "LD_PRELOAD=$(realpath "$build/bench/libbench_no_release.so")" ;;
  esac
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for bench in "${benches[@]}"; do
    [ -x "$build/bench/$bench" ] || { echo "allocators: $build/bench/$bench is not built" >&2; exit 1; }
    # Each round starts with another policy, so none always runs on the warmest caches.
    n=${#policies[@]}
    for ((k = 0; k < n; k++)); do
      policy=${policies[$(((k + round) % n))]}
      echo "== allocators: round $round, $bench under $policy ($(cut -d' ' -f1-3 /proc/loadavg))"
      # shellcheck disable=SC2046
      if ! env $(policy_env "$policy") "$build/bench/$bench" >"$out/$policy.$bench.$round" 2>&1; then
        echo "allocators: $bench failed under $policy" >&2
      fi
      grep -a $'^target\t' "$out/$policy.$bench.$round" | cut -f2,3 >>"$out/$policy.targets" || true
      grep -a -i "resident\|RSS\|^memory: .* MB" "$out/$policy.$bench.$round" | sed "s/^/  [$policy] /" | head -12 || true
    done
  done
done

echo
echo "== allocators: each target's figure per policy ($rounds round(s); load $(cut -d' ' -f1-3 /proc/loadavg))"
{
  printf 'target'
  for policy in "${policies[@]}"; do printf '\t%s' "$policy"; done
  printf '\n'
  cut -f1 "$out"/*.targets | awk '!seen[$0]++' | while IFS= read -r target; do
    printf '%s' "$target"
    for policy in "${policies[@]}"; do
      figure=$(awk -F'\t' -v t="$target" '$1 == t { print $2 }' "$out/$policy.targets" | paste -sd' ' -)
      printf '\t%s' "${figure:--}"
    done
    printf '\n'
  done
} | awk -F'\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR; m = NF > m ? NF : m }
  END { for (r = 1; r <= n; r++) { for (i = 1; i <= m; i++) printf "%-*s  ", w[i], cell[r, i]; printf "\n" } }'
echo
echo "== allocators: targets met per policy"
for policy in "${policies[@]}"; do
  met=0
  total=0
  for f in "$out/$policy".bench_*; do
    met=$((met + $(grep -ac $'^target\t.*\tmet$' "$f" || true)))
    total=$((total + $(grep -acE $'^target\t.*\t(met|NOT met)$' "$f" || true)))
  done
  echo "  $policy: $met of $total"
done
