// The simulated NVM3 object store: data objects and counters under 20-bit keys, with the size
// limits of the opened instance, persisted as one file of the device's state directory.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "nvm3_sim.h"
#include "nwp/nvm3.h"
#include "state_file.h"

// Only this object's address matters: nvm3_open accepts an init only when its halHandle points at
// nvm3_halFlashHandle.
struct nvm3_HalHandle_t {
    const char* name;
};
const nvm3_HalHandle_t nvm3_halFlashHandle = {"flash"};

// opened is set by nvm3_open, which also copies the parameters into init. put reads nvmSize from
// that copy, and nvm3_writeData reads maxObjectSize.
struct nvm3_Handle_t {
    bool opened;
    nvm3_Init_t init;
};

namespace {
// Zero-initialised, which means not opened. nvm3_reset sets it back to this state.
nvm3_Handle_t default_instance{};
}  // namespace
nvm3_Handle_t* const nvm3_defaultHandle = &default_instance;

namespace nwp {
namespace {

// Appended to the state directory to form the store's path.
constexpr char kStateFile[] = "/nvm3.bin";
// The first word of the file. load skips a file whose first word differs, but still reports that a
// file was found.
constexpr uint32_t kFileMagic = 0x334D564E;  // "NVM3"
// Pages the store keeps free for repacking; the rest holds objects.
constexpr size_t kPageSize = 4096;
// Capacity is nvmSize minus these reserved pages. For example, 0xA000 (40960 bytes) leaves 32768
// bytes for objects. nvm3_open requires at least one page beyond them, so the subtraction in put
// cannot wrap.
constexpr size_t kReservedPages = 2;
// Each object is charged this many bytes on top of its data when checking capacity.
constexpr size_t kObjectHeaderSize = 8;

struct Object {
    nvm3_ObjectType_t type;
    std::vector<uint8_t> data;  // a counter keeps its value as four little-endian bytes
};

// There is one store per process, and every object of every handle lives in this map. The mutex is
// recursive so a thread that already holds it can take it again.
struct Store {
    std::recursive_mutex mutex;
    std::map<uint32_t, Object> objects;
    std::string path;
    // Stays true until nvm3_reset finds a state file.
    bool fresh = true;

    // Rewrites the whole file after every change. The file holds the magic word, then for each
    // object in key order: key, type, size and the data bytes, each word in host byte order. With
    // no path, or when the file cannot be opened, nothing is written.
    void persist() {
        if (path.empty()) {
            return;
        }
        FILE* file = open_state_file(path);
        if (file == nullptr) {
            return;
        }
        auto put32 = [file](uint32_t value) { std::fwrite(&value, 4, 1, file); };
        put32(kFileMagic);
        for (const auto& [key, object] : objects) {
            put32(key);
            put32(object.type);
            put32(static_cast<uint32_t>(object.data.size()));
            std::fwrite(object.data.data(), 1, object.data.size(), file);
        }
        std::fclose(file);
    }

    // Returns true whenever the file opens, even if the magic is wrong or the file is truncated.
    // Records are added until the first one that is incomplete or claims more than 0x10000 bytes;
    // every complete record before it is kept. Records are merged into the map, which nvm3_reset
    // clears first.
    bool load() {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return false;
        }
        auto get32 = [file](uint32_t* value) { return std::fread(value, 4, 1, file) == 1; };
        uint32_t magic = 0;
        if (get32(&magic) && magic == kFileMagic) {
            uint32_t key = 0;
            uint32_t type = 0;
            uint32_t size = 0;
            while (get32(&key) && get32(&type) && get32(&size) && size <= 0x10000) {
                Object object{static_cast<nvm3_ObjectType_t>(type), std::vector<uint8_t>(size)};
                if (std::fread(object.data.data(), 1, size, file) != size) {
                    break;
                }
                objects[key] = std::move(object);
            }
        }
        std::fclose(file);
        return true;
    }

    // Each object costs an 8-byte header plus its data rounded up to a multiple of 4. A 0xFFC-byte
    // object costs 4100 bytes, a counter costs 12, and 118 bytes of data cost 128.
    size_t used_bytes() const {
        size_t used = 0;
        for (const auto& [key, object] : objects) {
            used += kObjectHeaderSize + ((object.data.size() + 3) & ~size_t{3});
        }
        return used;
    }
};

// Built the first time it is used.
Store& store() {
    static Store instance;
    return instance;
}

// Every SDK operation runs under the system's lock hooks and the store's own mutex.
class Operation {
  public:
    // Takes the store's mutex before the application's lock hook. The destructor body runs before
    // the guard member is destroyed, so nvm3_lockEnd is called while the mutex is still held.
    Operation() : guard_(store().mutex) { nvm3_lockBegin(); }
    ~Operation() { nvm3_lockEnd(); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

  private:
    std::lock_guard<std::recursive_mutex> guard_;
};

// A closed or null handle is reported before an out-of-range key.
Ecode_t check_handle(const nvm3_Handle_t* handle, nvm3_ObjectKey_t key) {
    if (handle == nullptr || !handle->opened) {
        return ECODE_NVM3_ERR_NOT_OPENED;
    }
    if (key > NVM3_KEY_MAX) {
        return ECODE_NVM3_ERR_KEY_INVALID;
    }
    return ECODE_NVM3_OK;
}

// The caller must hold the mutex. The pointer stays valid only until the map changes.
const Object* find(nvm3_ObjectKey_t key) {
    auto it = store().objects.find(key);
    return it == store().objects.end() ? nullptr : &it->second;
}

}  // namespace

// Shared by nvm3_readPartialData and nvm3_readData. Both call it only after check_handle has
// passed.
Ecode_t read_partial(nvm3_ObjectKey_t key, void* value, size_t offset, size_t length);

namespace {

// Inserts the object first, then measures the whole store against the handle's capacity. If it no
// longer fits, the previous object with that key is put back, or the new key is removed, and
// nothing is written to the file. The file is updated only on success. With a 40960-byte instance,
// seven 0xFFC-byte objects use 28700 of 32768 bytes; an eighth would need 32800 and is refused.
Ecode_t put(const nvm3_Handle_t* handle, nvm3_ObjectKey_t key, Object object) {
    Store& s = store();
    Object previous;
    bool replaced = false;
    if (auto it = s.objects.find(key); it != s.objects.end()) {
        previous = std::move(it->second);
        replaced = true;
    }
    s.objects[key] = std::move(object);
    size_t capacity = handle->init.nvmSize - kReservedPages * kPageSize;
    if (s.used_bytes() > capacity) {
        if (replaced) {
            s.objects[key] = std::move(previous);
        } else {
            s.objects.erase(key);
        }
        return ECODE_NVM3_ERR_STORAGE_FULL;
    }
    s.persist();
    return ECODE_NVM3_OK;
}

}  // namespace

// Drops every object and closes the default instance before loading. An empty state_dir gives an
// empty path, so persist never writes, and the store counts as fresh.
void nvm3_reset(const std::string& state_dir) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.objects.clear();
    default_instance = {};
    s.path = state_dir.empty() ? std::string() : state_dir + kStateFile;
    s.fresh = s.path.empty() || !s.load();
}

bool nvm3_is_fresh() {
    std::lock_guard lock(store().mutex);
    return store().fresh;
}

// Ignores handles, the size limit and capacity. It replaces whatever object the key held, of
// either type, and persists at once.
void nvm3_store_data(uint32_t key, std::span<const uint8_t> data) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.objects[key] = {NVM3_OBJECTTYPE_DATA, {data.begin(), data.end()}};
    s.persist();
}

// Stores the value's four bytes exactly as they lie in memory, in the same form nvm3_writeCounter
// uses.
void nvm3_store_counter(uint32_t key, uint32_t value) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    s.objects[key] = {NVM3_OBJECTTYPE_COUNTER, bytes};
    s.persist();
}

// Returns a copy of the bytes. A missing key or a counter gives nullopt.
std::optional<std::vector<uint8_t>> nvm3_data(uint32_t key) {
    std::lock_guard lock(store().mutex);
    const Object* object = find(key);
    if (object == nullptr || object->type != NVM3_OBJECTTYPE_DATA) {
        return std::nullopt;
    }
    return object->data;
}

// A missing key or a data object gives nullopt.
std::optional<uint32_t> nvm3_counter(uint32_t key) {
    std::lock_guard lock(store().mutex);
    const Object* object = find(key);
    if (object == nullptr || object->type != NVM3_OBJECTTYPE_COUNTER) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, object->data.data(), 4);
    return value;
}

size_t nvm3_object_count() {
    std::lock_guard lock(store().mutex);
    return store().objects.size();
}

// Type is not recorded: a counter appears as its four value bytes.
std::map<uint32_t, std::vector<uint8_t>> nvm3_snapshot() {
    std::lock_guard lock(store().mutex);
    std::map<uint32_t, std::vector<uint8_t>> snapshot;
    for (const auto& [key, object] : store().objects) {
        snapshot[key] = object.data;
    }
    return snapshot;
}

}  // namespace nwp

using nwp::Operation;

// nvmSize must be a whole number of pages and at least three pages: the two reserved pages plus
// one for objects. Opening a handle that is already open succeeds only when the new parameters
// match the stored copy byte for byte.
Ecode_t nvm3_open(nvm3_Handle_t* handle, const nvm3_Init_t* init) {
    Operation operation;
    if (handle == nullptr || init == nullptr || init->halHandle != &nvm3_halFlashHandle ||
        init->maxObjectSize > NVM3_MAX_OBJECT_SIZE_HIGH_LIMIT ||
        init->nvmSize < (nwp::kReservedPages + 1) * nwp::kPageSize ||
        init->nvmSize % nwp::kPageSize != 0) {
        return ECODE_NVM3_ERR_PARAMETER;
    }
    if (handle->opened) {
        return std::memcmp(&handle->init, init, sizeof(*init)) == 0
                   ? ECODE_NVM3_OK
                   : ECODE_NVM3_ERR_OPENED_WITH_OTHER_PARAMETERS;
    }
    // The parameters are copied, so the caller's init need not outlive the call.
    handle->init = *init;
    handle->opened = true;
    return ECODE_NVM3_OK;
}

// The application supplies the default instance's parameters; without them there is none.
extern const nvm3_Init_t nvm3_defaultInit __attribute__((weak));

// A weak declaration that the application never defines has a null address, so with no
// nvm3_defaultInit there is no default instance to open.
Ecode_t nvm3_initDefault() {
    if (&nvm3_defaultInit == nullptr) {
        return ECODE_NVM3_ERR_PARAMETER;
    }
    return nvm3_open(nvm3_defaultHandle, &nvm3_defaultInit);
}

// The SDK's own lock hooks do nothing; the application replaces them with its lock.
__attribute__((weak)) void nvm3_lockBegin() {}
__attribute__((weak)) void nvm3_lockEnd() {}

// type and length are both optional outputs. A counter reports a length of 0.
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t* type,
                           size_t* length) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    const nwp::Object* object = nwp::find(key);
    if (object == nullptr) {
        return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = object->type;
    }
    if (length != nullptr) {
        *length = object->type == NVM3_OBJECTTYPE_DATA ? object->data.size() : 0;
    }
    return ECODE_NVM3_OK;
}

Ecode_t nvm3_readPartialData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, void* value,
                             size_t offset, size_t length) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    return nwp::read_partial(key, value, offset, length);
}

namespace nwp {
// The check is written as offset ≤ size and length ≤ size - offset, so offset + length is never
// computed and cannot overflow. For a 0xFFC-byte object, offset 0xFFA with length 2 passes, while
// offset 0xFFB with length 2 fails because only 1 byte remains. A zero-length read never touches
// value, so null is allowed there.
Ecode_t read_partial(nvm3_ObjectKey_t key, void* value, size_t offset, size_t length) {
    const nwp::Object* object = nwp::find(key);
    if (object == nullptr) {
        return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    }
    if (object->type != NVM3_OBJECTTYPE_DATA) {
        return ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA;
    }
    if (offset > object->data.size() || length > object->data.size() - offset) {
        return ECODE_NVM3_ERR_READ_DATA_SIZE;
    }
    if (length > 0) {
        if (value == nullptr) {
            return ECODE_NVM3_ERR_PARAMETER;
        }
        std::memcpy(value, object->data.data() + offset, length);
    }
    return ECODE_NVM3_OK;
}
}  // namespace nwp

Ecode_t nvm3_readData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, void* value, size_t length) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    const nwp::Object* object = nwp::find(key);
    // Only an existing data object gets the exact-length check. Missing keys and counters fall
    // through to read_partial, which reports KEY_NOT_FOUND or OBJECT_IS_NOT_DATA.
    if (object != nullptr && object->type == NVM3_OBJECTTYPE_DATA &&
        length != object->data.size()) {
        return ECODE_NVM3_ERR_READ_DATA_SIZE;
    }
    return nwp::read_partial(key, value, 0, length);
}

Ecode_t nvm3_writeData(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, const void* value,
                       size_t length) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    // The size limit is checked before the null check, so an oversize write with a null value
    // reports WRITE_DATA_SIZE. A zero-length write with null creates an empty object.
    if (length > handle->init.maxObjectSize) {
        return ECODE_NVM3_ERR_WRITE_DATA_SIZE;
    }
    if (value == nullptr && length > 0) {
        return ECODE_NVM3_ERR_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(value);
    return nwp::put(handle, key,
                    {NVM3_OBJECTTYPE_DATA, std::vector<uint8_t>(bytes, bytes + length)});
}

Ecode_t nvm3_readCounter(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t* value) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    const nwp::Object* object = nwp::find(key);
    if (object == nullptr) {
        return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    }
    // value is checked only after the key and type, so a missing key still reports KEY_NOT_FOUND
    // when value is null.
    if (object->type != NVM3_OBJECTTYPE_COUNTER) {
        return ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER;
    }
    if (value == nullptr) {
        return ECODE_NVM3_ERR_PARAMETER;
    }
    std::memcpy(value, object->data.data(), 4);
    return ECODE_NVM3_OK;
}

Ecode_t nvm3_writeCounter(nvm3_Handle_t* handle, nvm3_ObjectKey_t key, uint32_t value) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    // put replaces any object under the key, so a data object becomes a counter.
    return nwp::put(handle, key, {NVM3_OBJECTTYPE_COUNTER, std::move(bytes)});
}

Ecode_t nvm3_deleteObject(nvm3_Handle_t* handle, nvm3_ObjectKey_t key) {
    Operation operation;
    if (Ecode_t status = nwp::check_handle(handle, key); status != ECODE_NVM3_OK) {
        return status;
    }
    // Nothing is persisted when there was nothing to remove.
    if (nwp::store().objects.erase(key) == 0) {
        return ECODE_NVM3_ERR_KEY_NOT_FOUND;
    }
    nwp::store().persist();
    return ECODE_NVM3_OK;
}
