#!/usr/bin/env python3
"""matter.js commissions the simulated device over the network, from the QR code to
CommissioningComplete (attestation, CSR, certificates, CASE), then toggles On/Off over the
operational session. The main processor sees SwitchState on and the FabricCount frame.

Usage: matter_js_commission_test.py OSTREL_SIM OSTREL NPM_DIR (root; skips otherwise)."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matter_js_test as base  # noqa: E402


def make_certification_declaration(npm_dir):
    """The test CD the main processor hands over at start-up (vendor 0xFFF1, product 0x8001)."""
    path = os.path.join(tempfile.mkdtemp(prefix="ostrel-matter-cd-"), "cd.der")
    subprocess.run(["node", base.PEER, "cd", "packages=" + npm_dir, "vendor=%d" % 0xFFF1,
                    "product=%d" % 0x8001, "file=" + path], check=True, stdout=subprocess.DEVNULL,
                   timeout=60)
    return path


def commission(rig, discriminator, passcode):
    """Runs the peer's commission action; returns (final result, what `matter watch` printed)."""
    watch = subprocess.Popen([*rig.ostrel, "--socket", rig.link, "matter", "watch"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        result = rig.peer("commission", "discriminator=%d" % discriminator,
                          "passcode=%d" % passcode, "timeout=60", "trustAttestation=1", timeout=150)
        time.sleep(0.5)
    finally:
        watch.terminate()
        seen = watch.communicate(timeout=10)[0]
    return result, seen


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    base.check_environment()
    sim, ostrel, npm_dir = sys.argv[1:]
    check = base.Checks("matter_js_commission_test")

    cd = make_certification_declaration(npm_dir)
    with base.Rig(sim, ostrel, npm_dir, capture=False, cd=cd) as rig:
        discriminator = base.discriminator_from_qr_code(rig.qr)
        passcode = base.passcode_from_manual_code(rig.manual)
        result, watched = commission(rig, discriminator, passcode)
        log = rig.firmware_log()
        check(result.get("commissioned") is True, "matter.js commissions the device to the end", result)
        # Attestation is checked for real (DAC signature over the session's challenge, the CD's
        # signature and fields); only the PAA trust store (no DCL) and the test CD are noted.
        findings = result.get("attestationFindings", [])
        check(all("DclCertificateService" in f or "certification_type=0" in f for f in findings),
              "attestation has no finding beyond the missing DCL and the test CD", findings)
        check(re.search(r"Fabric 0x1 added: node 0x[0-9a-f]{16}", log) is not None,
              "the device checks the chain and adds the fabric (AddNOC)")
        check(re.search(r"CASE session \d+ established", log) is not None,
              "the device establishes the operational session")
        check(result.get("toggled") is True and result.get("onOffAfterToggle") == [True],
              "Toggle and a read of On/Off over CASE", result)
        check("switch on" in watched, "the main processor receives SwitchState on", watched)
        check("commission status complete" in watched and "fabrics 1" in watched,
              "the main processor hears commissioning complete and the fabric count", watched)
        if check.failures:
            print(log[-8000:])
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
