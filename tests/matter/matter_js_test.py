#!/usr/bin/env python3
"""matter.js, an independent Matter controller, against the simulated device on its own network.

The simulator runs in real time inside a network namespace with its radio bridged to a TAP
interface there; the main processor's side (the `ostrel` tool) starts Matter, joins the Wi-Fi and
opens the commissioning window; matter.js, in the same namespace, then finds the device by the
discriminator of its QR code over mDNS and establishes PASE with the passcode of its manual
pairing code, and a wrong passcode is refused. Needs root (namespaces, TAP), node and the pinned
packages of tools/npm/matter; skips otherwise.

    matter_js_test.py OSTREL_SIM OSTREL NPM_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "matter_js_peer.mjs")


def skip(reason):
    print("matter_js_test: skipped: " + reason)
    sys.exit(SKIP)


def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


# The manual pairing code's digits carry the passcode (Matter onboarding payload rules): digit 1
# holds the top discriminator bits, digits 2-6 the passcode's low 14 bits and digits 7-10 the rest.
def passcode_from_manual_code(code):
    digits = code.replace("-", "")
    low = int(digits[1:6]) & 0x3FFF
    high = int(digits[6:10])
    return (high << 14) | low


BASE38 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-."


def discriminator_from_qr_code(text):
    payload = text[len("MT:"):]
    value = 0
    data = bytearray()
    for start in range(0, len(payload), 5):
        chunk = payload[start:start + 5]
        number = 0
        for char in reversed(chunk):
            number = number * 38 + BASE38.index(char)
        size = {5: 3, 4: 2, 2: 1}[len(chunk)]
        data += number.to_bytes(size, "little")
    value = int.from_bytes(bytes(data), "little")
    # version 3 bits, vendor 16, product 16, flow 2, rendezvous 8, then the 12-bit discriminator
    return (value >> (3 + 16 + 16 + 2 + 8)) & 0xFFF


class Rig:
    def __init__(self, sim, ostrel, npm_dir, capture=True, cd=None):
        self.want_capture = capture
        self.cd = cd
        tag = str(os.getpid() % 100000)
        self.ns = "omjs-" + tag
        self.tap = "omjs" + tag
        self.dir = tempfile.mkdtemp(prefix="ostrel-matter-js-")
        self.link = os.path.join(self.dir, "link.sock")
        # In a cross build the project's programs run through the build's emulator.
        emulator = os.environ.get("OSTREL_PROGRAM_EMULATOR", "").split()
        self.sim, self.ostrel = [*emulator, sim], [*emulator, ostrel]
        self.npm_dir = npm_dir
        self.processes = []

    def __enter__(self):
        try:
            self.set_up()
            return self
        except BaseException:
            self.__exit__()
            raise

    def set_up(self):
        sh("ip", "netns", "add", self.ns)
        sh("ip", "-n", self.ns, "link", "set", "lo", "up")
        self.start_simulator()
        self.pcap = None
        if self.want_capture and shutil.which("dumpcap") and shutil.which("tshark"):
            # Everything on the device's link, for the dissectors to judge afterwards.
            self.pcap = os.path.join(self.dir, "radio.pcapng")
            self.capture = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, "dumpcap", "-q", "-i", self.tap, "-w", self.pcap],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.processes.append(self.capture)
            wait_for(lambda: os.path.exists(self.pcap), 10, "the capture to start")
        self.bring_up()
        out = self.ostrel_cmd("matter", "commission")
        self.qr = re.search(r"QR code: (MT:\S+)", out).group(1)
        self.manual = re.search(r"Manual code: ([\d-]+)", out).group(1)

    def start_simulator(self):
        log = open(os.path.join(self.dir, "sim.err"), "a")
        self.simulator = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, *self.sim, "--mode", "realtime", "--state-dir", self.dir,
             "--link-socket", self.link, "--radio-tap", self.tap, "--wait-for-link", "30",
             "--log", os.path.join(self.dir, "firmware.log")],
            stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append(self.simulator)
        wait_for(lambda: sh("ip", "-n", self.ns, "link", "show", self.tap, check=False).returncode == 0,
                 30, "the radio's TAP interface")
        sh("ip", "-n", self.ns, "link", "set", self.tap, "up")

    def bring_up(self):
        """The main processor's start-up: Matter's start-up data, then the Wi-Fi."""
        wait_for(lambda: os.path.exists(self.link), 30, "the link socket")
        # Matter waits 5 s for its start-up data from the first moment of the boot.
        self.ostrel_cmd("matter", "init", *(["--cd", self.cd] if self.cd else []))
        self.ostrel_cmd("wifi", "connect", "Home", "-p", "correct horse battery", timeout=120)

    def restart(self):
        """Stops the simulator and boots it again on the same state directory."""
        self.simulator.terminate()
        self.simulator.wait(30)
        self.processes.remove(self.simulator)
        wait_for(lambda: sh("ip", "-n", self.ns, "link", "show", self.tap, check=False).returncode != 0,
                 30, "the old TAP interface to go")
        if os.path.exists(self.link):
            os.unlink(self.link)
        self.start_simulator()
        self.bring_up()

    def ostrel_cmd(self, *args, timeout=60):
        return subprocess.run([*self.ostrel, "--socket", self.link, *args], check=True,
                              stdout=subprocess.PIPE, text=True, timeout=timeout).stdout

    def peer(self, *args, timeout=90, storage=None):
        storage = storage or os.path.join(self.dir, "controller")
        out = subprocess.run(
            ["ip", "netns", "exec", self.ns, "node", PEER, *args, "packages=" + self.npm_dir,
             "interface=" + self.tap, "storage=" + storage],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            timeout=timeout)
        lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
        if not lines:
            raise RuntimeError("matter.js printed no result:\n" + out.stdout[-3000:] + out.stderr[-3000:])
        return json.loads(lines[-1])

    def interact(self, discriminator, passcode, on_stage, timeout=120):
        """A PASE session with interactions; `on_stage(result)` runs at each intermediate line."""
        storage = os.path.join(self.dir, "controller")
        peer = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "node", PEER, "pase", "im=1", "maxInterval=30",
             "waitReport=20", "discriminator=%d" % discriminator, "passcode=%d" % passcode,
             "timeout=30", "packages=" + self.npm_dir, "interface=" + self.tap,
             "storage=" + storage],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        last = None
        try:
            for line in peer.stdout:
                if not line.startswith("{"):
                    continue
                last = json.loads(line)
                if "stage" in last:
                    on_stage(last)
            peer.wait(timeout)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        if last is None:
            raise RuntimeError("matter.js printed no result")
        return last

    def stop_capture(self):
        self.capture.terminate()
        self.capture.wait(10)

    def netstat(self):
        """The firmware's `netstat`, typed into a shell session over the link."""
        shell = subprocess.Popen([*self.ostrel, "--socket", self.link, "shell"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(1)
        shell.stdin.write(b"netstat\r")
        shell.stdin.flush()
        time.sleep(2)
        shell.stdin.write(b"exit\r")
        shell.stdin.flush()
        try:
            out, _ = shell.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            shell.kill()
            out, _ = shell.communicate()
        return out.decode(errors="replace")

    def firmware_log(self):
        with open(os.path.join(self.dir, "firmware.log"), errors="replace") as log:
            return log.read()

    def __exit__(self, *_):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        sh("ip", "netns", "del", self.ns, check=False)
        if os.environ.get("OSTREL_MATTER_JS_KEEP"):
            print("kept " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def interactions(rig, discriminator, passcode, check):
    """Descriptor and On/Off reads, a wildcard read, Toggle reaching the main processor, and a
    subscription that hears the main processor's new switch state."""
    watch = subprocess.Popen([*rig.ostrel, "--socket", rig.link, "matter", "watch"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = {}

    def on_stage(stage):
        if stage["stage"] == "invoked":
            time.sleep(0.5)
            watch.terminate()
            seen["watch"] = watch.communicate(timeout=10)[0]
            seen["invoked"] = stage
        elif stage["stage"] == "subscribed":
            seen["subscribed"] = stage
            rig.ostrel_cmd("matter", "switch", "off")

    try:
        result = rig.interact(discriminator, passcode, on_stage)
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
    check("im" not in result, "the interactions ran without an error", result.get("im"))
    descriptor = result.get("descriptor", {}).get("values", [])
    check(len(descriptor) == 3 and all(v.get("status") is None and v.get("value") for v in descriptor),
          "a Read of Descriptor's device types and server lists", descriptor)
    on_off = result.get("onOff", {}).get("values", [])
    check(len(on_off) == 1 and on_off[0].get("value") == [False] and on_off[0].get("version") is not None,
          "a Read of On/Off with its data version", on_off)
    wildcard = result.get("wildcard", {})
    check(wildcard.get("reports", 0) > 40 and wildcard.get("chunks", 0) > 1 and wildcard.get("statuses") == 0
          and "1/6" in wildcard.get("clusters", []) and "0/40" in wildcard.get("clusters", []),
          "a wildcard Read expands over every endpoint and cluster, in chunks", wildcard)
    check(result.get("toggle") == [0], "Toggle answers Success", result.get("toggle"))
    after = result.get("afterToggle", [])
    check(len(after) == 1 and after[0].get("value") == [True], "On/Off reads on after Toggle", after)
    check("switch on" in seen.get("watch", ""), "the main processor receives SwitchState on",
          seen.get("watch"))
    subscription = result.get("subscription") or {}
    check(subscription.get("priming") == [[True]] and subscription.get("maxInterval") == 30,
          "a subscription to On/Off primes with its value and the granted interval", subscription)
    check([[False]] in result.get("reports", []),
          "the subscription reports the main processor's new switch state", result.get("reports"))


def tshark_fields(pcap, display_filter, *fields):
    out = subprocess.run(["tshark", "-r", pcap, "-Y", display_filter, "-T", "fields", "-E",
                          "separator=|", *sum((["-e", f] for f in fields), [])],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def matter_header(payload):
    """The Matter message header of a UDP payload: (session id, security flags, counter,
    header length), or None when it does not parse."""
    if len(payload) < 8 or payload[0] >> 4 != 0:
        return None
    flags = payload[0]
    session, security, counter = int.from_bytes(payload[1:3], "little"), payload[3], \
        int.from_bytes(payload[4:8], "little")
    length = 8 + (8 if flags & 0x04 else 0) + {0: 0, 1: 8, 2: 2}.get(flags & 0x03, 99)
    return (session, security, counter, length) if length <= len(payload) else None


class Checks:
    """The test's findings: each check prints "ok" or "FAIL" with its name, the verdict comes last."""

    def __init__(self, test):
        self.test = test
        self.failures = []

    def __call__(self, condition, what, detail=""):
        print(("ok   " if condition else "FAIL ") + what
              + ((": " + str(detail)) if detail and not condition else ""))
        if not condition:
            self.failures.append(what)

    def verdict(self):
        if self.failures:
            print("%s: %d failed" % (self.test, len(self.failures)))
            return 1
        print("%s: passed" % self.test)
        return 0


def check_capture(pcap, check):
    """The capture of the device's link through Wireshark's dissectors: nothing malformed, the
    DNS-SD records as matter.js read them, and every UDP 5540 datagram a well-formed Matter
    message (this tshark has no Matter dissector, so the message header is checked here)."""
    malformed = tshark_fields(pcap, "_ws.malformed || _ws.expert.severity == error", "frame.number",
                              "_ws.col.Protocol", "_ws.col.Info")
    check(not malformed, "tshark finds no malformed packet in the capture", malformed[:5])
    answers = tshark_fields(pcap, "mdns && dns.flags.response == 1 && udp.srcport == 5353",
                            "dns.ptr.domain_name", "dns.srv.port", "dns.txt", "dns.aaaa")
    joined = " ".join("|".join(a) for a in answers)
    check(answers and "._matterc._udp.local" in joined and "5540" in joined and "D=3840" in joined
          and "fe80::" in joined, "tshark decodes the device's mDNS answers (PTR, SRV, TXT, AAAA)",
          joined[:500])
    datagrams = tshark_fields(pcap, "udp.port == 5540", "udp.srcport", "udp.payload")
    headers = [(src, matter_header(bytes.fromhex(payload))) for src, payload in datagrams]
    bad = [payload for (src, header), (_, payload) in zip(headers, datagrams) if header is None]
    check(len(datagrams) > 20 and not bad, "every UDP 5540 datagram carries a Matter message header",
          bad[:3])
    secure_from_device = [h for src, h in headers if src == "5540" and h and h[0] != 0]
    unsecured_from_device = [h for src, h in headers if src == "5540" and h and h[0] == 0]
    check(secure_from_device and unsecured_from_device,
          "the device sends both unsecured (PASE) and secure session messages",
          (len(secure_from_device), len(unsecured_from_device)))


def check_environment():
    """Skips (exit 77) unless namespaces, TAP, node and the matter.js packages are at hand."""
    npm_dir = sys.argv[3]
    if os.geteuid() != 0:
        skip("needs root to make a network namespace and a TAP interface")
    if shutil.which("ip") is None or not os.path.exists("/dev/net/tun"):
        skip("needs the ip tool (iproute2) and /dev/net/tun")
    if shutil.which("node") is None:
        skip("needs node")
    if not os.path.isdir(os.path.join(npm_dir, "node_modules", "@matter", "main")):
        skip("matter.js is not installed in %s (run scripts/bootstrap)" % npm_dir)
    if sh("ip", "netns", "add", "omjs-probe-%d" % os.getpid(), check=False).returncode != 0:
        skip("network namespaces cannot be made here")
    sh("ip", "netns", "del", "omjs-probe-%d" % os.getpid(), check=False)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    sim, ostrel, npm_dir = sys.argv[1:]
    check_environment()

    check = Checks("matter_js_test")

    with Rig(sim, ostrel, npm_dir) as rig:
        discriminator = discriminator_from_qr_code(rig.qr)
        passcode = passcode_from_manual_code(rig.manual)
        print("device codes: %s, %s (discriminator %d)" % (rig.qr, rig.manual, discriminator))

        netstat = rig.netstat()
        check(re.search(r"UDP .*:5540", netstat) is not None, "netstat lists the UDP listener on 5540",
              netstat)
        check(re.search(r"UDP .*:5353", netstat) is not None, "netstat lists mDNS on 5353", netstat)

        found = rig.peer("discover", "discriminator=%d" % discriminator, "timeout=30")
        check(found.get("found") is True, "matter.js finds the device by its discriminator", found)
        check(found.get("discriminator") == discriminator and found.get("commissioningMode") == 1,
              "the TXT record carries the discriminator and an open window (D, CM)", found)
        check(found.get("vendorId") == 0xFFF1 and found.get("productId") == 0x8001,
              "the TXT record carries vendor and product (VP)", found)
        check(bool(found.get("deviceName")), "the TXT record names the device (DN)", found)
        check(any(a.startswith("fe80") and a.endswith(":5540") for a in found.get("addresses", [])),
              "the service points at port 5540 on the link-local address", found)

        wrong = rig.peer("pase", "discriminator=%d" % discriminator,
                         "passcode=%d" % (passcode + 1 if passcode < 99999998 else passcode - 1),
                         "timeout=30")
        check("pase" not in wrong and wrong.get("error") not in (None, "crash"),
              "a wrong passcode is refused", wrong)

        right = rig.peer("pase", "discriminator=%d" % discriminator, "passcode=%d" % passcode,
                         "timeout=30", "read=1")
        check(right.get("pase") is True, "PASE with the passcode of the manual code", right)
        check(right.get("read") == [{"attribute": 1, "value": ["Ostrel Labs"]},
                                    {"attribute": 2, "value": [0xFFF1]}],
              "a Read of Basic Information (VendorName, VendorID) over the PASE session",
              right.get("read"))
        interactions(rig, discriminator, passcode, check)
        log = rig.firmware_log()
        check("wrong passcode (attempt 1)" in log, "the device counts the wrong passcode")
        check(re.search(r"PASE session \d+ established", log) is not None,
              "the device logs the PASE session")
        check(re.search(r"Session \d+ closed by the peer", log) is not None,
              "the device decrypts matter.js's CloseSession on the PASE session")

        # A factory reset closes the window: the records go and the device is no longer found.
        rig.ostrel_cmd("matter", "reset")
        time.sleep(2)
        gone = rig.peer("discover", "discriminator=%d" % discriminator, "timeout=6")
        check(gone.get("found") is not True, "the service is withdrawn when the window closes", gone)
        check("Commissionable service withdrawn" in rig.firmware_log(), "the device withdraws it")
        if rig.pcap:
            rig.stop_capture()
            check_capture(rig.pcap, check)
        else:
            print("skip the capture checks: needs dumpcap and tshark")
        if check.failures:
            print(log[-6000:])
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
