#!/usr/bin/env bash
# The provisioning tool on a scratch world: it writes a verified chain and the onboarding data,
# keeps the key store's other entries, and refuses trivial passcodes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tool="$root/tools/provision/provision.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/world.json" <<'WORLD'
{
  "description": "scratch",
  "keys": {"key_wrapping": true,
           "key_store": [{"partition": 0, "type": 8, "id": 17, "flags": 0, "data": "01"}]}
}
WORLD
python3 "$tool" --world "$work/world.json" --out-dir "$work/certs" --passcode 34567890 \
  --discriminator 0xABC --salt 000102030405060708090a0b0c0d0e0f >/dev/null
openssl verify -CAfile "$work/certs/paa.pem" -untrusted "$work/certs/pai.pem" \
  "$work/certs/dac.pem" >/dev/null
python3 - "$work/world.json" <<'CHECK'
import json, sys
keys = json.load(open(sys.argv[1]))["keys"]
store = {(e["type"], e["id"]): bytes.fromhex(e["data"]) for e in keys["key_store"]}
assert keys["key_wrapping"] is True
assert store[(8, 17)] == b"\x01", "other entries stay"
assert int.from_bytes(store[(14, 4)], "little") == 34567890
assert int.from_bytes(store[(14, 3)], "little") == 0xABC
assert store[(14, 0)] == bytes(range(16))
assert len(store[(14, 1)]) == 97 and store[(14, 1)][32] == 4
assert len(store[(13, 0)]) == 32
CHECK
if python3 "$tool" --world "$work/world.json" --passcode 12345678 2>/dev/null; then
  echo "a trivial passcode was accepted" >&2
  exit 1
fi
echo "provision tool: ok"
