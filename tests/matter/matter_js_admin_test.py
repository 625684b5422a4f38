#!/usr/bin/env python3
"""The device after commissioning, with matter.js as its administrator. A fail-safe that
expires before CommissioningComplete leaves no fabric behind; a restart of the
simulator keeps the fabric (CASE again from what was stored, no recommissioning); a second
controller joins through an enhanced window the first one opens; RemoveFabric
from the controller leaves no fabric (the main processor's FabricCount says 0) and makes the
device commissionable again; a factory reset from the main processor does the same and the old
fabric's CASE fails; the main processor's Commission frame then opens a window again.

Usage: matter_js_admin_test.py OSTREL_SIM OSTREL NPM_DIR (root; skips otherwise)."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matter_js_commission_test as commissioning  # noqa: E402
import matter_js_test as base  # noqa: E402


def watching(rig, action):
    """Runs `action()` while `matter watch` listens; returns (its result, what the watch printed)."""
    watch = subprocess.Popen([*rig.ostrel, "--socket", rig.link, "matter", "watch"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        time.sleep(0.3)
        result = action()
        time.sleep(0.5)
    finally:
        watch.terminate()
        seen = watch.communicate(timeout=10)[0]
    return result, seen


def commissionable(rig, discriminator):
    found = rig.peer("discover", "discriminator=%d" % discriminator, "timeout=10")
    return found.get("found") is True and found.get("commissioningMode") == 1, found


def expired_fail_safe(rig, discriminator, passcode, check):
    """A controller that stops before CommissioningComplete, with a 4 s fail-safe."""
    def abandoned():
        result = rig.peer("commission", "discriminator=%d" % discriminator,
                          "passcode=%d" % passcode, "timeout=60", "trustAttestation=1",
                          "failsafe=4", timeout=150, storage=os.path.join(rig.dir, "abandoned"))
        time.sleep(6)
        return result
    result, watched = watching(rig, abandoned)
    log = rig.firmware_log()
    check(result.get("commissioned") is not True and re.search(r"Fabric 0x1 added", log) and
          "Fail-safe timer expired" in log,
          "a controller adds its fabric under a short fail-safe and goes silent", result)
    check("fabrics 0" in watched and "commission status failed" in watched,
          "the expired fail-safe rolls the fabric back (FabricCount 0, commissioning failed)",
          watched)
    open_again, found = commissionable(rig, discriminator)
    check(open_again, "the device is still commissionable after the rollback", found)


def restart_keeps_the_fabric(rig, check):
    advertised = rig.firmware_log().count("._matter._tcp")
    # The key store writes its key map 2 s after the last change; a power cut sooner loses the
    # new fabric's keys (values without their map entries).
    time.sleep(3)
    rig.restart()
    result, watched = watching(rig, lambda: rig.peer("control", "timeout=40", timeout=90))
    value = result.get("onOffAfterToggle")
    check(result.get("toggled") is True and value in ([True], [False]),
          "after a restart the controller toggles the device over CASE without recommissioning",
          result)
    check(("switch on" if value == [True] else "switch off") in watched,
          "the main processor receives the new switch state", (value, watched))
    log = rig.firmware_log()
    check(log.count("._matter._tcp") > advertised, "the operational service is advertised again")
    check(len(re.findall(r"CASE session \d+ established", log)) >= 2,
          "the device establishes CASE from the stored fabric")
    fabrics = rig.peer("fabrics", "timeout=30")
    # Fabric indexes are not reused at once: the rolled-back fabric had 1.
    check([f.get("index") for f in fabrics.get("fabrics", [])] == [2] and
          fabrics["fabrics"][0].get("label") == "ostrel tests",
          "Fabrics lists the one fabric with the controller's label", fabrics)


def second_administrator(rig, check):
    """The first controller opens an enhanced window; a second one joins through it."""
    window = rig.peer("open-window", "timeout=40", "window=180")
    check(window.get("opened") is True, "the administrator opens an enhanced commissioning window",
          window)
    if window.get("opened") is not True:
        return
    found = rig.peer("discover", "discriminator=%d" % window["discriminator"], "timeout=10")
    check(found.get("found") is True and found.get("commissioningMode") == 2,
          "the device is found by the window's discriminator, CM=2", found)
    second = os.path.join(rig.dir, "second")
    joined = rig.peer("commission", "discriminator=%d" % window["discriminator"],
                      "passcode=%d" % window["passcode"], "timeout=60", "trustAttestation=1",
                      "label=second admin", timeout=150, storage=second)
    check(joined.get("commissioned") is True and joined.get("toggled") is True,
          "a second controller commissions the device with the window's passcode", joined)
    fabrics = rig.peer("fabrics", "timeout=30")
    labels = sorted(f.get("label") for f in fabrics.get("fabrics", []))
    check(labels == ["ostrel tests", "second admin"], "Fabrics lists both administrators' fabrics",
          fabrics)
    left, watched = watching(rig, lambda: rig.peer("remove", "timeout=40", timeout=90, storage=second))
    check(left.get("removed") is True and "fabrics 1" in watched,
          "the second administrator leaves; one fabric stays", (left, watched))


def remove_fabric(rig, discriminator, check):
    result, watched = watching(rig, lambda: rig.peer("remove", "timeout=40", timeout=90))
    check(result.get("removed") is True, "the controller removes its fabric (RemoveFabric)", result)
    check("fabrics 0" in watched, "the main processor's FabricCount frame says 0", watched)
    open_again, found = commissionable(rig, discriminator)
    check(open_again, "the device is commissionable again without its last fabric", found)


def factory_reset(rig, discriminator, passcode, check):
    result, _ = commissioning.commission(rig, discriminator, passcode)
    check(result.get("commissioned") is True, "a controller commissions the device again", result)
    rig.ostrel_cmd("matter", "reset")
    closed, found = commissionable(rig, discriminator)
    check(not closed and "Factory reset" in rig.firmware_log(), "a factory reset leaves the window closed", found)
    # The main processor offers commissioning again, as after its first start.
    rig.ostrel_cmd("matter", "commission")
    open_again, found = commissionable(rig, discriminator)
    check(open_again, "a factory reset makes the device commissionable again", found)
    stale = rig.peer("control", "timeout=15", timeout=60)
    check(stale.get("toggled") is not True and "error" in stale,
          "the old fabric's CASE fails after a factory reset", stale)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    base.check_environment()
    sim, ostrel, npm_dir = sys.argv[1:]
    check = base.Checks("matter_js_admin_test")

    cd = commissioning.make_certification_declaration(npm_dir)
    with base.Rig(sim, ostrel, npm_dir, capture=False, cd=cd) as rig:
        discriminator = base.discriminator_from_qr_code(rig.qr)
        passcode = base.passcode_from_manual_code(rig.manual)
        expired_fail_safe(rig, discriminator, passcode, check)
        result, _ = commissioning.commission(rig, discriminator, passcode)
        check(result.get("commissioned") is True and result.get("onOffAfterToggle") == [True],
              "matter.js commissions the device and toggles it on", result)
        if result.get("commissioned") is True:
            restart_keeps_the_fabric(rig, check)
            second_administrator(rig, check)
            remove_fabric(rig, discriminator, check)
            factory_reset(rig, discriminator, passcode, check)
        if check.failures:
            print(rig.firmware_log()[-8000:])
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
