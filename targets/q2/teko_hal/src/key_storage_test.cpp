/*
 * Checks the key store against a simulated flash and nvm. Each test runs its body through
 * run_on_fresh_device, then inspects the run's log and halt_message. Helpers build keys with a
 * known byte pattern, store and look them up while freeing what they allocate, and walk a
 * partition with the iterator. Tests cover slot layout and offsets, duplicates, the partition end,
 * CRC damage, headers that are no slot, flash failures, the access mode kept in nvm, wiping, and
 * an unknown partition.
 */
#include "teko_hal/key_storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "flash_world.h"
#include "keys_test_support.h"
#include "teko_hal/crypto.h"

namespace {

using keys_test::run_on_fresh_device;

// Byte i is fill + i modulo 256, so with the default 0x5A byte 31 is 0x79.
TekoHalCryptoKey* make_key(TekoHalCryptoKeyType type, uint16_t length, uint8_t fill = 0x5A) {
    TekoHalCryptoKey* key = teko_hal_crypto_key_alloc(type);
    key->length = length;
    for (uint16_t i = 0; i < length; ++i) {
        key->data[i] = static_cast<uint8_t>(fill + i);
    }
    return key;
}

// Frees the key whatever the status; slot goes straight to write_ex and may be null.
TekoHalCryptoStatus store(TekoHalCryptoPartition partition, TekoHalCryptoKeyType type, uint32_t id,
                          uint16_t length, TekoHalCryptoKeySlot* slot = nullptr,
                          TekoHalCryptoKeyFlag flags = TekoHalCryptoKeyFlagNone) {
    TekoHalCryptoKey* key = make_key(type, length);
    key->flags = flags;
    TekoHalCryptoStatus status = teko_hal_crypto_storage_write_ex(key, partition, id, slot);
    teko_hal_crypto_key_free(key);
    return status;
}

// Frees any key returned and keeps only the status, which is all most tests compare.
TekoHalCryptoStatus lookup(TekoHalCryptoPartition partition, TekoHalCryptoKeyType type,
                           uint32_t id) {
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoStatus status = teko_hal_crypto_storage_read(&key, partition, type, id);
    if (key != nullptr) {
        teko_hal_crypto_key_free(key);
    }
    return status;
}

// Every key of the partition in order, and the status that ended the list.
std::vector<uint32_t> list_ids(TekoHalCryptoPartition partition, TekoHalCryptoStatus* end) {
    std::vector<uint32_t> ids;
    TekoHalCryptoKeyIter iter = teko_hal_crypto_key_iter_init(partition);
    TekoHalCryptoKey* key = nullptr;
    TekoHalCryptoKeySlot slot;
    // *end takes each status, so after the loop it holds the one that stopped the walk: NotFound
    // at an erased header, StorageFull at the partition end, or an error.
    while ((*end = teko_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot)) ==
           TekoHalCryptoStatusOk) {
        ids.push_back(slot.header.id);
        teko_hal_crypto_key_free(key);
    }
    return ids;
}

TEST(KeyStorage, ErasedPartitionThenAppendAndLookUp) {
    auto run = run_on_fresh_device([] {
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 5),
                  TekoHalCryptoStatusNotFound);
        TekoHalCryptoStatus end;
        EXPECT_TRUE(list_ids(TekoHalCryptoPartitionMain, &end).empty());
        // An erased partition ends the walk with NotFound from its very first header.
        EXPECT_EQ(end, TekoHalCryptoStatusNotFound);

        TekoHalCryptoKeySlot slot{};
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 5, 32, &slot),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(slot.address.offset, 0u);
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeCrtDerEcdsa256, 0x11, 0,
                        &slot, TekoHalCryptoKeyFlagWrap),
                  TekoHalCryptoStatusOk);
        // The second slot starts right after the first: 28 header bytes plus 32 data bytes.
        EXPECT_EQ(slot.address.offset, 60u);

        // The layout on flash is exactly the slot format, zero-length keys included.
        std::vector<uint8_t> aes(32);
        for (size_t i = 0; i < aes.size(); ++i) {
            aes[i] = static_cast<uint8_t>(0x5A + i);
        }
        auto expected = nwp::key_slot_bytes(2, 0, 5, aes);
        auto empty = nwp::key_slot_bytes(12, 1, 0x11, {});
        expected.insert(expected.end(), empty.begin(), empty.end());
        auto flash = nwp::flash_contents();
        // The two slots take 60 + 28 bytes, the zero-length key being a bare header, and byte 88
        // must still be erased.
        EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 88), expected);
        EXPECT_EQ(flash[88], 0xFF);

        TekoHalCryptoKey* key = nullptr;
        ASSERT_EQ(teko_hal_crypto_storage_read_ex(&key, &slot, TekoHalCryptoPartitionMain,
                                                  TekoHalCryptoKeyTypeAes256, 5),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(key->length, 32);
        EXPECT_EQ(key->data[31], static_cast<uint8_t>(0x5A + 31));
        EXPECT_EQ(slot.header.magic_number, kTekoHalCryptoKeySlotMagic);
        teko_hal_crypto_key_free(key);
        // Partitions are separate stores, so the same type and id are not found in User.
        EXPECT_EQ(lookup(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes256, 5),
                  TekoHalCryptoStatusNotFound);
    });
    // An empty halt message means the body ran without halting.
    EXPECT_EQ(run.halt_message, "");
}

TEST(KeyStorage, DuplicateIsTypeAndIdWhateverTheFlags) {
    auto run = run_on_fresh_device([] {
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeEcdsaPriv256, 0x11, 32),
                  TekoHalCryptoStatusOk);
        // Only type and id decide a duplicate, so a different flag still collides, while another
        // type or the other partition does not.
        EXPECT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeEcdsaPriv256, 0x11, 32,
                        nullptr, TekoHalCryptoKeyFlagWrap),
                  TekoHalCryptoStatusDuplicate);
        EXPECT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeEcdsaPub256, 0x11, 65),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeEcdsaPriv256, 0x11, 32),
                  TekoHalCryptoStatusOk);
    });
    EXPECT_NE(run.log.find("Key with type 8 and id 0x00000011 already exists"), std::string::npos);
}

TEST(KeyStorage, StorageFullAtThePartitionsEnd) {
    auto run = run_on_fresh_device([] {
        // Three 1024-byte slots, then room for a slot ending on the last byte but one.
        for (uint32_t id = 0; id < 3; ++id) {
            ASSERT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeMatterSetup, id, 996),
                      TekoHalCryptoStatusOk);
        }
        // Each 996-byte key takes 1024 bytes, so the fourth would run from 0x4C00 to an end of
        // 0x5000, past 0x4FFF.
        EXPECT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeMatterSetup, 3, 996),
                  TekoHalCryptoStatusStorageFull);
        // One byte less gives 0x4FFF, which is not past last, so it fits and leaves the next
        // offset at 4095.
        ASSERT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeMatterSetup, 3, 995),
                  TekoHalCryptoStatusOk);
        // At offset 4095 not even a header fits, so even an empty key is refused.
        EXPECT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeMatterSetup, 4, 0),
                  TekoHalCryptoStatusStorageFull);
        TekoHalCryptoStatus end;
        // The walk ends at StorageFull, which lookup turns into NotFound for an absent id.
        EXPECT_EQ(list_ids(TekoHalCryptoPartitionUser, &end), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(end, TekoHalCryptoStatusStorageFull);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeMatterSetup, 9),
                  TekoHalCryptoStatusNotFound);
        EXPECT_EQ(nwp::flash_contents()[0x4FFF], 0xFF);
    });
    EXPECT_EQ(run.halt_message, "");
    // Both messages come from the refused 996-byte key, find_room's first.
    auto exceeds = run.log.find("Key exceeds storage limits");
    ASSERT_NE(exceeds, std::string::npos);
    EXPECT_NE(run.log.find("No free space for key storage", exceeds), std::string::npos);
}

TEST(KeyStorage, AFlippedDataBitFailsThatKeyAndEveryLaterOne) {
    auto run = run_on_fresh_device([] {
        TekoHalCryptoKeySlot second{};
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 2, 32, &second),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 3, 32),
                  TekoHalCryptoStatusOk);
        // Byte 7 of the second key's data, past its 28-byte header; only that slot's CRC stops
        // matching.
        uint32_t address = second.address.offset + 28 + 7;
        uint8_t byte = nwp::flash_contents()[address] ^ 0x10;
        nwp::flash_store(address, std::vector<uint8_t>{byte});

        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1),
                  TekoHalCryptoStatusOk);
        // Key 3 is intact but sits behind the damaged slot, and the scan returns the first error
        // it meets.
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 2),
                  TekoHalCryptoStatusErrorCrc);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 3),
                  TekoHalCryptoStatusErrorCrc);
        TekoHalCryptoStatus end;
        // The iterator stops on the damaged slot, so only key 1 is listed.
        EXPECT_EQ(list_ids(TekoHalCryptoPartitionMain, &end), (std::vector<uint32_t>{1}));
        EXPECT_EQ(end, TekoHalCryptoStatusErrorCrc);
    });
    EXPECT_NE(run.log.find("Error: Key CRC32 mismatch for read key"), std::string::npos);
}

TEST(KeyStorage, HeadersThatAreNoSlot) {
    auto run = run_on_fresh_device([] {
        // A slot magic with an impossible size ends the list as "not found".
        auto slot = nwp::key_slot_bytes(2, 0, 1, std::vector<uint8_t>(32, 1));
        slot[6] = 0xE5;  // size 997
        slot[7] = 0x03;
        nwp::flash_store(0x4000, slot);
        TekoHalCryptoStatus end;
        // The size is one over the 996-byte limit, so open_slot refuses the slot and the walk ends
        // at once.
        EXPECT_TRUE(list_ids(TekoHalCryptoPartitionUser, &end).empty());
        EXPECT_EQ(end, TekoHalCryptoStatusNotFound);

        // Anything else is corrupt, never free space.
        nwp::flash_store(0, std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78});
        uint32_t writes = nwp::flash_command_count(nwp::FlashCommand::kWrite);
        // find_room fails on the corrupt header before any write command is issued.
        EXPECT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusFail);
        EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kWrite), writes);
    });
    EXPECT_NE(run.log.find("Failed to find a clean place for key storage: 1"), std::string::npos);
}

TEST(KeyStorage, FlashFailuresAndAPartialWrite) {
    auto run = run_on_fresh_device([] {
        // With reads failing, the scan for room cannot complete and nothing is stored.
        nwp::flash_fail(nwp::FlashCommand::kRead, 0, 1);
        EXPECT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusFail);
        // The header goes on flash, the data does not: the slot is left with a bad CRC.
        nwp::flash_fail(nwp::FlashCommand::kWrite, 1, 1);
        EXPECT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusFail);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1),
                  TekoHalCryptoStatusErrorCrc);
        // Wiping erases the half-written slot; a write failure then also fails the wipe's erase.
        EXPECT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionMain), TekoHalCryptoStatusOk);
        nwp::flash_fail(nwp::FlashCommand::kWrite, 0, 1);
        EXPECT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionMain),
                  TekoHalCryptoStatusFail);
    });
    EXPECT_NE(run.log.find("Failed to read from NWP flash: 0x00000001"), std::string::npos);
    EXPECT_NE(run.log.find("Failed to write to NWP flash: 0x00000001"), std::string::npos);
}

TEST(KeyStorage, ReadOnlyModeFromNvm) {
    auto run = run_on_fresh_device([] {
        ASSERT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes128, 1, 16),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(teko_hal_crypto_storage_get_access_mode(),
                  TekoHalCryptoStorageAccessModeReadWrite);
        // A stored 0 matches ReadOnly, as set_access_mode confirms below.
        nwp::nvm3_store_counter(NvmKeyCryptoAccessMode, 0);
        EXPECT_EQ(teko_hal_crypto_storage_get_access_mode(),
                  TekoHalCryptoStorageAccessModeReadOnly);
        uint32_t reads = nwp::flash_command_count(nwp::FlashCommand::kRead);
        uint32_t writes = nwp::flash_command_count(nwp::FlashCommand::kWrite);
        EXPECT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes128, 2, 16),
                  TekoHalCryptoStatusErrorAccess);
        EXPECT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionUser),
                  TekoHalCryptoStatusErrorAccess);
        // The access check comes before any flash command, so neither count moves, and reading
        // stays allowed.
        EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kRead), reads);
        EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kWrite), writes);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes128, 1),
                  TekoHalCryptoStatusOk);

        // Any value but ReadOnly's, here 7, reads as ReadWrite.
        nwp::nvm3_store_counter(NvmKeyCryptoAccessMode, 7);
        EXPECT_EQ(teko_hal_crypto_storage_get_access_mode(),
                  TekoHalCryptoStorageAccessModeReadWrite);
        ASSERT_EQ(teko_hal_crypto_storage_set_access_mode(TekoHalCryptoStorageAccessModeReadOnly),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(nwp::nvm3_counter(NvmKeyCryptoAccessMode), 0u);
        ASSERT_EQ(teko_hal_crypto_storage_set_access_mode(TekoHalCryptoStorageAccessModeReadWrite),
                  TekoHalCryptoStatusOk);
        EXPECT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes128, 2, 16),
                  TekoHalCryptoStatusOk);
    });
    EXPECT_EQ(run.halt_message, "");
}

TEST(KeyStorage, WipingOnePartitionLeavesTheOther) {
    auto run = run_on_fresh_device([] {
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(store(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusOk);
        // Each wipe erases only its own partition's range.
        ASSERT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionMain), TekoHalCryptoStatusOk);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1),
                  TekoHalCryptoStatusNotFound);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionUser, TekoHalCryptoKeyTypeAes256, 1),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(store(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1, 32),
                  TekoHalCryptoStatusOk);
        ASSERT_EQ(teko_hal_crypto_storage_wipe(TekoHalCryptoPartitionUser), TekoHalCryptoStatusOk);
        EXPECT_EQ(lookup(TekoHalCryptoPartitionMain, TekoHalCryptoKeyTypeAes256, 1),
                  TekoHalCryptoStatusOk);
    });
    EXPECT_EQ(run.halt_message, "");
}

TEST(KeyStorage, AnUnknownPartitionStopsTheSystem) {
    auto run = run_on_fresh_device(
        [] { lookup(static_cast<TekoHalCryptoPartition>(2), TekoHalCryptoKeyTypeAes256, 1); });
    EXPECT_NE(run.halt_message, "");
}

}  // namespace
