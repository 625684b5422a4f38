#!/bin/sh
# ble-host, an independent host stack, as the phone: ostrel-sim in realtime mode with its HCI
# socket, `ostrel ble serve` as the main processor, and ble_host_peer.js on the socket.
#   ble_host_test.sh OSTREL_SIM OSTREL NPM_DIR exchange|stay23|reconnect [--tshark]
# `reconnect` bonds in a first session, restarts the simulator on the same state directory and
# then reconnects encrypted with the bond.
# With --tshark the HCI socket's capture is decoded afterwards: it must hold the ATT and SMP PDUs
# of the session and no malformed packet.
# Exits 77 (skipped) when node, the ble-host package or (with --tshark) tshark is missing.
set -u
sim=$1 tool=$2 npm_dir=$3 mode=$4 decode=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
# In a cross build the project's programs run through the build's emulator (word-split on purpose).
emulator=${OSTREL_PROGRAM_EMULATOR:-}
modules=$npm_dir/ble-host/node_modules
if ! command -v node >/dev/null 2>&1; then
    echo "SKIP: node is not installed (scripts/bootstrap installs it)"
    exit 77
fi
if [ ! -d "$modules/ble-host" ]; then
    echo "SKIP: ble-host is not installed in $modules (scripts/bootstrap installs it)"
    exit 77
fi
if [ -n "$decode" ] && ! command -v tshark >/dev/null 2>&1; then
    echo "SKIP: tshark is not installed (scripts/bootstrap installs it)"
    exit 77
fi

dir=$(mktemp -d)
chmod 700 "$dir"
sim_pid= serve_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

pcap=$dir/ble.pcap
capture=
[ -n "$decode" ] && capture="--ble-pcap $pcap"

# One simulator run with the main processor serving its values.
start() {
    rm -f "$dir/link.sock" "$dir/hci.sock" "$dir/serve.in"
    # shellcheck disable=SC2086
    $emulator "$sim" --mode realtime --state-dir "$dir/state" --link-socket "$dir/link.sock" \
        --hci-socket "$dir/hci.sock" --wait-for-link 20 --log "$dir/firmware.log" $capture \
        2>>"$dir/sim.err" &
    sim_pid=$!
    for _ in $(seq 100); do
        [ -S "$dir/link.sock" ] && [ -S "$dir/hci.sock" ] && break
        sleep 0.1
    done
    mkfifo "$dir/serve.in"
    : >"$dir/serve.out"
    # shellcheck disable=SC2086
    $emulator "$tool" --socket "$dir/link.sock" ble serve --values "$here/ble_host_values.txt" --enable \
        <"$dir/serve.in" >"$dir/serve.out" 2>&1 &
    serve_pid=$!
    exec 3>"$dir/serve.in"
    for _ in $(seq 200); do
        grep -qi "connectable\|advertising" "$dir/serve.out" 2>/dev/null && break
        sleep 0.1
    done
}
stop() {
    exec 3>&-
    kill "$serve_pid" "$sim_pid" 2>/dev/null
    wait "$serve_pid" "$sim_pid" 2>/dev/null
    serve_pid= sim_pid=
}
# ble-host keeps its bonds below the working directory.
peer() {
    (cd "$dir" && NODE_PATH=$modules node "$here/ble_host_peer.js" "$dir/hci.sock" "$1" \
        "$dir/serve.in" "$dir/serve.out")
}

start
if [ "$mode" = reconnect ]; then
    peer exchange >"$dir/first.out"
    status=$?
    if [ $status -eq 0 ]; then
        stop
        start
        peer reconnect
        status=$?
    else
        cat "$dir/first.out"
    fi
else
    peer "$mode"
    status=$?
fi
if [ $status -ne 0 ]; then
    echo "--- ostrel ble serve"; cat "$dir/serve.out"
    echo "--- ostrel-sim"; cat "$dir/sim.err"
    echo "--- firmware log (last lines)"; tail -n 60 "$dir/firmware.log"
fi
[ $status -ne 0 ] || [ -z "$decode" ] && exit $status

# Every ATT PDU of the session decodes, and nothing is malformed.
opcodes=$(tshark -r "$pcap" -Y btatt -T fields -e btatt.opcode 2>/dev/null | sort -u | tr '\n' ' ')
echo "ATT opcodes in the capture: $opcodes"
for wanted in 0x05 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x10 0x11 0x12 0x13 0x1b 0x1d 0x1e; do
    case " $opcodes" in
        *" $wanted "*) ;;
        *) echo "FAIL: no ATT opcode $wanted decoded"; exit 1 ;;
    esac
done
# The pairing: request and response, keys, confirm, randoms, checks and identities.
codes=$(tshark -r "$pcap" -Y btsmp -T fields -e btsmp.opcode 2>/dev/null | sort -u | tr '\n' ' ')
echo "SMP codes in the capture: $codes"
for wanted in 0x01 0x02 0x03 0x04 0x08 0x09 0x0c 0x0d; do
    case " $codes" in
        *" $wanted "*) ;;
        *) echo "FAIL: no SMP code $wanted decoded"; exit 1 ;;
    esac
done
malformed=$(tshark -r "$pcap" -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null | wc -l)
if [ "$malformed" -ne 0 ]; then
    echo "FAIL: $malformed malformed packets"
    tshark -r "$pcap" -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null | head
    exit 1
fi
echo "ok: the capture decodes without malformed packets"
