// The NWP's persistent memories and crypto engines as a simulated device starts them: the state
// directory that keeps them, and the world file's "keys" section that gives a factory-fresh device
// its initial key store and object store.
//
//   "keys": {
//     "device_secret": "<64 hex digits>",      the NWP's own secret behind wrapped keys
//     "key_wrapping": true,                    false: the device cannot wrap keys
//     "trng_repeat_every": 0,                  every n-th TRNG draw asks to be repeated
//     "trng_entropy_fails": false,             the TRNG's entropy self-check fails
//     "key_store": [ {"partition": 0, "type": 8, "id": 17, "flags": 0, "data": "<hex>"} ],
//     "object_store": [ {"key": 65538, "counter": 1}, {"key": 65537, "data": "<hex>"} ]
//   }
//
// Keys are appended in list order to their partition as the firmware's key store lays them out;
// the stores are written only when the state directory holds none yet.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace nwp {

// Resets the common flash, the object store and the crypto engines for a device whose state
// lives in `state_dir` (empty: nothing persists).
void storage_start(const std::string& state_dir);

// Applies the "keys" section (call after storage_start). False, with `error` set, when the section
// is malformed; nothing is applied then.
bool storage_apply_world(const nlohmann::json& section, std::string* error);

// One key-store slot (header with its CRC, then the data) as the firmware writes it.
std::vector<uint8_t> key_slot_bytes(uint32_t type, uint32_t flags, uint32_t id,
                                    std::span<const uint8_t> data);

}  // namespace nwp
