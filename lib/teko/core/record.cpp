/*
 * Registry of named objects: one global map from name to an entry holding the object pointer, a
 * holder count and an event flag, guarded by a mutex, and teko_record_init must run before any
 * other call. Opening counts a holder, then waits on the entry's ready bit outside the lock;
 * creating stores the object and sets that bit, which waiters do not clear, so every opener,
 * before or after creation, receives the same pointer. Closing only drops a holder; entries stay
 * in the map.
 */
#include "teko/core/record.h"

#include <cstring>
#include <map>

#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/mutex.h"

namespace {

constexpr uint32_t kRecordReady = 1u << 0;
constexpr uint32_t kRecordReleased = 1u << 1;  // kept free: records are never destroyed
// Largest value holders_count can hold; an open beyond it halts rather than wrapping the count.
constexpr uint16_t kMaxHolders = 0xFFFF;

}  // namespace

struct TekoRecordData {
    TekoEventFlag* flags;
    void* data;
    uint16_t holders_count;
    uint16_t pending_count;
};

namespace {

struct NameLess {
    // Orders keys by content, so a lookup with any copy of a name finds the entry.
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};

using RecordMap =
    std::map<const char*, TekoRecordData*, NameLess,
             teko::sync::HeapAllocator<std::pair<const char* const, TekoRecordData*>>>;

}  // namespace

struct TekoRecord {
    TekoMutex* mutex;
    RecordMap records;
};

namespace {

// Each boot starts from a fresh heap, so initialisation never looks at what came before.
TekoRecord* g_registry = nullptr;

TekoRecord* registry() {
    teko_check(g_registry != nullptr);
    return g_registry;
}

class RegistryLock {
  public:
    explicit RegistryLock(TekoRecord* record) : record_(record) {
        teko_check(teko_mutex_acquire(record_->mutex, TekoWaitForever) == TekoStatusOk);
    }
    ~RegistryLock() { teko_check(teko_mutex_release(record_->mutex) == TekoStatusOk); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    TekoRecord* record_;
};

// Opening a name nobody has created yet announces it, so the opener can wait for its creator.
TekoRecordData* find_or_create(TekoRecord* record, const char* name) {
    auto found = record->records.find(name);
    if (found != record->records.end()) {
        return found->second;
    }
    auto* entry = teko::sync::alloc_object<TekoRecordData>();
    entry->flags = teko_event_flag_alloc();
    // The name is copied so the key outlives the caller's string.
    record->records.emplace(strdup(name), entry);
    return entry;
}

}  // namespace

void teko_record_init() {
    g_registry = teko::sync::alloc_object<TekoRecord>();
    g_registry->mutex = teko_mutex_alloc(TekoMutexTypeNormal);
}

void teko_record_create(const char* name, void* data) {
    TekoRecord* record = registry();
    teko_check(name != nullptr);
    // A record announced with no object would wake its openers with nothing to use.
    teko_check(data != nullptr);
    RegistryLock lock(record);
    TekoRecordData* entry = find_or_create(record, name);
    // A second create of the same name finds data already set and halts.
    teko_check(entry->data == nullptr);
    entry->data = data;
    teko_event_flag_set(entry->flags, kRecordReady);
}

void* teko_record_open_ex(const char* name, uint32_t timeout) {
    TekoRecord* record = registry();
    teko_check(name != nullptr);
    TekoRecordData* entry;
    {
        RegistryLock lock(record);
        entry = find_or_create(record, name);
        // The holder is counted under the lock before waiting; the lock is dropped before the wait
        // so the creator can take it.
        teko_check(entry->holders_count < kMaxHolders);
        entry->holders_count++;
    }
    const uint32_t bits = teko_event_flag_wait(entry->flags, kRecordReady,
                                               TekoFlagWaitAny | TekoFlagNoClear, timeout);
    // On a timeout the error bit is set; the holder counted above is then given back under the
    // lock.
    if ((bits & TekoFlagError) == 0 && (bits & kRecordReady) != 0) {
        return entry->data;
    }
    RegistryLock lock(record);
    entry->holders_count--;
    return nullptr;
}

void* teko_record_open(const char* name) {
    return teko_record_open_ex(name, TekoWaitForever);
}

void teko_record_close(const char* name) {
    TekoRecord* record = registry();
    teko_check(name != nullptr);
    RegistryLock lock(record);
    auto found = record->records.find(name);
    // A name that was never opened or created halts here.
    teko_check(found != record->records.end());
    TekoRecordData* entry = found->second;
    if (entry->holders_count == 0) {
        teko_crash("Closed more times than opened");
    }
    entry->holders_count--;
}
