// The key-value store and the configuration store over the simulated object store.
#include "krx/KeyValueStoreManagerImpl.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "glue_test_support.h"
#include "krx/PlatformManagerImpl.h"
#include "krx/SilabsConfig.h"
#include "nvm3_sim.h"

namespace {

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

// The map's hash, computed independently of the firmware.
uint16_t reference_hash(const std::string& key) {
    // Hashes the key with SHA-256; the final 0 selects SHA-256 rather than SHA-224.
    uint8_t digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest, 0);
    // Returns the first nonzero 16-bit value from overlapping byte pairs, low byte first: a digest
    // starting 00 00 05 gives 0 for pair 0, then 0x0500 for pair 1.
    for (int i = 0; i < 31; ++i) {
        const uint16_t hash = static_cast<uint16_t>(digest[i] | (digest[i + 1] << 8));
        if (hash != 0) {
            return hash;
        }
    }
    // Reached only when all 31 pairs are zero.
    return 0;
}

// Two different keys with the same 16-bit hash.
std::pair<std::string, std::string> colliding_keys() {
    // Birthday search: each hash seen is mapped to the first key that produced it.
    std::map<uint16_t, std::string> seen;
    // No bound is needed: with 65536 possible hashes, a repeat must come by the 65537th key,
    // usually far sooner.
    for (int i = 0;; ++i) {
        std::string key = "f/" + std::to_string(i) + "/k";
        // emplace leaves an existing entry untouched and reports inserted as false, so it->second
        // is the earlier key with the same hash.
        auto [it, inserted] = seen.emplace(reference_hash(key), key);
        if (!inserted) {
            return {it->second, key};
        }
    }
}

// A key and a longer one that starts with it, both of one 16-bit hash (as the user-label count
// and the labels are named).
std::pair<std::string, std::string> colliding_prefix_keys() {
    const std::string key = "g/userlbl/1";
    // The shorter key stays fixed and only the suffixes /0, /1, ... are tried, so the loop runs
    // until one suffix matches its hash.
    for (int i = 0;; ++i) {
        std::string longer = key + "/" + std::to_string(i);
        if (reference_hash(longer) == reference_hash(key)) {
            return {key, longer};
        }
    }
}

// Runs `body` with the stack up and its lock held.
teko::testing::FirmwareRun with_stack(const std::function<void()>& body, bool keep_store = false) {
    // keep_store is passed through to run_with_records; tests that seed the simulated store
    // beforehand, or read it again in a later run, pass true.
    return krx_test::run_with_records(
        [&] {
            krx_test::start_matter_thread();
            // The body runs with the stack lock held. A body that releases it must take it again
            // before returning, because the unlock below runs once after the body.
            PlatformMgr().LockChipStack();
            body();
            PlatformMgr().UnlockChipStack();
        },
        keep_store);
}

TEST(MatterKvs, PutGetDelete) {
    auto run = with_stack([] {
        auto& kvs = KeyValueStoreMgrImpl();
        // Values are not terminated; a read gives back the stored size in read.
        EXPECT_EQ(kvs.Put("g/a", "hello", 5), CHIP_NO_ERROR);
        char buffer[8] = {};
        size_t read = 0;
        EXPECT_EQ(kvs.Get("g/a", buffer, sizeof(buffer), &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buffer, read), "hello");
        // The last argument is an offset into the value: from offset 2 of hello the read gets llo,
        // and read is 3.
        EXPECT_EQ(kvs.Get("g/a", buffer, sizeof(buffer), &read, 2), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buffer, read), "llo");
        // A short buffer still receives the first bytes: three of the five fit, read is 3, and the
        // error reports that the rest did not.
        EXPECT_EQ(kvs.Get("g/a", buffer, 3, &read), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::string(buffer, read), "hel");
        // Replacing keeps one slot.
        EXPECT_EQ(kvs.Put("g/a", "bye", 3), CHIP_NO_ERROR);
        EXPECT_EQ(kvs.UsedSlots(), 1u);
        // A missing key reports VALUE_NOT_FOUND for both Get and Delete, and a deleted key reads
        // as missing afterwards.
        EXPECT_EQ(kvs.Get("g/unknown", buffer, sizeof(buffer)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(kvs.Delete("g/unknown"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(kvs.Delete("g/a"), CHIP_NO_ERROR);
        EXPECT_EQ(kvs.Get("g/a", buffer, sizeof(buffer)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        // A null key is refused with INVALID_ARGUMENT.
        EXPECT_EQ(kvs.Put(nullptr, "x", 1), CHIP_ERROR_INVALID_ARGUMENT);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

TEST(MatterKvs, CollidingHashesUseTwoSlots) {
    const auto [first, second] = colliding_keys();
    ASSERT_NE(first, second);
    // A C++17 lambda cannot capture structured bindings directly, so init-captures copy first and
    // second.
    auto run = with_stack([first = first, second = second] {
        auto& kvs = KeyValueStoreMgrImpl();
        // Checks the test's own premise: if the firmware hashed differently, the keys would not
        // collide there and the two-slot check would prove nothing.
        ASSERT_EQ(KeyValueStoreMgrImpl().HashKvsKey(first.c_str()), reference_hash(first));
        EXPECT_EQ(kvs.Put(first.c_str(), "one", 3), CHIP_NO_ERROR);
        EXPECT_EQ(kvs.Put(second.c_str(), "two", 3), CHIP_NO_ERROR);
        // Equal hashes do not share a slot; each key gets its own entry.
        EXPECT_EQ(kvs.UsedSlots(), 2u);
        char buffer[4] = {};
        size_t read = 0;
        EXPECT_EQ(kvs.Get(first.c_str(), buffer, 3, &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buffer, read), "one");
        EXPECT_EQ(kvs.Get(second.c_str(), buffer, 3, &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(buffer, read), "two");
        // Deleting one of the colliding keys leaves the other readable, so lookups compare more
        // than the hash.
        EXPECT_EQ(kvs.Delete(first.c_str()), CHIP_NO_ERROR);
        EXPECT_EQ(kvs.Get(second.c_str(), buffer, 3, &read), CHIP_NO_ERROR);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// The clean-up shares the map with the stack: it waits for the stack lock before it judges an
// entry, so a Put or Delete under the lock never has an entry change beneath it.
TEST(MatterKvs, CleanupChangesTheMapOnlyUnderTheStackLock) {
    auto run = with_stack([] {
        auto& kvs = KeyValueStoreMgrImpl();
        // The test relies on the only key in an empty store landing in the first slot, whose
        // object the next line clears.
        ASSERT_EQ(kvs.Put("g/gone", "v", 1), CHIP_NO_ERROR);
        // The value vanishes behind the map's back: an entry for the clean-up to repair.
        ASSERT_EQ(SilabsConfig::ClearConfigValue(SilabsConfig::kConfigKey_KvsFirstSlot),
                  CHIP_NO_ERROR);
        // Writes the key map now, so the saved map still lists g/gone even though its value object
        // is gone.
        kvs.ForceKeyMapSave();
        ASSERT_EQ(kvs.Init(), CHIP_NO_ERROR);  // loads that map and starts a clean-up
        teko_delay_ms(100);                    // the clean-up's turn, with the lock still held
        // The clean-up cannot act while this thread holds the lock, so the stale entry still
        // counts.
        EXPECT_EQ(kvs.UsedSlots(), 1u);
        // Releasing the lock for 100 ms lets the clean-up take it and drop the entry, which brings
        // the count to 0.
        PlatformMgr().UnlockChipStack();
        teko_delay_ms(100);
        PlatformMgr().LockChipStack();
        EXPECT_EQ(kvs.UsedSlots(), 0u);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// Keys of one hash where one starts with the other: whatever the order of their puts and whatever
// their values, each reads its own value, and the shorter one alone is not found in the longer's
// slot. It holds over a restart.
TEST(MatterKvs, AKeyThatStartsAnotherOfItsHashIsAnotherKey) {
    const auto [shorter, longer] = colliding_prefix_keys();
    struct Case {
        const char* name;
        bool longer_first;
        std::string shorter_value;
    };
    // A value that continues the shorter key into the longer one.
    const std::string continuing = longer.substr(shorter.size()) + "x";
    const Case cases[] = {
        {"longer first", true, "one"},
        {"shorter first, value continuing the key", false, continuing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty simulated store. Both runs below keep the store, so the
        // second run sees the first run's writes as it would after a restart.
        nwp::nvm3_reset("");
        auto read = [](const std::string& key) {
            char buffer[32] = {};
            size_t size = 0;
            const CHIP_ERROR err =
                KeyValueStoreMgrImpl().Get(key.c_str(), buffer, sizeof(buffer), &size);
            // Any error reads as the string error, which no case uses as a value.
            return err == CHIP_NO_ERROR ? std::string(buffer, size) : "error";
        };
        auto first = with_stack(
            [&, shorter = shorter, longer = longer] {
                auto& kvs = KeyValueStoreMgrImpl();
                if (c.longer_first) {
                    ASSERT_EQ(kvs.Put(longer.c_str(), "two", 3), CHIP_NO_ERROR);
                    // With only the longer key stored, the shorter key is a prefix of it and has
                    // the same hash, yet it must not match that entry. A null buffer of size 0 is
                    // enough to learn this.
                    EXPECT_EQ(kvs.Get(shorter.c_str(), nullptr, 0),
                              CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
                }
                ASSERT_EQ(kvs.Put(shorter.c_str(), c.shorter_value.data(), c.shorter_value.size()),
                          CHIP_NO_ERROR);
                if (!c.longer_first) {
                    ASSERT_EQ(kvs.Put(longer.c_str(), "two", 3), CHIP_NO_ERROR);
                }
                // Both keys hold separate entries in either order.
                EXPECT_EQ(kvs.UsedSlots(), 2u);
                EXPECT_EQ(read(shorter), c.shorter_value);
                EXPECT_EQ(read(longer), "two");
                // Saves the key map at once instead of waiting for the lazy save, so the next run
                // loads it.
                kvs.ForceKeyMapSave();
            },
            true);
        EXPECT_EQ(first.halt_message, "") << first.log;
        auto second = with_stack(
            [&, shorter = shorter, longer = longer] {
                EXPECT_EQ(read(shorter), c.shorter_value);
                EXPECT_EQ(read(longer), "two");
                // Deleting the shorter key after the restart must leave the longer key's entry
                // alone.
                EXPECT_EQ(KeyValueStoreMgrImpl().Delete(shorter.c_str()), CHIP_NO_ERROR);
                EXPECT_EQ(read(longer), "two");
                EXPECT_EQ(read(shorter), "error");
            },
            true);
        EXPECT_EQ(second.halt_message, "") << second.log;
    }
}

TEST(MatterKvs, TheStoreHolds255Keys) {
    auto run = with_stack([] {
        auto& kvs = KeyValueStoreMgrImpl();
        // Fills the store with 255 distinct keys, each holding a four-byte int.
        for (int i = 0; i < 255; ++i) {
            const std::string key = "k/" + std::to_string(i);
            ASSERT_EQ(kvs.Put(key.c_str(), &i, sizeof(i)), CHIP_NO_ERROR) << i;
        }
        const int extra = 255;
        // The 256th new key is refused; the test pins the raw integer value of the error.
        EXPECT_EQ(kvs.Put("k/255", &extra, sizeof(extra)).AsInteger(), 0x9Fu);
        // An existing key can still change.
        EXPECT_EQ(kvs.Put("k/7", &extra, sizeof(extra)), CHIP_NO_ERROR);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

TEST(MatterKvs, KeyMapIsSavedLazilyAndSurvivesARestart) {
    // Empties the simulated store, so the first check below starts with no key map.
    nwp::nvm3_reset("");
    auto first = with_stack(
        [] {
            EXPECT_EQ(KeyValueStoreMgrImpl().Put("g/kept", "v", 1), CHIP_NO_ERROR);
            // Right after the Put, the key map is not yet in the store.
            EXPECT_FALSE(nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap).has_value());
            // The lock is released during the wait so that work needing it can run.
            PlatformMgr().UnlockChipStack();
            teko_delay_ms(2100);
            PlatformMgr().LockChipStack();
            ASSERT_TRUE(nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap).has_value());
            // 510 bytes is 255 two-byte hashes, one per slot, which matches the 255-key limit.
            EXPECT_EQ(nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap)->size(), 510u);
        },
        true);
    EXPECT_EQ(first.halt_message, "") << first.log;
    // A second run over the kept store reads the value back through the saved map.
    auto second = with_stack(
        [] {
            char value = 0;
            EXPECT_EQ(KeyValueStoreMgrImpl().Get("g/kept", &value, 1), CHIP_NO_ERROR);
            EXPECT_EQ(value, 'v');
        },
        true);
    EXPECT_EQ(second.halt_message, "") << second.log;
}

// Without a readable migration number every migration runs again; a key map already in the
// current format stays as it is.
TEST(MatterKvs, LostMigrationNumberKeepsACurrentMap) {
    nwp::nvm3_reset("");
    // A map of 255 two-byte hashes, all zero except slot 3.
    std::vector<uint8_t> map(510, 0);
    const uint16_t hash = reference_hash("g/kept");
    // Slot 3 occupies bytes 6 and 7, low byte first.
    map[6] = static_cast<uint8_t>(hash);
    map[7] = static_cast<uint8_t>(hash >> 8);
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_KvsKeyMap, map);
    // A slot's object holds the key followed by the value: g/kept then value, stored as the object
    // for slot 3.
    const std::string entry = "g/keptvalue";
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_KvsFirstSlot + 3,
                         std::vector<uint8_t>(entry.begin(), entry.end()));
    // A two-byte migration number, which a four-byte read refuses (see ValuesAndStrings), so the
    // number counts as lost.
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_MigrationCounter, std::vector<uint8_t>{4, 0});
    auto run = with_stack(
        [] {
            char value[8] = {};
            size_t read = 0;
            EXPECT_EQ(KeyValueStoreMgrImpl().Get("g/kept", value, sizeof(value), &read),
                      CHIP_NO_ERROR);
            EXPECT_EQ(std::string(value, read), "value");
        },
        true);
    EXPECT_EQ(run.halt_message, "") << run.log;
    // After every migration has run again, the stored map matches the one written above byte for
    // byte.
    EXPECT_EQ(nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap), map);
}

TEST(MatterKvs, MigrationsAfterNumberTwo) {
    nwp::nvm3_reset("");
    // Encodes a uint32_t in host byte order, as four bytes.
    auto u32 = [](uint32_t value) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    };
    // Migrations up to number 2 count as done, so only the later ones run on this start.
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_MigrationCounter, u32(2));
    nwp::nvm3_store_counter(SilabsConfig::kConfigKey_CounterBase, 41);     // boot count
    nwp::nvm3_store_counter(SilabsConfig::kConfigKey_CounterBase + 1, 9);  // hours
    // A two-byte hardware version 7 under the old key; it is expected to move to the new key.
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_HardwareVersion_Old, std::vector<uint8_t>{7, 0});
    nwp::nvm3_store_data(SilabsConfig::kConfigKey_RebootCount + 2, u32(5));  // not migration 2's
    // Calls run_with_records directly: only the config store is read, so the stack lock is not
    // taken.
    auto run = krx_test::run_with_records(
        [] {
            krx_test::start_matter_thread();
            uint32_t value = 0;
            EXPECT_EQ(
                SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, value),
                CHIP_NO_ERROR);
            // The migration number ends at 4 after the later migrations.
            EXPECT_EQ(value, 4u);
            // Moved by migration 3, then counted up once by this start.
            EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_RebootCount, value),
                      CHIP_NO_ERROR);
            EXPECT_EQ(value, 42u);
            EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours,
                                                    value),
                      CHIP_NO_ERROR);
            EXPECT_EQ(value, 9u);
            uint16_t version = 0;
            EXPECT_EQ(
                SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_HardwareVersion, version),
                CHIP_NO_ERROR);
            // The moved value keeps 7, and the next check shows the old key removed.
            EXPECT_EQ(version, 7u);
            EXPECT_FALSE(
                SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_HardwareVersion_Old));
            // Migration 2 is already done, so the value at RebootCount + 2 stays where it is and
            // is not copied to DacProviderBase + 2.
            EXPECT_FALSE(
                SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_DacProviderBase + 2));
            EXPECT_TRUE(SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RebootCount + 2));
        },
        true);
    EXPECT_EQ(run.halt_message, "") << run.log;
}

// Without a migration number every migration runs again. Live boot count and operating hours in
// the keys the DAC provider used before migration 2 stay where they are; an old layout still moves.
TEST(MatterKvs, LostMigrationNumberMovesOnlyOldLayouts) {
    auto u32 = [](uint32_t value) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    };
    auto read = [](uint32_t key) {
        uint32_t value = 0;
        // A failed read maps to 0xFFFFFFFF (kAbsent), a value none of these cases stores.
        return SilabsConfig::ReadConfigValue(key, value) == CHIP_NO_ERROR ? value : 0xFFFFFFFFu;
    };
    constexpr uint32_t kAbsent = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        bool old_layout;    // DAC values at the counts' keys, counts in their counters
        bool dac_migrated;  // DAC values already at their new keys
        uint32_t expected_dac;
    };
    // expected_dac is what DacProviderBase should hold after start: absent when no DAC values
    // existed, and 100 when they are already at, or moved to, the new keys.
    const Case cases[] = {
        {"live counts", false, false, kAbsent},
        {"live counts and migrated DAC values", false, true, 100},
        {"old layout", true, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nwp::nvm3_reset("");
        if (c.old_layout) {
            for (uint32_t i = 0; i < 8; ++i) {
                // Old layout: values 100 to 107 at RebootCount + 0 to 7, with the counts kept in
                // object-store counters.
                nwp::nvm3_store_data(SilabsConfig::kConfigKey_RebootCount + i, u32(100 + i));
            }
            nwp::nvm3_store_counter(SilabsConfig::kConfigKey_CounterBase, 41);
            nwp::nvm3_store_counter(SilabsConfig::kConfigKey_CounterBase + 1, 9);
        } else {
            // Current layout: the counts are plain four-byte values at their own keys.
            nwp::nvm3_store_data(SilabsConfig::kConfigKey_RebootCount, u32(41));
            nwp::nvm3_store_data(SilabsConfig::kConfigKey_TotalOperationalHours, u32(9));
        }
        if (c.dac_migrated) {
            for (uint32_t i = 0; i < 8; ++i) {
                nwp::nvm3_store_data(SilabsConfig::kConfigKey_DacProviderBase + i, u32(100 + i));
            }
        }
        auto run = krx_test::run_with_records(
            [&] {
                krx_test::start_matter_thread();
                EXPECT_EQ(read(SilabsConfig::kConfigKey_MigrationCounter), 4u);
                // Every case ends with the count at 42: 41 found or moved, plus one for this
                // start.
                EXPECT_EQ(read(SilabsConfig::kConfigKey_RebootCount), 42u);  // counted once
                EXPECT_EQ(read(SilabsConfig::kConfigKey_TotalOperationalHours), 9u);
                EXPECT_EQ(read(SilabsConfig::kConfigKey_DacProviderBase), c.expected_dac);
                EXPECT_EQ(read(SilabsConfig::kConfigKey_DacProviderBase + 1),
                          c.expected_dac == kAbsent ? kAbsent : 101u);
                // RebootCount + 7 ends empty in all three cases.
                EXPECT_FALSE(
                    SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_RebootCount + 7));
            },
            true);
        EXPECT_EQ(run.halt_message, "") << run.log;
    }
}

// A damaged boot count (wrong size, or an object-store counter) is counted anew rather than
// keeping the stack from starting at every boot.
TEST(MatterConfig, DamagedBootCountStartsAgainFromOne) {
    // Two damaged forms: a two-byte data value, and a counter object, at the boot-count key.
    for (bool as_counter : {false, true}) {
        nwp::nvm3_reset("");
        if (as_counter) {
            nwp::nvm3_store_counter(SilabsConfig::kConfigKey_RebootCount, 7);
        } else {
            nwp::nvm3_store_data(SilabsConfig::kConfigKey_RebootCount, std::vector<uint8_t>{7, 0});
        }
        auto run = krx_test::run_with_records(
            [] {
                krx_test::start_matter_thread();
                uint32_t count = 0;
                EXPECT_EQ(
                    SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_RebootCount, count),
                    CHIP_NO_ERROR);
                // The unreadable value is replaced, and this start is counted as the first.
                EXPECT_EQ(count, 1u);
            },
            true);
        EXPECT_EQ(run.halt_message, "") << as_counter << run.log;
        if (!as_counter) {
            // The log line is checked only for the data form.
            EXPECT_NE(run.log.find("Boot count unreadable"), std::string::npos);
        }
    }
}

TEST(MatterConfig, ValuesAndStrings) {
    auto run = krx_test::run_with_records([] {
        // Only the config store is started; no stack thread runs here.
        ASSERT_EQ(SilabsConfig::Init(), CHIP_NO_ERROR);
        constexpr SilabsConfig::Key kKey = 0x87330;
        ASSERT_EQ(SilabsConfig::WriteConfigValue(kKey, uint32_t{70000}), CHIP_NO_ERROR);
        uint16_t narrow = 0;
        // A value written as four bytes is refused when read into a uint16_t.
        EXPECT_EQ(SilabsConfig::ReadConfigValue(kKey, narrow), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87331, narrow),
                  CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        // The store refuses a write to this key with INVALID_ARGUMENT.
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x20000, narrow), CHIP_ERROR_INVALID_ARGUMENT);

        // An empty string is written; the store reports its size as 1, yet it reads back with
        // length 0.
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(kKey, ""), CHIP_NO_ERROR);
        size_t length = 99;
        EXPECT_TRUE(SilabsConfig::ConfigValueExists(kKey, length));
        EXPECT_EQ(length, 1u);
        // The buffer starts with x, so EXPECT_STREQ shows that a terminator was written.
        char text[8] = {'x'};
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(kKey, text, sizeof(text), length),
                  CHIP_NO_ERROR);
        EXPECT_EQ(length, 0u);
        EXPECT_STREQ(text, "");
        ASSERT_EQ(SilabsConfig::WriteConfigValueStr(kKey, "abcdefgh"), CHIP_NO_ERROR);
        // Eight characters into an eight-byte buffer fail, since no byte is left after the text.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(kKey, text, sizeof(text), length),
                  CHIP_ERROR_BUFFER_TOO_SMALL);
        // A null buffer of size 0 only reports the length, 8, with no error.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(kKey, nullptr, 0, length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 8u);

        uint8_t bin[4] = {};
        // Reading from offset 2 leaves six bytes, cdefgh. Four fit, so length is 4, the buffer
        // holds cdef, and the error reports the rest.
        EXPECT_EQ(SilabsConfig::ReadConfigValueBin(kKey, bin, sizeof(bin), length, 2),
                  CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(std::memcmp(bin, "cdef", 4), 0);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
}

}  // namespace
