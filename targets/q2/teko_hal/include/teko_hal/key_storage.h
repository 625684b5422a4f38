// The key store in the NWP's common flash: append-only slots in two partitions, looked up by
// (type, id), wiped a whole partition at a time, with a read-only lock kept in NVM.
//
// The store keeps no state in memory and takes no lock: only one writer may use it at a time.
#pragma once

#include <cstdint>

#include "teko_hal/crypto_key.h"

enum TekoHalCryptoPartition : uint8_t {
    TekoHalCryptoPartitionMain = 0,  // 0x0000-0x3FFF
    TekoHalCryptoPartitionUser = 1,  // 0x4000-0x4FFF
    TekoHalCryptoPartitionMax = 2,
};

// The whole store: both partitions.
inline constexpr uint32_t kTekoHalCryptoStorageFirstAddress = 0x0000;
inline constexpr uint32_t kTekoHalCryptoStorageSize = 0x5000;

inline constexpr uint32_t kTekoHalCryptoKeySlotMagic = 0x514F5641;  // "QOVA"
inline constexpr uint32_t kTekoHalCryptoKeySlotErased = 0xFFFFFFFF;

// On flash, little-endian, followed by `size` data bytes.
struct __attribute__((packed)) TekoHalCryptoKeySlotHeader {
    uint32_t magic_number;
    uint16_t reserved;  // 0xFFFF
    uint16_t size;
    uint32_t type;
    uint32_t flags;
    uint32_t id;
    uint32_t reserved1;  // 0xFFFFFFFF
    uint32_t crc32;      // over bytes 0..23 and the data zero-padded to 996 bytes
};
static_assert(sizeof(TekoHalCryptoKeySlotHeader) == 28);

struct TekoHalCryptoKeyAddress {
    TekoHalCryptoPartition partition;
    uint32_t offset;  // from the partition's first address
};

struct TekoHalCryptoKeySlot {
    TekoHalCryptoKeySlotHeader header;
    TekoHalCryptoKeyAddress address;
};

struct TekoHalCryptoKeyIter {
    TekoHalCryptoKeyAddress address;  // the next slot to read
};

enum TekoHalCryptoStorageAccessMode : uint32_t {
    TekoHalCryptoStorageAccessModeReadOnly = 0,
    TekoHalCryptoStorageAccessModeReadWrite = 1,
};

// Appends `key` under `id`; `slot_out` (may be null) receives the header written and its address.
TekoHalCryptoStatus teko_hal_crypto_storage_write_ex(const TekoHalCryptoKey* key,
                                                     TekoHalCryptoPartition partition, uint32_t id,
                                                     TekoHalCryptoKeySlot* slot_out);
TekoHalCryptoStatus teko_hal_crypto_storage_write(const TekoHalCryptoKey* key,
                                                  TekoHalCryptoPartition partition, uint32_t id);

// On Ok `*key_out` is a new record for the caller to free; `slot_out` may be null.
TekoHalCryptoStatus teko_hal_crypto_storage_read_ex(TekoHalCryptoKey** key_out,
                                                    TekoHalCryptoKeySlot* slot_out,
                                                    TekoHalCryptoPartition partition,
                                                    TekoHalCryptoKeyType type, uint32_t id);
TekoHalCryptoStatus teko_hal_crypto_storage_read(TekoHalCryptoKey** key_out,
                                                 TekoHalCryptoPartition partition,
                                                 TekoHalCryptoKeyType type, uint32_t id);

TekoHalCryptoKeyIter teko_hal_crypto_key_iter_init(TekoHalCryptoPartition partition);
// On Ok hands out the next key (caller frees) and its slot and moves past it. StorageFull and
// NotFound are the normal end of the list; the iterator does not move on any other status.
TekoHalCryptoStatus teko_hal_crypto_key_iter_get_and_advance(TekoHalCryptoKeyIter* iter,
                                                             TekoHalCryptoKey** key_out,
                                                             TekoHalCryptoKeySlot* slot_out);

TekoHalCryptoStatus teko_hal_crypto_storage_wipe(TekoHalCryptoPartition partition);

// Kept in NVM; a missing or unreadable value, or any value above 1, is ReadWrite.
TekoHalCryptoStorageAccessMode teko_hal_crypto_storage_get_access_mode();
TekoHalCryptoStatus teko_hal_crypto_storage_set_access_mode(TekoHalCryptoStorageAccessMode mode);

// The CRC of a slot with `header` (its crc32 field is not covered) and `size` bytes of `data`.
uint32_t teko_hal_crypto_storage_slot_crc(const TekoHalCryptoKeySlotHeader* header,
                                          const uint8_t* data, uint16_t size);
