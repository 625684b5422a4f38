// The non-volatile storage service: objects and 32-bit counters under 32-bit keys, on the vendor's
// NVM3 object store. Started by the hook nvm_on_system_start once the NWP is up; reached through
// the record "nvm". Any thread may call the operations: every NVM3 call is serialised.
#pragma once

#include <cstddef>
#include <cstdint>

enum NvmKey : uint32_t {
    NvmKeyRangeMin = 0x00000,
    NvmKeyRangeUser1Min = 0x10000,
    NvmKeyBlePairingData = 0x10001,
    NvmKeyCryptoAccessMode = 0x10002,
    NvmKeyRangeUser1Max = 0x87000,
    NvmKeyRangeUser2Min = 0x88000,
    NvmKeyRangeMax = 0x1000000,
};

struct Nvm;

// Each returns true when NVM3 reported success. A null object or buffer is a failed check.
// `length` may be null; it is written only when the object exists.
bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length);
bool nvm_read(Nvm* nvm, uint32_t key, void* data, size_t length);
bool nvm_read_partial(Nvm* nvm, uint32_t key, void* data, size_t offset, size_t length);
bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length);
bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value);
bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value);
bool nvm_delete(Nvm* nvm, uint32_t key);

// Start hook: waits for the NWP (record "wifi"), opens NVM3 and creates the record "nvm".
void nvm_on_system_start();
