// The key store: slots packed back to back from each partition's first address, found by a
// linear scan. Every operation works on flash directly.
#include "teko_hal/key_storage.h"

#include <cstdlib>
#include <cstring>

#include "nvm/nvm.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko_hal/flash.h"
#include "toolbox/crc32.h"

namespace {

constexpr const char* kTag = "TekoHalCryptoStorage";
// Each slot is this header followed directly by size bytes of key data, so the next slot starts at
// offset + kHeaderSize + size.
constexpr uint32_t kHeaderSize = sizeof(TekoHalCryptoKeySlotHeader);
// The stored CRC covers only this many leading header bytes; build_header computes it before
// setting crc32, so these bytes must not include that field.
constexpr uint32_t kCrcHeaderBytes = 24;

struct PartitionRange {
    uint32_t first;
    uint32_t last;  // inclusive
};

// Main spans 16 KiB and User 4 KiB; slot and iterator offsets are relative to first. An unknown
// partition halts through teko_crash, which several callers use as a bare validity check.
PartitionRange partition_range(TekoHalCryptoPartition partition) {
    switch (partition) {
        case TekoHalCryptoPartitionMain:
            return {0x0000, 0x3FFF};
        case TekoHalCryptoPartitionUser:
            return {0x4000, 0x4FFF};
        default:
            teko_crash("Invalid TekoHalCryptoPartition value");
    }
}

bool read_flash(uint32_t address, void* buffer, size_t length) {
    uint32_t status = teko_hal_flash_nwp_read(address, buffer, length);
    if (status != 0) {
        TEKO_LOG_E(kTag, "Failed to read from NWP flash: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// A zero-length write issues no flash command and succeeds, so a zero-length key stores just its
// header.
bool program_flash(uint32_t address, const void* data, size_t length) {
    if (length == 0) {
        return true;
    }
    uint32_t status = teko_hal_flash_nwp_program(address, data, length);
    if (status != 0) {
        TEKO_LOG_E(kTag, "Failed to write to NWP flash: 0x%08lx\r\n",
                   static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

bool storage_writable() {
    return teko_hal_crypto_storage_get_access_mode() == TekoHalCryptoStorageAccessModeReadWrite;
}

// Every byte of the slot's range must still be erased.
TekoHalCryptoStatus check_clean(uint32_t address, uint32_t length) {
    auto* buffer = static_cast<uint8_t*>(malloc(length));
    TekoHalCryptoStatus status = TekoHalCryptoStatusOk;
    if (!read_flash(address, buffer, length)) {
        status = TekoHalCryptoStatusFail;
    } else {
        for (uint32_t i = 0; i < length; ++i) {
            if (buffer[i] != 0xFF) {
                status = TekoHalCryptoStatusFail;
                break;
            }
        }
    }
    teko_hal_crypto_zero(buffer, length);
    free(buffer);
    return status;
}

// The offset of the first free position for a key of `type` and `length` under `id`.
TekoHalCryptoStatus find_room(TekoHalCryptoPartition partition, uint32_t type, uint32_t id,
                              uint16_t length, uint32_t* offset_out) {
    const PartitionRange range = partition_range(partition);
    uint32_t offset = 0;
    TekoHalCryptoStatus status = TekoHalCryptoStatusOk;
    for (;;) {
        if (range.first + offset + kHeaderSize > range.last) {
            status = TekoHalCryptoStatusStorageFull;
            break;
        }
        TekoHalCryptoKeySlotHeader header;
        if (!read_flash(range.first + offset, &header, kHeaderSize)) {
            status = TekoHalCryptoStatusFail;
            break;
        }
        if (header.magic_number == kTekoHalCryptoKeySlotMagic) {
            if (header.type == type && header.id == id) {
                status = TekoHalCryptoStatusDuplicate;
                break;
            }
            offset += kHeaderSize + header.size;
            continue;
        }
        if (header.magic_number != kTekoHalCryptoKeySlotErased) {
            // Neither a slot nor erased flash: nothing after it can be trusted to be free.
            TEKO_LOG_E(kTag, "Corrupt slot header at 0x%08lx",
                       static_cast<unsigned long>(range.first + offset));
            status = TekoHalCryptoStatusFail;
        }
        break;
    }
    // Checked before status, so a scan that stopped with no room left for a header reports
    // StorageFull whatever else it found.
    if (range.first + offset + kHeaderSize >= range.last) {
        return TekoHalCryptoStatusStorageFull;
    }
    if (status != TekoHalCryptoStatusOk) {
        return status;
    }
    if (range.first + offset + kHeaderSize + length > range.last) {
        TEKO_LOG_E(kTag, "Key exceeds storage limits");
        return TekoHalCryptoStatusStorageFull;
    }
    // Header and data bytes must still read as 0xFF before anything is programmed; on failure
    // offset_out is left untouched.
    status = check_clean(range.first + offset, kHeaderSize + length);
    if (status == TekoHalCryptoStatusOk) {
        *offset_out = offset;
    }
    return status;
}

// Reserved fields take the erased value, and the CRC is computed last from the finished leading
// bytes plus the data.
TekoHalCryptoKeySlotHeader build_header(const TekoHalCryptoKey* key, uint32_t id) {
    TekoHalCryptoKeySlotHeader header;
    header.magic_number = kTekoHalCryptoKeySlotMagic;
    header.reserved = 0xFFFF;
    header.size = key->length;
    header.type = key->type;
    header.flags = key->flags;
    header.id = id;
    header.reserved1 = 0xFFFFFFFF;
    header.crc32 = teko_hal_crypto_storage_slot_crc(&header, key->data, key->length);
    return header;
}

// Reads the slot back and compares it with what was written.
TekoHalCryptoStatus verify_written(uint32_t address, const TekoHalCryptoKeySlotHeader& header,
                                   const TekoHalCryptoKey* key) {
    TekoHalCryptoKey* back = teko_hal_crypto_key_alloc(key->type);
    TekoHalCryptoKeySlotHeader back_header;
    uint16_t data_size =
        header.size < kTekoHalCryptoKeyDataSize ? header.size : kTekoHalCryptoKeyDataSize;
    TekoHalCryptoStatus status = TekoHalCryptoStatusOk;
    if (!read_flash(address, &back_header, kHeaderSize) ||
        (data_size > 0 && !read_flash(address + kHeaderSize, back->data, data_size))) {
        status = TekoHalCryptoStatusFail;
    } else if (std::memcmp(&back_header, &header, kHeaderSize) != 0 ||
               std::memcmp(back->data, key->data, key->length) != 0) {
        TEKO_LOG_E(kTag, "Failed to write key\r\n");
        status = TekoHalCryptoStatusFailWrite;
    }
    teko_hal_crypto_key_free(back);
    return status;
}

// Validates an iterator position. A position past the partition end gives StorageFull; an erased
// or unknown header, or a size above kTekoHalCryptoKeyDataSize, gives NotFound, which is how
// iteration ends.
TekoHalCryptoStatus open_slot(const TekoHalCryptoKeyAddress& address, TekoHalCryptoKeySlot* slot) {
    const PartitionRange range = partition_range(address.partition);
    const uint32_t absolute = range.first + address.offset;
    // No header fits in the last few bytes either: reading one there would run past the store.
    if (absolute >= range.last || absolute + kHeaderSize > range.last + 1) {
        return TekoHalCryptoStatusStorageFull;
    }
    if (!read_flash(absolute, &slot->header, kHeaderSize)) {
        return TekoHalCryptoStatusFail;
    }
    if (slot->header.magic_number != kTekoHalCryptoKeySlotMagic ||
        slot->header.size > kTekoHalCryptoKeyDataSize) {
        return TekoHalCryptoStatusNotFound;
    }
    slot->address = address;
    return TekoHalCryptoStatusOk;
}

// Allocates by the stored type, reads the data and checks the CRC. On any failure the key is
// freed; on Ok the caller owns *key_out.
TekoHalCryptoStatus load_key(const TekoHalCryptoKeySlot& slot, TekoHalCryptoKey** key_out) {
    const uint32_t absolute = partition_range(slot.address.partition).first + slot.address.offset;
    TekoHalCryptoKey* key =
        teko_hal_crypto_key_alloc(static_cast<TekoHalCryptoKeyType>(slot.header.type));
    if (slot.header.size > 0 && !read_flash(absolute + kHeaderSize, key->data, slot.header.size)) {
        teko_hal_crypto_key_free(key);
        return TekoHalCryptoStatusFail;
    }
    key->length = slot.header.size;
    key->flags = static_cast<TekoHalCryptoKeyFlag>(slot.header.flags);
    if (teko_hal_crypto_storage_slot_crc(&slot.header, key->data, key->length) !=
        slot.header.crc32) {
        TEKO_LOG_E(kTag, "Error: Key CRC32 mismatch for read key\r\n");
        teko_hal_crypto_key_free(key);
        return TekoHalCryptoStatusErrorCrc;
    }
    *key_out = key;
    return TekoHalCryptoStatusOk;
}

}  // namespace

// Worked example: a 32-byte key feeds 24 header bytes, 32 data bytes and 964 zeros, as fifteen
// 64-byte chunks and one of 4, starting from seed 0.
uint32_t teko_hal_crypto_storage_slot_crc(const TekoHalCryptoKeySlotHeader* header,
                                          const uint8_t* data, uint16_t size) {
    // The zero padding to 996 bytes is always covered, whatever the key's length. It is fed
    // from a small block of zeros rather than a padded copy: no heap, no copy of the key.
    static constexpr uint8_t kZeros[64] = {};
    const size_t data_size = size < kTekoHalCryptoKeyDataSize ? size : kTekoHalCryptoKeyDataSize;
    uint32_t crc = crc32_calc_buffer(0, header, kCrcHeaderBytes);
    crc = crc32_calc_buffer(crc, data, data_size);
    for (size_t left = kTekoHalCryptoKeyDataSize - data_size; left > 0;) {
        const size_t chunk = left < sizeof(kZeros) ? left : sizeof(kZeros);
        crc = crc32_calc_buffer(crc, kZeros, chunk);
        left -= chunk;
    }
    return crc;
}

// Runs in order: access mode, a clean position, header, data, then read-back. slot_out is filled
// before programming, so it describes the intended slot even when programming fails. A header
// written without its data leaves a slot that later writes step over and whose CRC check fails on
// read.
TekoHalCryptoStatus teko_hal_crypto_storage_write_ex(const TekoHalCryptoKey* key,
                                                     TekoHalCryptoPartition partition, uint32_t id,
                                                     TekoHalCryptoKeySlot* slot_out) {
    teko_check(key != nullptr);
    teko_check(key->length <= kTekoHalCryptoKeyDataSize);
    // Only for the crash on an unknown partition; the range is looked up again below.
    partition_range(partition);
    if (!storage_writable()) {
        return TekoHalCryptoStatusErrorAccess;
    }
    uint32_t offset = 0;
    TekoHalCryptoStatus status = find_room(partition, key->type, id, key->length, &offset);
    if (status == TekoHalCryptoStatusDuplicate) {
        TEKO_LOG_E(kTag, "Key with type %d and id 0x%08lx already exists",
                   static_cast<int>(key->type), static_cast<unsigned long>(id));
    } else if (status == TekoHalCryptoStatusStorageFull) {
        TEKO_LOG_E(kTag, "No free space for key storage");
    } else if (status != TekoHalCryptoStatusOk) {
        TEKO_LOG_E(kTag, "Failed to find a clean place for key storage: %d",
                   static_cast<int>(status));
    }
    if (status != TekoHalCryptoStatusOk) {
        return status;
    }
    const TekoHalCryptoKeySlotHeader header = build_header(key, id);
    if (slot_out != nullptr) {
        slot_out->header = header;
        slot_out->address = {partition, offset};
    }
    const uint32_t address = partition_range(partition).first + offset;
    if (!program_flash(address, &header, kHeaderSize) ||
        !program_flash(address + kHeaderSize, key->data, key->length)) {
        return TekoHalCryptoStatusFail;
    }
    return verify_written(address, header, key);
}

TekoHalCryptoStatus teko_hal_crypto_storage_write(const TekoHalCryptoKey* key,
                                                  TekoHalCryptoPartition partition, uint32_t id) {
    return teko_hal_crypto_storage_write_ex(key, partition, id, nullptr);
}

// Starts at offset 0 after checking the partition; no flash is read until get_and_advance.
TekoHalCryptoKeyIter teko_hal_crypto_key_iter_init(TekoHalCryptoPartition partition) {
    partition_range(partition);
    return TekoHalCryptoKeyIter{{partition, 0}};
}

// Advances only on Ok, so after an error the iterator stays on the failing slot and repeats that
// error. On Ok the caller owns *key_out.
TekoHalCryptoStatus teko_hal_crypto_key_iter_get_and_advance(TekoHalCryptoKeyIter* iter,
                                                             TekoHalCryptoKey** key_out,
                                                             TekoHalCryptoKeySlot* slot_out) {
    teko_check(iter != nullptr && key_out != nullptr && slot_out != nullptr);
    TekoHalCryptoKeySlot slot;
    TekoHalCryptoStatus status = open_slot(iter->address, &slot);
    if (status != TekoHalCryptoStatusOk) {
        return status;
    }
    status = load_key(slot, key_out);
    if (status != TekoHalCryptoStatusOk) {
        return status;
    }
    *slot_out = slot;
    iter->address.offset += kHeaderSize + slot.header.size;
    return TekoHalCryptoStatusOk;
}

// Scans linearly from the partition start. Running past the end becomes NotFound; any other error,
// such as a bad CRC in an earlier slot, is returned at once, so keys behind it cannot be reached.
// Keys that do not match are freed as the scan goes.
TekoHalCryptoStatus teko_hal_crypto_storage_read_ex(TekoHalCryptoKey** key_out,
                                                    TekoHalCryptoKeySlot* slot_out,
                                                    TekoHalCryptoPartition partition,
                                                    TekoHalCryptoKeyType type, uint32_t id) {
    teko_check(key_out != nullptr);
    TekoHalCryptoKeyIter iter = teko_hal_crypto_key_iter_init(partition);
    for (;;) {
        TekoHalCryptoKey* key = nullptr;
        TekoHalCryptoKeySlot slot;
        TekoHalCryptoStatus status = teko_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if (status == TekoHalCryptoStatusStorageFull) {
            return TekoHalCryptoStatusNotFound;
        }
        if (status != TekoHalCryptoStatusOk) {
            return status;
        }
        if (slot.header.id == id && slot.header.type == type) {
            *key_out = key;
            if (slot_out != nullptr) {
                *slot_out = slot;
            }
            return TekoHalCryptoStatusOk;
        }
        teko_hal_crypto_key_free(key);
    }
}

TekoHalCryptoStatus teko_hal_crypto_storage_read(TekoHalCryptoKey** key_out,
                                                 TekoHalCryptoPartition partition,
                                                 TekoHalCryptoKeyType type, uint32_t id) {
    return teko_hal_crypto_storage_read_ex(key_out, nullptr, partition, type, id);
}

// Erases the whole inclusive range: 0x4000 bytes for Main and 0x1000 for User.
TekoHalCryptoStatus teko_hal_crypto_storage_wipe(TekoHalCryptoPartition partition) {
    const PartitionRange range = partition_range(partition);
    if (!storage_writable()) {
        return TekoHalCryptoStatusErrorAccess;
    }
    uint32_t status = teko_hal_flash_nwp_erase(range.first, range.last - range.first + 1);
    return status == 0 ? TekoHalCryptoStatusOk : TekoHalCryptoStatusFail;
}

// The store is read-only only when the counter reads back and equals ReadOnly exactly; a missing
// counter or any other value leaves it writable.
TekoHalCryptoStorageAccessMode teko_hal_crypto_storage_get_access_mode() {
    auto* nvm = static_cast<Nvm*>(teko_record_open("nvm"));
    uint32_t value = TekoHalCryptoStorageAccessModeReadWrite;
    bool read = nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value);
    teko_record_close("nvm");
    return read && value == TekoHalCryptoStorageAccessModeReadOnly
               ? TekoHalCryptoStorageAccessModeReadOnly
               : TekoHalCryptoStorageAccessModeReadWrite;
}

// Stores the mode as the raw counter value that get_access_mode compares.
TekoHalCryptoStatus teko_hal_crypto_storage_set_access_mode(TekoHalCryptoStorageAccessMode mode) {
    auto* nvm = static_cast<Nvm*>(teko_record_open("nvm"));
    bool written = nvm_write_counter(nvm, NvmKeyCryptoAccessMode, mode);
    teko_record_close("nvm");
    return written ? TekoHalCryptoStatusOk : TekoHalCryptoStatusFail;
}
