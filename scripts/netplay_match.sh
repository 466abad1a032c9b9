#!/bin/bash
# The long netplay match: two programs (headless, software renderer) play the 3,600-frame demo
# disc in lockstep on 127.0.0.1 through the link simulator, each with its own scripted pad, then
# the offline run is fed both scripts. Prints the three state lines, each program's match line
# (ticks per second, bytes on the link) and the times; fails unless all three agree and all exit 0.
#   scripts/netplay_match.sh [LOSS_PCT [JITTER_MS [LATENCY_MS [DELAY]]]]   (default 10 30 30 2)
# Uncapped speed of two local peers: scripts/netplay_match.sh 0 0 0
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${BUILD_DIR:-$here/build}/bin
loss=${1:-10} jitter=${2:-30} latency=${3:-30} delay=${4:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/a" "$work/b" "$work/o"
# Player 1 walks left and right, player 2 up and down, over the whole match.
awk 'BEGIN { for (f = 100; f < 3600; f += 200) { print f, "ff7f"; print f + 60, "ffff"; print f + 100, "ffdf"; print f + 150, "ffff" } }' > "$work/p1.txt"
awk 'BEGIN { for (f = 120; f < 3600; f += 240) { print f, "ffef"; print f + 40, "ffff"; print f + 90, "ffbf"; print f + 150, "ffff" } }' > "$work/p2.txt"
disc="$bin/demo/demo_long.cue"
port=$((20000 + RANDOM % 20000))
run_peer() {  # slot dir script port peer_port seed
    (cd "$2" && RNET_SIM_LOSS_PCT=$loss RNET_SIM_JITTER_MS=$jitter RNET_SIM_LATENCY_MS=$latency RNET_SIM_SEED=$6 \
        KV_TEST_PAD_SCRIPT_1=$3 "$bin/kelvaroth" --headless --disc "$disc" --memcard-dir "$2" --netplay \
        --net-slot "$1" --net-delay "$delay" --net-bind "127.0.0.1:$4" --net-peer "127.0.0.1:$5" >out.txt 2>err.txt
     echo $? >rc.txt)
}
t0=$(date +%s.%N)
run_peer 0 "$work/a" "$work/p1.txt" $port $((port + 1)) 11 &
run_peer 1 "$work/b" "$work/p2.txt" $((port + 1)) $port 22 &
wait
t1=$(date +%s.%N)
(cd "$work/o" && KV_TEST_PAD_SCRIPT_1="$work/p1.txt" KV_TEST_PAD_SCRIPT_2="$work/p2.txt" "$bin/kelvaroth" --headless \
    --disc "$disc" --memcard-dir "$work/o" >out.txt 2>err.txt; echo $? >rc.txt)
t2=$(date +%s.%N)
ok=1
for s in a b o; do
    line=$(grep -m1 "kelvaroth demo: frames done" "$work/$s/out.txt")
    echo "$s: status $(cat "$work/$s/rc.txt"): ${line:-no state line}"
    grep -m1 "psx_netplay: match played" "$work/$s/err.txt"
    [ "$(cat "$work/$s/rc.txt")" = 0 ] || ok=0
    eval "state_$s=\"\$line\""
done
[ -n "$state_o" ] && [ "$state_a" = "$state_o" ] && [ "$state_b" = "$state_o" ] || ok=0
echo "match $(echo "$t1 - $t0" | bc) s, offline run $(echo "$t2 - $t1" | bc) s (loss $loss %, jitter $jitter ms, latency $latency ms, delay $delay)"
if [ $ok = 1 ]; then echo "netplay match: both peers equal the offline run"; exit 0; fi
echo "netplay match: FAILED"; for s in a b; do echo "--- $s"; tail -5 "$work/$s/err.txt"; done
exit 1
