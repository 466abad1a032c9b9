#!/bin/bash
# Rollback figures of whole matches: two programs (headless) play the 3,600-frame demo disc in
# rollback mode through the link simulator with different scripted pads, once per latency.
# Prints per latency and peer: episodes per minute, replayed ticks, the admission's stall time
# (from saves/netplay/net_diag.jsonl), the unpaced resimulation speed (replayed ticks over
# the time the replays took, from the episode lines) and the shared episodes' start waits.
#   scripts/rollback_figures.sh [LATENCIES_MS...]   (default 60 120; jitter 20 ms, loss 3 %)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$here/build}/bin
lats=${*:-60 120}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk 'BEGIN { for (f = 100; f < 3600; f += 200) { print f, "ff7f"; print f + 60, "ffff"; print f + 100, "ffdf"; print f + 150, "ffff" } }' > "$work/p1.txt"
awk 'BEGIN { for (f = 120; f < 3600; f += 240) { print f, "ffef"; print f + 40, "ffff"; print f + 90, "ffbf"; print f + 150, "ffff" } }' > "$work/p2.txt"
disc="$bin/demo/demo_long.cue"
for lat in $lats; do
    port=$((20000 + RANDOM % 20000))
    for s in a b; do rm -rf "$work/$s"; mkdir -p "$work/$s"; done
    run_peer() {  # slot dir script port peer_port seed
        (cd "$2" && PSX_NET_MODE=rollback PSX_NET_DIAG=1 RNET_SIM_LOSS_PCT=3 RNET_SIM_JITTER_MS=20 \
            RNET_SIM_LATENCY_MS=$lat RNET_SIM_SEED=$6 KV_TEST_PAD_SCRIPT_1=$3 "$bin/kelvaroth" --headless \
            --disc "$disc" --memcard-dir "$2" --netplay --net-slot "$1" --net-bind "127.0.0.1:$4" \
            --net-peer "127.0.0.1:$5" >out.txt 2>err.txt; echo $? >rc.txt)
    }
    run_peer 0 "$work/a" "$work/p1.txt" $port $((port + 1)) 11 &
    run_peer 1 "$work/b" "$work/p2.txt" $((port + 1)) $port 22 &
    wait
    for s in a b; do
        d="$work/$s"
        last=$(grep '"rb":1' "$d/saves/netplay/net_diag.jsonl" 2>/dev/null | tail -1)
        field() { echo "$last" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
        played=$(sed -n 's/.*match played \([0-9]*\) ticks in \([0-9.]*\) s.*/\1 \2/p' "$d/err.txt")
        secs=${played#* }
        eps=$(grep -c "rb episode commit" "$d/err.txt")
        resim=$(sed -n 's/.*replayed=\([0-9]*\) in \([0-9]*\) ms.*/\1 \2/p' "$d/err.txt" |
            awk '{ t += $1; ms += $2 } END { if (ms > 0) printf "%.0f", t * 1000 / ms; else print "-" }')
        # The shared episodes' start waits (snapshot load, baselines, handshake) and how many
        # started light (no baseline round trip).
        waits=$(sed -n 's/.*kelvaroth: rb replay .* waited=\([0-9]*\) ms.*/\1/p' "$d/err.txt" |
            awk '{ t += $1; n++; if ($1 > m) m = $1 } END { printf "%d episode starts waited %d ms in all (longest %d ms)", n, t, m }')
        light=$(grep -c "light-tip pinned baseline" "$d/err.txt")
        echo "latency ${lat} ms peer $s: status $(cat "$d/rc.txt"), $(grep -m1 'frames done' "$d/out.txt" | sed 's/kelvaroth demo: //')"
        echo "  episodes $eps in ${secs:-?} s = $(awk -v e="$eps" -v s="${secs:-0}" 'BEGIN { if (s > 0) printf "%.1f", e * 60 / s; else print "-" }')/min," \
             "replayed ticks $(field rb_replay_ticks), mispredicts $(field rb_mispredicts)," \
             "stall $(field rb_stall_ms) ms in all (longest $(field rb_stall_max_ms) ms, $(field rb_stalls) waits)," \
             "resimulation ${resim} ticks/s"
        echo "  ${waits}, ${light} without the baseline round trip"
    done
done
