#!/usr/bin/env python3
"""Real Linux IP stacks on both ends of the simulated device, over the link at full speed.

Two network namespaces: the access point's side (the simulated radio bridged to a TAP interface by
`ostrel-sim --radio-tap`) and the main processor's side (the WifiData channel as a TAP interface
made by `ostrel net`). A bulk TCP transfer runs each way, then a ping series; the bench prints the
goodput as a share of what the link can carry, the median round trip and how far the simulator's
clock fell behind the wall clock. Needs root (TAP interfaces and namespaces).
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BAUD = 11_250_000
BITS_PER_BYTE = 10  # start bit, eight data bits, stop bit
LINK_FRAME = 1024  # every Intercom frame is this long on the wire, whatever it carries
MTU = 1005  # 1019-byte payload less the 14-byte Ethernet header
TCP_OVERHEAD = 20 + 20 + 12  # IPv4 header, TCP header, timestamp option
FRAMES_PER_SECOND = BAUD / BITS_PER_BYTE / LINK_FRAME
GOODPUT_LIMIT = (MTU - TCP_OVERHEAD) * FRAMES_PER_SECOND
AP_ADDRESS = "192.168.77.1"
MAIN_ADDRESS = "192.168.77.2"
PORT = 5001


# ---- helpers run inside a namespace -------------------------------------------------------------

def simulator_time(control_path):
    """The simulator's virtual time in seconds, from its control socket."""
    with socket.socket(socket.AF_UNIX) as control:
        control.connect(control_path)
        control.sendall(b"time\n")
        answer = b""
        while not answer.endswith(b"\n"):
            answer += control.recv(256)
    return float(answer.split()[1])


def receive(seconds_limit, control_path):
    """Accepts one connection and reports how much arrived and when, in wall time and in the
    simulator's virtual time (JSON on stdout)."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", PORT))
    server.listen(1)
    print("listening", flush=True)
    server.settimeout(seconds_limit)
    connection, _ = server.accept()
    connection.settimeout(seconds_limit)
    total = 0
    first = last = None
    virtual_first = virtual_last = None
    first_bytes = 0
    marks = []
    while True:
        try:
            data = connection.recv(1 << 16)
        except socket.timeout:
            break
        if not data:
            break
        now = time.monotonic()
        if first is None:
            first, first_bytes = now, len(data)
            virtual_first = simulator_time(control_path)
        last = now
        total += len(data)
        marks.append((now, total))
    if first is not None:
        virtual_last = simulator_time(control_path)
    print(json.dumps({"bytes": total, "marks": marks[:: max(1, len(marks) // 400)] + marks[-1:],
                      "first": first, "last": last, "first_bytes": first_bytes,
                      "virtual_first": virtual_first, "virtual_last": virtual_last}), flush=True)


def send(host, seconds):
    connection = socket.create_connection((host, PORT), timeout=30)
    block = bytes(64 * 1024)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        connection.sendall(block)
    connection.shutdown(socket.SHUT_WR)
    connection.recv(1)
    connection.close()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def ping(host, count, interval):
    """ICMP echo round trips in milliseconds (JSON list on stdout; lost ones left out)."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    raw.settimeout(2.0)
    ident = os.getpid() & 0xFFFF
    rtts = []
    for sequence in range(count):
        payload = bytes(56)
        header = struct.pack("!BBHHH", 8, 0, 0, ident, sequence)
        packet = struct.pack("!BBHHH", 8, 0, checksum(header + payload), ident, sequence) + payload
        start = time.monotonic()
        raw.sendto(packet, (host, 0))
        while True:
            try:
                reply = raw.recv(2048)
            except socket.timeout:
                break
            icmp = reply[(reply[0] & 0x0F) * 4:]
            kind, _, _, rid, rseq = struct.unpack("!BBHHH", icmp[:8])
            if kind == 0 and rid == ident and rseq == sequence:
                rtts.append((time.monotonic() - start) * 1000)
                break
        time.sleep(interval)
    print(json.dumps(rtts), flush=True)


# ---- the rig ------------------------------------------------------------------------------------

def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class Rig:
    def __init__(self, mode, sim, ostrel):
        tag = str(os.getpid() % 100000)
        self.mode = mode
        self.ap_ns, self.main_ns = "ortb-ap-" + tag, "ortb-mp-" + tag
        self.ap_if, self.main_if = "ortb" + tag + "a", "ortb" + tag + "m"
        self.dir = tempfile.mkdtemp(prefix="ostrel-bench-")
        self.link = os.path.join(self.dir, "link.sock")
        self.control = os.path.join(self.dir, "control.sock")
        self.processes = []
        self.sim, self.ostrel = sim, ostrel

    def __enter__(self):
        try:
            return self.set_up()
        except BaseException:
            self.__exit__()
            raise

    def set_up(self):
        for ns in (self.ap_ns, self.main_ns):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        self.start([*self.in_ns(self.ap_ns), self.sim, "--mode", self.mode, "--state-dir", self.dir,
                    "--link-socket", self.link, "--control-socket", self.control,
                    "--radio-tap", self.ap_if, "--wait-for-link", "20",
                    "--log", os.path.join(self.dir, "firmware.log")])
        wait_for(lambda: sh("ip", "-n", self.ap_ns, "link", "show", self.ap_if,
                            check=False).returncode == 0, 20, "the radio's TAP interface")
        sh("ip", "-n", self.ap_ns, "addr", "add", AP_ADDRESS + "/24", "dev", self.ap_if)
        sh("ip", "-n", self.ap_ns, "link", "set", self.ap_if, "up")
        wait_for(lambda: os.path.exists(self.link), 20, "the link socket")
        subprocess.run([self.ostrel, "--socket", self.link, "wifi", "connect", "Home", "-p",
                        "correct horse battery"], check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.start([*self.in_ns(self.main_ns), self.ostrel, "--socket", self.link, "net", "--tap",
                    self.main_if])
        wait_for(lambda: sh("ip", "-n", self.main_ns, "link", "show", self.main_if,
                            check=False).returncode == 0, 30, "the main processor's TAP interface")
        conf = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % self.main_if
        sh(*self.in_ns(self.main_ns), "sh", "-c", "test ! -e %s || echo 1 > %s" % (conf, conf))
        sh("ip", "-n", self.main_ns, "link", "set", self.main_if, "mtu", str(MTU), "up")
        sh("ip", "-n", self.main_ns, "addr", "add", MAIN_ADDRESS + "/24", "dev", self.main_if)
        return self

    def __exit__(self, *_):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for ns in (self.ap_ns, self.main_ns):
            sh("ip", "netns", "del", ns, check=False)
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".err") and os.path.getsize(os.path.join(self.dir, name)) > 0:
                with open(os.path.join(self.dir, name)) as errors:
                    print("%s said:\n%s" % (name[:-4], errors.read().strip()))
        if os.environ.get("OSTREL_BENCH_KEEP_LOG"):
            shutil.copy(os.path.join(self.dir, "firmware.log"), os.environ["OSTREL_BENCH_KEEP_LOG"])
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def in_ns(ns):
        return ["ip", "netns", "exec", ns]

    def start(self, command):
        name = os.path.basename(command[len(self.in_ns(""))] if command[0] == "ip" else command[0])
        errors = open(os.path.join(self.dir, name + ".err"), "w")
        self.processes.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors))

    def helper(self, ns, *args):
        return [*self.in_ns(ns), sys.executable, os.path.abspath(__file__), *args]

    def virtual_time(self):
        return simulator_time(self.control)

    def clock(self):
        return time.monotonic(), self.virtual_time()

    def transfer(self, sender_ns, receiver_ns, receiver_address, seconds):
        receiver = subprocess.Popen(
            self.helper(receiver_ns, "receive", str(seconds + 60), self.control),
            stdout=subprocess.PIPE, text=True)
        receiver.stdout.readline()
        before = self.clock()
        subprocess.run(self.helper(sender_ns, "send", receiver_address, str(seconds)), check=True,
                       timeout=seconds + 120)
        report = json.loads(receiver.stdout.readline())
        receiver.wait()
        after = self.clock()
        return report, before, after

    def ping(self, count):
        out = subprocess.run(self.helper(self.main_ns, "ping", AP_ADDRESS, str(count), "0.05"),
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        return json.loads(out)


def steady_rate(report):
    """Bytes per second once slow start is over: from half a second after the first byte."""
    marks = report["marks"]
    if len(marks) < 2:
        return 0.0
    start = next((m for m in marks if m[0] >= marks[0][0] + 0.5), marks[0])
    end = marks[-1]
    return (end[1] - start[1]) / (end[0] - start[0]) if end[0] > start[0] else 0.0


def run_mode(mode, args):
    print("\n== %s mode ==" % mode)
    with Rig(mode, args.sim, args.ostrel) as rig:
        rig.ping(3)  # ARP both ways
        reference = rig.clock()
        for name, sender, receiver, address in (
                ("main processor -> access point", rig.main_ns, rig.ap_ns, AP_ADDRESS),
                ("access point -> main processor", rig.ap_ns, rig.main_ns, MAIN_ADDRESS)):
            report, before, after = rig.transfer(sender, receiver, address, args.seconds)
            wall = report["last"] - report["first"] if report["first"] else 0
            # From the first byte to the end of the stream: fast mode jumps over the quiet time
            # before and after, while the tools start and leave.
            virtual = (report["virtual_last"] - report["virtual_first"]
                       if report["virtual_first"] is not None else 0)
            carried = report["bytes"] - report["first_bytes"]
            line = "%-31s %9d bytes in %5.2f s wall: %8.1f KB/s, %.3f of the limit" % (
                name, report["bytes"], wall, steady_rate(report) / 1e3,
                steady_rate(report) / GOODPUT_LIMIT)
            if mode == "fast":
                line += "; %.2f s virtual: %.3f of the limit in virtual time" % (
                    virtual, carried / virtual / GOODPUT_LIMIT if virtual else 0)
            else:
                line += "; clock %.1f %% of wall, lag %.1f ms" % (
                    100 * (after[1] - before[1]) / (after[0] - before[0]),
                    1000 * ((after[0] - reference[0]) - (after[1] - reference[1])))
            print(line, flush=True)
        rtts = rig.ping(args.pings)
        after = rig.clock()
        if rtts:
            print("ping %d of %d answered: median %.2f ms, min %.2f ms, max %.2f ms" % (
                len(rtts), args.pings, statistics.median(rtts), min(rtts), max(rtts)))
        else:
            print("ping: no answers")
        if mode == "realtime":
            print("simulator clock behind the wall clock at the end: %.1f ms" % (
                1000 * ((after[0] - reference[0]) - (after[1] - reference[1]))))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("receive", "send", "ping"):
        command, rest = sys.argv[1], sys.argv[2:]
        if command == "receive":
            receive(float(rest[0]), rest[1])
        elif command == "send":
            send(rest[0], float(rest[1]))
        else:
            ping(rest[0], int(rest[1]), float(rest[2]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=os.environ.get("OSTREL_SIM", "ostrel-sim"))
    parser.add_argument("--ostrel", default=os.environ.get("OSTREL_TOOL", "ostrel"))
    parser.add_argument("--modes", default="realtime,fast")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each transfer")
    parser.add_argument("--pings", type=int, default=40)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench_realtime: skipped: needs root to create TAP interfaces and network namespaces")
        return 0
    if shutil.which("ip") is None or not os.path.exists("/dev/net/tun"):
        print("bench_realtime: skipped: needs the ip tool (iproute2) and /dev/net/tun")
        return 0
    print("link limit for TCP over %d-byte-MTU frames: (MTU - %d bytes of IPv4, TCP and "
          "timestamp headers) x %d baud / (%d bits x %d bytes per frame) = %d x %.1f frames/s "
          "= %.1f KB/s each way" % (MTU, TCP_OVERHEAD, BAUD, BITS_PER_BYTE, LINK_FRAME,
                                    MTU - TCP_OVERHEAD, FRAMES_PER_SECOND, GOODPUT_LIMIT / 1e3))
    failed = False
    for mode in args.modes.split(","):
        try:
            run_mode(mode, args)
        except (subprocess.SubprocessError, RuntimeError, OSError) as error:
            print("%s mode: no figures: %s" % (mode, error))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
