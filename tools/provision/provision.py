#!/usr/bin/env python3
"""Matter factory data of a simulated device.

Makes a test attestation chain with OpenSSL (a product attestation authority PAA, an intermediate
PAI and the device certificate DAC, all P-256) and the onboarding data (discriminator, passcode,
SPAKE2+ salt, iteration count and verifier), and writes them as key-store entries of a world
file's "keys" section, where the simulated network processor finds them at first start:

  type 13 (attestation): 0 DAC private key (32 bytes), 1 DAC (DER), 2 PAI (DER)
  type 14 (setup):       0 salt, 1 verifier, 2 iteration count (u32), 3 discriminator (u16),
                         4 passcode (u32)
  type 15 (device info): 0 vendor id (u16), 1 product id (u16), 2 vendor name, 3 product name,
                         4 part number, 5 product URL, 6 product label, 7 serial number,
                         8 manufacturing date (year u16, month, day)

Strings are stored with their terminating zero byte; numbers are little-endian.

  provision.py --world sim/worlds/default.json [--out-dir DIR] [options]

These are test credentials for the simulator only: the DAC key is stored unwrapped.
"""
import argparse
import hashlib
import json
import os
import re
import secrets
import struct
import subprocess
import sys
import tempfile

# P-256 (public domain parameters).
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)

TYPE_ATTESTATION = 13
TYPE_SETUP = 14
TYPE_DEVICE_INFO = 15

INVALID_PASSCODES = {0, 11111111, 22222222, 33333333, 44444444, 55555555, 66666666, 77777777,
                     88888888, 99999999, 12345678, 87654321}

OPENSSL_CONFIG = """
oid_section = matter_oids
[matter_oids]
matterVID = 1.3.6.1.4.1.37244.2.1
matterPID = 1.3.6.1.4.1.37244.2.2
[req]
distinguished_name = dn
[dn]
[v3_paa]
basicConstraints = critical, CA:TRUE, pathlen:1
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_pai]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[v3_dac]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""


def point_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        slope = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (slope * slope - x1 - x2) % P
    return x3, (slope * (x1 - x3) - y1) % P


def scalar_mult(k, point):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def spake2p_verifier(passcode, salt, iterations):
    """w0 (32 bytes) || L = w1*G (65 bytes, uncompressed)."""
    ws = hashlib.pbkdf2_hmac("sha256", struct.pack("<I", passcode), salt, iterations, 80)
    w0 = int.from_bytes(ws[:40], "big") % N
    w1 = int.from_bytes(ws[40:], "big") % N
    x, y = scalar_mult(w1, G)
    return w0.to_bytes(32, "big") + b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


def make_chain(work, vendor_id, product_id):
    """Returns (dac_private_key, dac_der, pai_der, paa_der)."""
    with open(os.path.join(work, "openssl.cnf"), "w") as config:
        config.write(OPENSSL_CONFIG)
    vid = f"{vendor_id:04X}"
    pid = f"{product_id:04X}"
    for name in ("paa", "pai", "dac"):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{name}.key",
                cwd=work)
    openssl("req", "-x509", "-new", "-key", "paa.key", "-config", "openssl.cnf", "-extensions",
            "v3_paa", "-subj", f"/CN=Ostrel Test PAA/matterVID={vid}", "-days", "36500",
            "-sha256", "-set_serial", "1", "-out", "paa.pem", cwd=work)
    subjects = {"pai": f"/CN=Ostrel Test PAI/matterVID={vid}/matterPID={pid}",
                "dac": f"/CN=Ostrel Test DAC/matterVID={vid}/matterPID={pid}"}
    issuers = {"pai": "paa", "dac": "pai"}
    for serial, name in enumerate(("pai", "dac"), start=2):
        openssl("req", "-new", "-key", f"{name}.key", "-config", "openssl.cnf", "-subj",
                subjects[name], "-out", f"{name}.csr", cwd=work)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuers[name]}.pem", "-CAkey",
                f"{issuers[name]}.key", "-extfile", "openssl.cnf", "-extensions", f"v3_{name}",
                "-days", "36500", "-sha256", "-set_serial", str(serial), "-out", f"{name}.pem",
                cwd=work)
    openssl("verify", "-CAfile", "paa.pem", "-untrusted", "pai.pem", "dac.pem", cwd=work)
    ders = {}
    for name in ("paa", "pai", "dac"):
        openssl("x509", "-in", f"{name}.pem", "-outform", "DER", "-out", f"{name}.der", cwd=work)
        with open(os.path.join(work, f"{name}.der"), "rb") as file:
            ders[name] = file.read()
    text = subprocess.run(["openssl", "ec", "-in", "dac.key", "-text", "-noout"], cwd=work,
                          check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True).stdout
    match = re.search(r"priv:\s*((?:[0-9a-f]{2}:?\s*)+)pub:", text)
    private = bytes.fromhex(re.sub(r"[^0-9a-f]", "", match.group(1)))
    private = private[-32:].rjust(32, b"\x00")
    return private, ders["dac"], ders["pai"], ders["paa"]


def text(value):
    return value.encode("utf-8") + b"\x00"


def key_entries(args, private, dac, pai, verifier):
    year, month, day = (int(part) for part in args.manufacturing_date.split("-"))
    entries = [
        (TYPE_ATTESTATION, 0, private),
        (TYPE_ATTESTATION, 1, dac),
        (TYPE_ATTESTATION, 2, pai),
        (TYPE_SETUP, 0, args.salt),
        (TYPE_SETUP, 1, verifier),
        (TYPE_SETUP, 2, struct.pack("<I", args.iterations)),
        (TYPE_SETUP, 3, struct.pack("<H", args.discriminator)),
        (TYPE_SETUP, 4, struct.pack("<I", args.passcode)),
        (TYPE_DEVICE_INFO, 0, struct.pack("<H", args.vendor_id)),
        (TYPE_DEVICE_INFO, 1, struct.pack("<H", args.product_id)),
        (TYPE_DEVICE_INFO, 2, text(args.vendor_name)),
        (TYPE_DEVICE_INFO, 3, text(args.product_name)),
        (TYPE_DEVICE_INFO, 4, text(args.part_number)),
        (TYPE_DEVICE_INFO, 5, text(args.product_url)),
        (TYPE_DEVICE_INFO, 6, text(args.product_label)),
        (TYPE_DEVICE_INFO, 7, text(args.serial_number)),
        (TYPE_DEVICE_INFO, 8, struct.pack("<HBB", year, month, day)),
    ]
    return [{"partition": 0, "type": t, "id": i, "flags": 0, "data": data.hex()}
            for t, i, data in entries]


def keys_section_text(keys):
    """The "keys" member with one key-store entry per line."""
    lines = ['  "keys": {']
    members = []
    for name, value in keys.items():
        if name == "key_store":
            entries = ",\n".join("      " + json.dumps(entry) for entry in value)
            members.append('    "key_store": [\n' + entries + "\n    ]")
        else:
            members.append(f"    {json.dumps(name)}: {json.dumps(value)}")
    lines.append(",\n".join(members))
    lines.append("  }")
    return "\n".join(lines)


def with_keys_section(original, world, keys):
    """The world file's text with its "keys" member replaced; the rest keeps its layout."""
    if "keys" not in world:
        end = original.rstrip().rfind("}")
        body = original[:end].rstrip()
        return body + ",\n" + keys_section_text(keys) + "\n}\n"
    world["keys"] = keys
    return json.dumps(world, indent=2) + "\n"


def number(text):
    return int(text, 0)


def check(args):
    if args.passcode in INVALID_PASSCODES or not 1 <= args.passcode <= 99999998:
        sys.exit("provision: the passcode must be 1..99999998 and not a trivial one")
    if not 0 <= args.discriminator <= 0xFFF:
        sys.exit("provision: the discriminator has 12 bits")
    if not 1000 <= args.iterations <= 100000:
        sys.exit("provision: the iteration count must be 1000..100000")
    if not 16 <= len(args.salt) <= 32:
        sys.exit("provision: the salt must have 16 to 32 bytes")
    for name in ("vendor_id", "product_id"):
        if not 0 <= getattr(args, name) <= 0xFFFF:
            sys.exit(f"provision: {name} has 16 bits")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--world", required=True, help="world file whose keys section is updated")
    parser.add_argument("--out-dir", help="also keep the certificates and keys here")
    parser.add_argument("--vendor-id", type=number, default=0xFFF1)
    parser.add_argument("--product-id", type=number, default=0x8001)
    parser.add_argument("--discriminator", type=number, default=3840)
    parser.add_argument("--passcode", type=int, default=20202021)
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--salt", type=bytes.fromhex, default=None, help="hex; random if absent")
    parser.add_argument("--vendor-name", default="Ostrel Labs")
    parser.add_argument("--product-name", default="Ostrel Desk Light")
    parser.add_argument("--part-number", default="Q2-DL-01")
    parser.add_argument("--product-url", default="https://ostrel.example/q2")
    parser.add_argument("--product-label", default="Q2 desk light")
    parser.add_argument("--serial-number", default="OSTREL-Q2-0001")
    parser.add_argument("--manufacturing-date", default="2026-01-15")
    args = parser.parse_args()
    if args.salt is None:
        args.salt = secrets.token_bytes(32)
    check(args)

    with tempfile.TemporaryDirectory() as work:
        private, dac, pai, paa = make_chain(work, args.vendor_id, args.product_id)
        if args.out_dir:
            os.makedirs(args.out_dir, exist_ok=True)
            for name in ("paa", "pai", "dac"):
                for suffix in ("pem", "der", "key"):
                    with open(os.path.join(work, f"{name}.{suffix}"), "rb") as source, \
                            open(os.path.join(args.out_dir, f"{name}.{suffix}"), "wb") as target:
                        target.write(source.read())
    verifier = spake2p_verifier(args.passcode, args.salt, args.iterations)

    with open(args.world) as file:
        original = file.read()
    world = json.loads(original)
    keys = world.get("keys", {})
    # Other partitions and non-Matter entries of the key store stay as they are.
    kept = [entry for entry in keys.get("key_store", [])
            if entry.get("type") not in (TYPE_ATTESTATION, TYPE_SETUP, TYPE_DEVICE_INFO)]
    keys["key_store"] = kept + key_entries(args, private, dac, pai, verifier)
    with open(args.world, "w") as file:
        file.write(with_keys_section(original, world, keys))
    print(f"provision: {args.world}: passcode {args.passcode}, discriminator {args.discriminator}, "
          f"vendor 0x{args.vendor_id:04X}, product 0x{args.product_id:04X}")


if __name__ == "__main__":
    main()
