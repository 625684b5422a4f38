// The Matter platform's storage on arbitrary object-store contents: the key-value store's key map
// and slots, the configuration values and the old-format objects the migrations read.
//
// Input: two operation bytes, then records until the input ends:
//   key   u16 LE   object key 0x87000 + (key & 0xFFF)
//   kind  u16 LE   bit 15: a counter (its value is the next 4 bytes); else a data object of
//                  (kind & 0x1FFF) bytes, cut to the store's largest object and to what is left
// Operation byte 0: bits 0-1 the key put, bits 2-3 the key deleted, bits 4-7 the value's size;
// byte 1: the size of the read buffers (low nibble) and the read offset (high nibble).
//
// On it the stack starts as at boot (configuration store, migrations, key map); every key the map
// names and every key the SDK writes is read, one key is put and one deleted, the map's lazy save
// is let run, and the stack starts again over the result. Whatever the store holds: no halt, no
// read past a buffer, only a failing object store stops the start, a read never reports more than
// it was given room for, and a value put is read back whole in the same start and after the
// restart.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "glue_test_support.h"
#include "krx/KeyValueStoreManagerImpl.h"
#include "krx/PlatformManagerImpl.h"
#include "krx/SilabsConfig.h"
#include "nvm3_sim.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"

namespace {

using chip::DeviceLayer::PlatformMgr;
using chip::DeviceLayer::Internal::SilabsConfig;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;
using chip::DeviceLayer::PersistedStorage::KeyValueStoreMgrImpl;

constexpr uint32_t kRangeFirst = 0x87000;
constexpr size_t kMaxObject = 4096;
constexpr size_t kMaxKeyLength = 64;
// Keys the SDK keeps: the fabric index list, a fabric's record and key, the pending fabric,
// attribute values, and keys of the fuzzer's own.
const char* const kKnownKeys[] = {"g/fidx",    "f/1/m",        "f/1/o",      "g/fs/pf",
                                  "g/a/1/6/0", "g/a/1/6/4003", "g/a/0/28/5", "f/2/m"};
const char* const kPutKeys[] = {"g/fuzz/put", "f/1/m", "g/a/1/6/0", "g/fidx"};
const char* const kDeleteKeys[] = {"g/fuzz/put", "f/1/o", "g/fidx", "g/a/0/28/5"};

void expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

struct Operations {
    const char* put_key;
    std::vector<uint8_t> put_value;
    const char* delete_key;
    size_t read_size;
    size_t read_offset;
};

// Loads the records into a fresh object store; returns the operations.
Operations load(const uint8_t* data, size_t size) {
    nwp::nvm3_reset("");
    Operations ops{};
    const uint8_t op0 = size > 0 ? data[0] : 0;
    const uint8_t op1 = size > 1 ? data[1] : 0;
    ops.put_key = kPutKeys[op0 & 3];
    ops.delete_key = kDeleteKeys[(op0 >> 2) & 3];
    const size_t value_size = static_cast<size_t>(op0 >> 4) * 37;
    for (size_t i = 0; i < value_size; ++i) {
        ops.put_value.push_back(static_cast<uint8_t>(0xA5 ^ (i * 7)));
    }
    ops.read_size = static_cast<size_t>(op1 & 0x0F) * 5;
    ops.read_offset = static_cast<size_t>(op1 >> 4);
    size_t at = 2;
    while (at + 4 <= size) {
        const uint32_t key = kRangeFirst + ((data[at] | (data[at + 1] << 8)) & 0xFFF);
        const uint16_t kind = static_cast<uint16_t>(data[at + 2] | (data[at + 3] << 8));
        at += 4;
        if ((kind & 0x8000) != 0) {
            uint32_t value = 0;
            const size_t taken = std::min<size_t>(4, size - at);
            std::memcpy(&value, data + at, taken);
            at += taken;
            nwp::nvm3_store_counter(key, value);
            continue;
        }
        const size_t length = std::min({static_cast<size_t>(kind & 0x1FFF), kMaxObject, size - at});
        nwp::nvm3_store_data(key, std::span<const uint8_t>(data + at, length));
        at += length;
    }
    return ops;
}

// The key strings a slot may hold: the prefixes of its object whose hash is the map's entry.
std::vector<std::string> keys_of_slot(size_t slot, uint16_t hash) {
    std::vector<std::string> keys;
    const auto object = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsFirstSlot + slot);
    if (!object) {
        return keys;
    }
    std::string key;
    for (size_t i = 0; i < object->size() && i < kMaxKeyLength && (*object)[i] != 0; ++i) {
        key.push_back(static_cast<char>((*object)[i]));
        if (KeyValueStoreManagerImpl::HashKvsKey(key.c_str()) == hash) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Slots whose object starts with `key`: a store holding one key twice finds the second copy once
// the first is deleted, which is no fault.
size_t copies_of(const char* key) {
    const size_t length = std::strlen(key);
    size_t copies = 0;
    for (size_t slot = 0; slot < KeyValueStoreManagerImpl::kMaxEntries; ++slot) {
        const auto object = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsFirstSlot + slot);
        if (object && object->size() >= length && std::memcmp(object->data(), key, length) == 0) {
            ++copies;
        }
    }
    return copies;
}

struct Entry {
    std::string key;
    std::vector<uint8_t> value;
};

// The entries a map in the current format names without doubt: one key string fits the slot's
// hash and no other slot starts with it. Any start must keep them as they are.
std::vector<Entry> current_entries() {
    std::vector<Entry> entries;
    const auto map = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap);
    if (!map || map->size() != 2 * KeyValueStoreManagerImpl::kMaxEntries) {
        return entries;
    }
    for (size_t slot = 0; slot < KeyValueStoreManagerImpl::kMaxEntries; ++slot) {
        const uint16_t hash = static_cast<uint16_t>((*map)[2 * slot] | ((*map)[2 * slot + 1] << 8));
        if (hash == 0) {
            continue;
        }
        const std::vector<std::string> keys = keys_of_slot(slot, hash);
        if (keys.size() != 1 || copies_of(keys[0].c_str()) != 1) {
            continue;
        }
        const auto object = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsFirstSlot + slot);
        entries.push_back(
            {keys[0], std::vector<uint8_t>(object->begin() + keys[0].size(), object->end())});
    }
    return entries;
}

// Reads a key through a buffer of exactly `size` bytes, so that a read past it is caught.
void read_key(const char* key, size_t size, size_t offset) {
    auto* buffer = static_cast<uint8_t*>(size > 0 ? std::malloc(size) : nullptr);
    size_t read = 0xDEAD;
    const CHIP_ERROR err = KeyValueStoreMgrImpl().Get(key, buffer, size, &read, offset);
    if (err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        expect(read <= size, "a read reports more bytes than its buffer holds");
    }
    std::free(buffer);
}

// The value stored under `key`, read whole (nullopt when absent or unreadable).
std::optional<std::vector<uint8_t>> read_whole(const char* key, size_t expected) {
    std::vector<uint8_t> buffer(expected + 1);
    size_t read = 0;
    if (KeyValueStoreMgrImpl().Get(key, buffer.data(), buffer.size(), &read) != CHIP_NO_ERROR) {
        return std::nullopt;
    }
    buffer.resize(read);
    return buffer;
}

CHIP_ERROR g_init_error;
TekoSemaphore* g_started = nullptr;

// The Matter thread of the firmware: the stack's start, then its event loop. A start that fails
// (a store it cannot read) leaves the device without Matter, as the service does.
int32_t matter_loop(void* /*context*/) {
    g_init_error = PlatformMgr().InitChipStack();
    teko_semaphore_release(g_started);
    if (g_init_error == CHIP_NO_ERROR) {
        PlatformMgr().RunEventLoop();
    }
    return 0;
}

struct Start {
    bool started = false;
    CHIP_ERROR error;
    std::string log;
};

// Runs `body` in a fresh start of the stack over the current store, with the stack's lock held.
Start start(const std::function<void()>& body) {
    bool started = false;
    auto run = krx_test::run_with_records(
        [&] {
            g_started = teko_semaphore_alloc(1, 0);
            teko_thread_start(teko_thread_alloc_ex("MatterLoop", 8192, matter_loop, nullptr));
            teko_semaphore_acquire(g_started, TekoWaitForever);
            started = g_init_error == CHIP_NO_ERROR;
            if (started) {
                PlatformMgr().LockChipStack();
                body();
                PlatformMgr().UnlockChipStack();
            }
            // The map's clean-up and any pending save finish before the device goes down.
            teko_delay_ms(2 * KeyValueStoreManagerImpl::kKeyMapSaveDelayMs);
        },
        true);
    if (!run.halt_message.empty()) {
        std::fprintf(
            stderr, "%s\nfuzz: the firmware halted: %s\n",
            run.log.size() > 8192 ? run.log.substr(run.log.size() - 8192).c_str() : run.log.c_str(),
            run.halt_message.c_str());
        std::abort();
    }
    return {started, g_init_error, run.log};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Operations ops = load(data, size);
    const std::vector<Entry> kept = current_entries();
    bool put_ok = false;
    bool delete_ok = false;

    const Start first = start([&] {
        for (const Entry& entry : kept) {
            expect(read_whole(entry.key.c_str(), entry.value.size()) == entry.value,
                   "a start lost or altered an entry of a current key map");
        }
        // Every key the map names, then the ones the SDK is known to write.
        std::vector<std::string> named;
        const auto map = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap);
        for (size_t slot = 0;
             map && slot < KeyValueStoreManagerImpl::kMaxEntries && 2 * slot + 1 < map->size();
             ++slot) {
            const uint16_t hash =
                static_cast<uint16_t>((*map)[2 * slot] | ((*map)[2 * slot + 1] << 8));
            if (hash != 0) {
                for (std::string& key : keys_of_slot(slot, hash)) {
                    named.push_back(std::move(key));
                }
            }
        }
        for (const std::string& key : named) {
            read_key(key.c_str(), ops.read_size, ops.read_offset);
        }
        for (const char* key : kKnownKeys) {
            read_key(key, ops.read_size, ops.read_offset);
        }

        put_ok = KeyValueStoreMgrImpl().Put(ops.put_key, ops.put_value.data(),
                                            ops.put_value.size()) == CHIP_NO_ERROR;
        if (put_ok) {
            expect(read_whole(ops.put_key, ops.put_value.size()) == ops.put_value,
                   "a value put does not read back whole");
        }
        if (std::strcmp(ops.delete_key, ops.put_key) != 0) {
            const bool single = copies_of(ops.delete_key) <= 1;
            const CHIP_ERROR err = KeyValueStoreMgrImpl().Delete(ops.delete_key);
            delete_ok = err == CHIP_NO_ERROR && single;
            if (delete_ok) {
                expect(KeyValueStoreMgrImpl().Get(ops.delete_key, nullptr, 0) ==
                           CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND,
                       "a deleted key is still found");
            }
            if (put_ok) {
                expect(read_whole(ops.put_key, ops.put_value.size()) == ops.put_value,
                       "a delete altered another key's value");
            }
        }

        // The lazy save.
        PlatformMgr().UnlockChipStack();
        teko_delay_ms(KeyValueStoreManagerImpl::kKeyMapSaveDelayMs + 100);
        PlatformMgr().LockChipStack();
    });
    // Only an object store that fails (full, or a key map it cannot read) may keep the stack from
    // starting; a damaged value is absent or refused, never the end of Matter on the device.
    expect(first.started || first.error == CHIP_ERROR_INTERNAL,
           "a stored value kept the stack from starting");
    // A full store may refuse the map (the next change writes it again): what was changed since
    // the last saved map is then lost at a restart, by design.
    if (first.log.find("Failed to save the KVS key map") != std::string::npos) {
        put_ok = false;
        delete_ok = false;
    }
    if (put_ok) {
        const auto saved = nwp::nvm3_data(SilabsConfig::kConfigKey_KvsKeyMap);
        expect(saved && saved->size() == 2 * KeyValueStoreManagerImpl::kMaxEntries,
               "the key map was not saved after a change");
    }

    const Start second = start([&] {
        if (put_ok) {
            expect(read_whole(ops.put_key, ops.put_value.size()) == ops.put_value,
                   "a value put does not read back whole after a restart");
        }
        if (delete_ok) {
            expect(KeyValueStoreMgrImpl().Get(ops.delete_key, nullptr, 0) ==
                       CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND,
                   "a deleted key came back after a restart");
        }
        for (const char* key : kKnownKeys) {
            read_key(key, ops.read_size, ops.read_offset);
        }
    });
    expect(second.started || !(put_ok || delete_ok),
           "the stack no longer starts on what it stored");
    return 0;
}
