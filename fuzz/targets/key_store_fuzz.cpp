// The key-store slot parser on arbitrary flash contents. The first input byte picks the partition
// (bit 0) and the (type, id) looked up and appended; the rest is the partition's flash from its
// first address on (erased beyond). On it the firmware lists the partition, looks a key up,
// appends one and verifies the key set. Whatever the flash holds: no crash, no read or write
// outside the partition, and a key that was appended reads back as written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "firmware_thread.h"
#include "flash_sim.h"
#include "nvm/nvm.h"
#include "nvm3_sim.h"
#include "system/crypto_backup.h"
#include "teko/core/record.h"
#include "teko_hal/key_storage.h"

namespace {

constexpr uint32_t kPartitionFirst[] = {0x0000, 0x4000};
constexpr uint32_t kPartitionSize[] = {0x4000, 0x1000};
// Slots are at least 28 bytes long, so no partition holds more.
constexpr int kMaxSlots = 0x4000 / 28 + 1;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

void setup();

// A fresh device: erased flash and an empty object store, then the storage service.
fuzz::FirmwareThread& device() {
    static fuzz::FirmwareThread& thread = [] {
        nwp::flash_reset("");
        nwp::nvm3_reset("");
        return std::ref(fuzz::FirmwareThread::get(setup));
    }();
    return thread;
}

void setup() {
    static int nwp_up = 0;
    teko_record_create("wifi", &nwp_up);
    nvm_on_system_start();
}

void list_partition(TekoHalCryptoPartition partition) {
    TekoHalCryptoKeyIter iter = teko_hal_crypto_key_iter_init(partition);
    for (int i = 0; i <= kMaxSlots; ++i) {
        TekoHalCryptoKey* key = nullptr;
        TekoHalCryptoKeySlot slot{};
        if (teko_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot) != TekoHalCryptoStatusOk) {
            return;
        }
        expect(key->length <= kTekoHalCryptoKeyDataSize, "a listed key is longer than a record");
        teko_hal_crypto_key_free(key);
    }
    expect(false, "the listing never ends");
}

void look_up(TekoHalCryptoPartition partition, TekoHalCryptoKeyType type, uint32_t id) {
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoKeySlot slot{};
    if (teko_hal_crypto_storage_read_ex(&key, &slot, partition, type, id) ==
        TekoHalCryptoStatusOk) {
        expect(key->type == type && slot.header.id == id, "the lookup found another key");
        teko_hal_crypto_key_free(key);
    }
}

void append_and_read_back(TekoHalCryptoPartition partition, TekoHalCryptoKeyType type,
                          uint32_t id) {
    TekoHalCryptoKey* key = teko_hal_crypto_key_alloc(type);
    key->length = 16;
    for (uint16_t i = 0; i < key->length; ++i) {
        key->data[i] = static_cast<uint8_t>(0x40 + i);
    }
    TekoHalCryptoKeySlot written{};
    const TekoHalCryptoStatus status =
        teko_hal_crypto_storage_write_ex(key, partition, id, &written);
    if (status == TekoHalCryptoStatusOk) {
        TekoHalCryptoKey* read = nullptr;
        TekoHalCryptoKeySlot slot{};
        const TekoHalCryptoStatus found =
            teko_hal_crypto_storage_read_ex(&read, &slot, partition, type, id);
        // A damaged slot before it may hide the new key from lookups; it must never come back
        // altered.
        if (found == TekoHalCryptoStatusOk) {
            expect(
                read->length == key->length && std::memcmp(read->data, key->data, key->length) == 0,
                "an appended key reads back altered");
            teko_hal_crypto_key_free(read);
        }
    }
    teko_hal_crypto_key_free(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto partition = static_cast<TekoHalCryptoPartition>(data[0] & 1);
    const auto type = static_cast<TekoHalCryptoKeyType>((data[0] >> 1) & 0x0F);
    const uint32_t id = data[0] >> 5;
    fuzz::FirmwareThread& thread = device();

    // The whole store erased, then the input as the partition's contents.
    nwp::flash_store(0, std::vector<uint8_t>(0x5000, 0xFF));
    const size_t content = std::min<size_t>(size - 1, kPartitionSize[partition]);
    nwp::flash_store(kPartitionFirst[partition], std::span<const uint8_t>(data + 1, content));
    const std::vector<uint8_t> before = nwp::flash_contents();

    thread.run([&] {
        list_partition(partition);
        look_up(partition, type, id);
        append_and_read_back(partition, type, id);
        if (partition == TekoHalCryptoPartitionMain) {
            crypto_backup_verify_keys();
        }
    });

    // Nothing outside the partition changed, and inside it only erased bytes were programmed.
    const std::vector<uint8_t> after = nwp::flash_contents();
    expect(after.size() == before.size(), "the flash changed size");
    for (size_t address = 0; address < after.size(); ++address) {
        const bool inside = address >= kPartitionFirst[partition] &&
                            address < kPartitionFirst[partition] + kPartitionSize[partition];
        if (after[address] != before[address]) {
            expect(inside, "a write reached outside its partition");
            expect(before[address] == 0xFF, "a write landed on programmed flash");
        }
    }
    return 0;
}
