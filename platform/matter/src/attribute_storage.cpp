// The attribute storage: one RAM block for the values of every non-external attribute of the
// generated tables (singletons share one value across endpoints), data versions per cluster
// instance, and the non-volatile values under "g/a/<endpoint>/<cluster>/<attribute>".
#include <cstdio>
#include <cstring>

#include "attribute_reporting.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/CHIPMem.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "reset.h"

using chip::AttributeId;
using chip::ClusterId;
using chip::EndpointId;
using chip::Protocols::InteractionModel::Status;

namespace {

// Each slot pairs one fixed endpoint with one non-external server attribute, in table order.
// Offset locates its value in storage.values, and singleton attributes on different endpoints get
// slots with the same offset, so they share bytes.
struct AttributeSlot {
    EndpointId endpoint;
    const EmberAfCluster* cluster;
    const EmberAfAttributeMetadata* metadata;
    size_t offset;  // into the value block
};

// There is one instance per server cluster on each fixed endpoint. Its version is what
// emberAfDataVersionStorage hands out and what MarkAttributeChanged increments.
struct ClusterInstance {
    EndpointId endpoint;
    const EmberAfCluster* cluster;
    chip::DataVersion version;
};

// build_slots allocates all three blocks and emberAfShutdown frees them. initialised turns true
// only after defaults, persisted values and data versions are in place; until then, reads and
// writes of stored attributes return Failure.
struct Storage {
    uint8_t* values = nullptr;
    size_t valuesSize = 0;
    AttributeSlot* slots = nullptr;
    size_t slotCount = 0;
    ClusterInstance* clusters = nullptr;
    size_t clusterCount = 0;
    bool initialised = false;
};
// This single file-wide instance is replaced by an empty Storage in both ResetAttributeStorage and
// emberAfShutdown.
Storage storage;

bool is_string_type(EmberAfAttributeType type) {
    return type == ZCL_CHAR_STRING_ATTRIBUTE_TYPE || type == ZCL_OCTET_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE;
}

bool is_long_string_type(EmberAfAttributeType type) {
    return type == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE ||
           type == ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE;
}

bool is_signed_type(EmberAfAttributeType type) {
    return type == ZCL_INT8S_ATTRIBUTE_TYPE || type == ZCL_INT16S_ATTRIBUTE_TYPE ||
           type == ZCL_INT32S_ATTRIBUTE_TYPE || type == ZCL_INT64S_ATTRIBUTE_TYPE;
}

// Bytes a value occupies in storage form (strings: prefix and content).
size_t value_length(const EmberAfAttributeMetadata& metadata, const uint8_t* value) {
    // Fixed-size types always occupy their full metadata size. Strings carry a length prefix, two
    // bytes little-endian for long strings and one byte otherwise; an all-0xFF prefix means null
    // with no content. Example: a short prefix 3 gives 4 bytes, a long prefix 0x05,0x00 gives 7,
    // and a short prefix 0xFF gives 1.
    if (!is_string_type(metadata.attributeType)) {
        return metadata.size;
    }
    if (is_long_string_type(metadata.attributeType)) {
        const size_t length = value[0] | (value[1] << 8);
        return length == 0xFFFF ? 2 : 2 + length;
    }
    return value[0] == 0xFF ? 1 : 1 + value[0];
}

// Bytes are read little-endian and at most 8 are used. Example: 0x34,0x12 with size 2 gives
// 0x1234.
uint64_t read_unsigned(const uint8_t* value, size_t size) {
    uint64_t result = 0;
    for (size_t i = 0; i < size && i < 8; ++i) {
        result |= static_cast<uint64_t>(value[i]) << (8 * i);
    }
    return result;
}

// Null has a different encoding per type. Strings use an all-0xFF prefix and booleans 0xFF. Signed
// types use their minimum: int16s bytes 0x00,0x80 read as 0x8000, which equals 1<<15, so the value
// is null. Every other type needs all bytes to be 0xFF, e.g. uint8 0xFF.
bool is_null_value(const EmberAfAttributeMetadata& metadata, const uint8_t* value) {
    if (is_string_type(metadata.attributeType)) {
        return is_long_string_type(metadata.attributeType) ? (value[0] == 0xFF && value[1] == 0xFF)
                                                           : value[0] == 0xFF;
    }
    if (metadata.attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        return value[0] == 0xFF;
    }
    if (is_signed_type(metadata.attributeType)) {
        // The smallest value of the type is its null.
        const uint64_t raw = read_unsigned(value, metadata.size);
        return raw == (uint64_t{1} << (8 * metadata.size - 1));
    }
    for (size_t i = 0; i < metadata.size; ++i) {
        if (value[i] != 0xFF) {
            return false;
        }
    }
    // Reaching this line means every byte was 0xFF. A zero-size attribute has no bytes, so it is
    // never treated as null.
    return metadata.size > 0;
}

// The value is sign-extended from its own width. Example: 0xFE with size 1 gives raw 0xFE; bit 7
// is set, so ORing with ~0<<8 yields -2. For size 8 the 64-bit value already carries the sign.
int64_t read_signed(const uint8_t* value, size_t size) {
    uint64_t raw = read_unsigned(value, size);
    if (size < 8 && (raw & (uint64_t{1} << (8 * size - 1))) != 0) {
        raw |= ~uint64_t{0} << (8 * size);
    }
    return static_cast<int64_t>(raw);
}

// Whether a (non-null) value lies within the attribute's range.
bool in_range(const EmberAfAttributeMetadata& metadata, const uint8_t* value) {
    // Only non-string types of at most four bytes that have a min/max record are checked.
    // Everything else passes.
    if (!metadata.HasMinMax() || metadata.size > 4 || is_string_type(metadata.attributeType)) {
        return true;
    }
    const EmberAfAttributeMinMaxValue* range = metadata.defaultValue.ptrToMinMaxValue;
    if (range == nullptr) {
        return true;
    }
    if (is_signed_type(metadata.attributeType)) {
        const int64_t v = read_signed(value, metadata.size);
        uint8_t minBytes[4];
        uint8_t maxBytes[4];
        // Both bounds are copied out as four bytes and reread at the attribute's width. A bound is
        // then sign-extended like the value instead of being compared as an unsigned 32-bit
        // number.
        std::memcpy(minBytes, &range->minValue.defaultValue, 4);
        std::memcpy(maxBytes, &range->maxValue.defaultValue, 4);
        return v >= read_signed(minBytes, metadata.size) &&
               v <= read_signed(maxBytes, metadata.size);
    }
    const uint64_t v = read_unsigned(value, metadata.size);
    // Unsigned values compare directly against the stored bounds, with both ends inclusive.
    return v >= range->minValue.defaultValue && v <= range->maxValue.defaultValue;
}

// The destination is zero-filled first, so anything a default does not cover reads as zero. A
// string with no default pointer therefore starts as an empty string with prefix 0. When a min/max
// record exists, the default comes from that record.
void write_default(const EmberAfAttributeMetadata& metadata, uint8_t* destination) {
    std::memset(destination, 0, metadata.size);
    const EmberAfDefaultAttributeValue& value =
        metadata.HasMinMax() && metadata.defaultValue.ptrToMinMaxValue != nullptr
            ? metadata.defaultValue.ptrToMinMaxValue->defaultValue
            : metadata.defaultValue.defaultValue;
    // Non-string values of up to four bytes are stored inline in defaultValue and written
    // little-endian. Example: size 2 with default 0x0102 gives 0x02,0x01. Larger values and
    // strings are copied from ptrToDefaultValue, clipped to the slot size.
    if (metadata.size <= 4 && !is_string_type(metadata.attributeType)) {
        for (size_t i = 0; i < metadata.size; ++i) {
            destination[i] = static_cast<uint8_t>(value.defaultValue >> (8 * i));
        }
    } else if (value.ptrToDefaultValue != nullptr) {
        const size_t length = is_string_type(metadata.attributeType)
                                  ? value_length(metadata, value.ptrToDefaultValue)
                                  : metadata.size;
        std::memcpy(destination, value.ptrToDefaultValue,
                    length <= metadata.size ? length : metadata.size);
    }
}

// The key is formatted in hex. Example: endpoint 1, cluster 6, attribute 0 gives "g/a/1/6/0". The
// buffer holds the maximum key length plus a terminator.
struct StorageKey {
    StorageKey(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
        std::snprintf(text, sizeof(text), "g/a/%x/%lx/%lx", static_cast<unsigned>(endpoint),
                      static_cast<unsigned long>(cluster), static_cast<unsigned long>(attribute));
    }
    char text[chip::PersistentStorageDelegate::kKeyLengthMax + 1];
};

// This is a linear scan over all slots. It returns nullptr for external attributes and unknown
// paths, because neither has a slot.
AttributeSlot* find_slot(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    for (size_t i = 0; i < storage.slotCount; ++i) {
        AttributeSlot& slot = storage.slots[i];
        if (slot.endpoint == endpoint && slot.cluster->clusterId == cluster &&
            slot.metadata->attributeId == attribute) {
            return &slot;
        }
    }
    return nullptr;
}

// The cluster's function for `flag`, or null (functions are listed in flag order).
EmberAfGenericClusterFunction cluster_function(const EmberAfCluster& cluster, uint8_t flag) {
    // The functions array lists only the functions whose mask bits are set, ordered as in kOrder.
    // Example: with only INIT and SHUTDOWN set, INIT is at index 0. SHUTDOWN is at index 1,
    // because the absent ATTRIBUTE_CHANGED does not advance the index.
    if ((cluster.mask & flag) == 0 || cluster.functions == nullptr) {
        return nullptr;
    }
    static constexpr uint8_t kOrder[] = {
        CLUSTER_MASK_INIT_FUNCTION, CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION,
        CLUSTER_MASK_SHUTDOWN_FUNCTION, CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION};
    size_t index = 0;
    for (uint8_t candidate : kOrder) {
        if (candidate == flag) {
            return cluster.functions[index];
        }
        if ((cluster.mask & candidate) != 0) {
            ++index;
        }
    }
    return nullptr;
}

// The read is capped at 512 bytes. Any read error, including a key that was never stored, leaves
// the default written earlier in place.
void load_persisted(const AttributeSlot& slot) {
    chip::PersistentStorageDelegate& kvs = chip::Server::GetInstance().GetPersistentStorage();
    const StorageKey key(slot.endpoint, slot.cluster->clusterId, slot.metadata->attributeId);
    uint8_t buffer[512];
    uint16_t size = static_cast<uint16_t>(
        slot.metadata->size <= sizeof(buffer) ? slot.metadata->size : sizeof(buffer));
    // On input, size is the room available. On success it holds the stored length. Fixed-size
    // types must then match the attribute size exactly, and strings must match the length their
    // own prefix implies.
    if (kvs.SyncGetKeyValue(key.text, buffer, size) != CHIP_NO_ERROR) {
        return;  // never written: the default stays
    }
    // A stored value must be a well-formed value of this attribute.
    if (size == 0 || size > slot.metadata->size ||
        (!is_string_type(slot.metadata->attributeType) && size != slot.metadata->size) ||
        (is_string_type(slot.metadata->attributeType) &&
         value_length(*slot.metadata, buffer) != size)) {
        // A rejected entry is only logged. The key stays in storage and the default stays in RAM.
        ChipLogError(Zcl, "Stored value of attribute 0x%08lx of cluster 0x%08lx is malformed",
                     static_cast<unsigned long>(slot.metadata->attributeId),
                     static_cast<unsigned long>(slot.cluster->clusterId));
        return;
    }
    // Copying happens only after validation, so a malformed entry cannot overwrite the default.
    std::memcpy(storage.values + slot.offset, buffer, size);
}

// Only value_length bytes are stored, so a string persists as its prefix and content rather than
// the whole slot. A failed store is only logged, and the RAM value keeps its new content.
void persist(const AttributeSlot& slot) {
    chip::PersistentStorageDelegate& kvs = chip::Server::GetInstance().GetPersistentStorage();
    const StorageKey key(slot.endpoint, slot.cluster->clusterId, slot.metadata->attributeId);
    const uint8_t* value = storage.values + slot.offset;
    const CHIP_ERROR err = kvs.SyncSetKeyValue(
        key.text, value, static_cast<uint16_t>(value_length(*slot.metadata, value)));
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Failed to store attribute 0x%08lx of cluster 0x%08lx: %s",
                     static_cast<unsigned long>(slot.metadata->attributeId),
                     static_cast<unsigned long>(slot.cluster->clusterId), chip::ErrorStr(err));
    }
}

// This first pass uses the same filter as build_slots: server clusters and non-external
// attributes. That lets both arrays be sized before they are filled, so the two filters must stay
// identical.
void count_tables(size_t& slots, size_t& clusters) {
    slots = 0;
    clusters = 0;
    for (const EmberAfFixedEndpoint& endpoint : emberAfFixedEndpoints()) {
        for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; ++c) {
            const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
            if (!cluster.IsServer()) {
                continue;
            }
            ++clusters;
            for (uint16_t a = 0; a < cluster.attributeCount; ++a) {
                if (!cluster.attributes[a].IsExternal()) {
                    ++slots;
                }
            }
        }
    }
}

// Each block is allocated with at least one element, so a zero count still produces a separate
// allocation that emberAfShutdown can free.
void build_slots() {
    size_t slots = 0;
    size_t clusters = 0;
    count_tables(slots, clusters);
    storage.slots = static_cast<AttributeSlot*>(
        chip::Platform::MemoryCalloc(slots == 0 ? 1 : slots, sizeof(AttributeSlot)));
    storage.clusters = static_cast<ClusterInstance*>(
        chip::Platform::MemoryCalloc(clusters == 0 ? 1 : clusters, sizeof(ClusterInstance)));
    size_t offset = 0;
    for (const EmberAfFixedEndpoint& endpoint : emberAfFixedEndpoints()) {
        for (uint8_t c = 0; c < endpoint.endpointType->clusterCount; ++c) {
            const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
            if (!cluster.IsServer()) {
                continue;
            }
            storage.clusters[storage.clusterCount++] =
                ClusterInstance{endpoint.endpoint, &cluster, 0};
            for (uint16_t a = 0; a < cluster.attributeCount; ++a) {
                const EmberAfAttributeMetadata& metadata = cluster.attributes[a];
                if (metadata.IsExternal()) {
                    continue;
                }
                size_t slotOffset = offset;
                bool shared = false;
                // A singleton reuses the offset of any earlier slot with the same cluster and
                // attribute id, on whatever endpoint. Only the first occurrence grows the block.
                // Example: two endpoints with the same 4-byte singleton get one shared offset, and
                // the block grows by 4 once.
                if (metadata.IsSingleton()) {
                    for (size_t i = 0; i < storage.slotCount; ++i) {
                        const AttributeSlot& other = storage.slots[i];
                        if (other.cluster->clusterId == cluster.clusterId &&
                            other.metadata->attributeId == metadata.attributeId) {
                            slotOffset = other.offset;
                            shared = true;
                            break;
                        }
                    }
                }
                storage.slots[storage.slotCount++] =
                    AttributeSlot{endpoint.endpoint, &cluster, &metadata, slotOffset};
                if (!shared) {
                    offset += metadata.size;
                }
            }
        }
    }
    // The block size is the sum of sizes of the slots that do not share, which are exactly the
    // bytes handed out as offsets.
    storage.valuesSize = offset;
    storage.values =
        static_cast<uint8_t*>(chip::Platform::MemoryCalloc(offset == 0 ? 1 : offset, 1));
}

}  // namespace

namespace chip::internal {
// The previous boot's blocks went with its heap: forget them without freeing.
void ResetAttributeStorage() {
    // Unlike emberAfShutdown, this calls no shutdown functions and frees nothing.
    storage = Storage{};
}
}  // namespace chip::internal

// The order matters. Slots are built first, then every value gets its default, then persisted
// values overwrite the non-volatile ones, then data versions are seeded. Calling this again shuts
// the current storage down first.
void emberAfInit() {
    if (storage.initialised) {
        emberAfShutdown();
    }
    build_slots();
    for (size_t i = 0; i < storage.slotCount; ++i) {
        write_default(*storage.slots[i].metadata, storage.values + storage.slots[i].offset);
    }
    for (size_t i = 0; i < storage.slotCount; ++i) {
        if (storage.slots[i].metadata->IsNonVolatile()) {
            load_persisted(storage.slots[i]);
        }
    }
    for (size_t i = 0; i < storage.clusterCount; ++i) {
        uint8_t random[sizeof(chip::DataVersion)] = {};
        // Versions start from random bytes. If the random generator fails, the version falls back
        // to zero.
        if (chip::Crypto::DRBG_get_bytes(random, sizeof(random)) != CHIP_NO_ERROR) {
            std::memset(random, 0, sizeof(random));
        }
        std::memcpy(&storage.clusters[i].version, random, sizeof(random));
    }
    // initialised is set before the init callbacks run, so those callbacks can already read and
    // write stored attributes.
    storage.initialised = true;
    for (size_t i = 0; i < storage.clusterCount; ++i) {
        const ClusterInstance& instance = storage.clusters[i];
        emberAfClusterInitCallback(instance.endpoint, instance.cluster->clusterId);
        if (auto init = reinterpret_cast<EmberAfClusterInitFunction>(
                cluster_function(*instance.cluster, CLUSTER_MASK_INIT_FUNCTION))) {
            init(instance.endpoint);
        }
    }
}

// Shutdown functions run while the values are still allocated. The blocks are freed only
// afterwards, and storage is then reset to empty.
void emberAfShutdown() {
    if (!storage.initialised) {
        return;
    }
    for (size_t i = 0; i < storage.clusterCount; ++i) {
        const ClusterInstance& instance = storage.clusters[i];
        if (auto shutdown = reinterpret_cast<EmberAfClusterShutdownFunction>(
                cluster_function(*instance.cluster, CLUSTER_MASK_SHUTDOWN_FUNCTION))) {
            shutdown(instance.endpoint);
        }
    }
    chip::Platform::MemoryFree(storage.values);
    chip::Platform::MemoryFree(storage.slots);
    chip::Platform::MemoryFree(storage.clusters);
    storage = Storage{};
}

// This is a linear scan over the fixed endpoints and returns the first match.
const EmberAfFixedEndpoint* emberAfFindEndpoint(EndpointId endpoint) {
    for (const EmberAfFixedEndpoint& candidate : emberAfFixedEndpoints()) {
        if (candidate.endpoint == endpoint) {
            return &candidate;
        }
    }
    return nullptr;
}

// Only a server cluster matches. A client cluster with the same id on that endpoint is skipped.
const EmberAfCluster* emberAfFindServerCluster(EndpointId endpoint, ClusterId cluster) {
    const EmberAfFixedEndpoint* found = emberAfFindEndpoint(endpoint);
    if (found == nullptr) {
        return nullptr;
    }
    for (uint8_t c = 0; c < found->endpointType->clusterCount; ++c) {
        const EmberAfCluster& candidate = found->endpointType->cluster[c];
        if (candidate.clusterId == cluster && candidate.IsServer()) {
            return &candidate;
        }
    }
    return nullptr;
}

// Every attribute of the server cluster is searched here, external ones included, unlike
// find_slot.
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(EndpointId endpoint,
                                                               ClusterId cluster,
                                                               AttributeId attributeId) {
    const EmberAfCluster* found = emberAfFindServerCluster(endpoint, cluster);
    if (found == nullptr) {
        return nullptr;
    }
    for (uint16_t a = 0; a < found->attributeCount; ++a) {
        if (found->attributes[a].attributeId == attributeId) {
            return &found->attributes[a];
        }
    }
    return nullptr;
}

bool emberAfContainsServer(EndpointId endpoint, ClusterId cluster) {
    return emberAfFindServerCluster(endpoint, cluster) != nullptr;
}

// This is the number of fixed endpoints, narrowed to uint16_t.
uint16_t emberAfEndpointCount() {
    return static_cast<uint16_t>(emberAfFixedEndpoints().size());
}

namespace chip::internal {
namespace {
// Only one listener is held. Setting a new one replaces the previous one, and null turns
// notification off.
AttributeChangeListener change_listener = nullptr;
}  // namespace

void SetAttributeChangeListener(AttributeChangeListener listener) {
    change_listener = listener;
}

// The version is bumped before the listener runs, so the listener sees the new version. A path
// with no matching cluster instance still reaches the listener, just without a version change.
void MarkAttributeChanged(const app::ConcreteAttributePath& path) {
    if (DataVersion* version = emberAfDataVersionStorage(path)) {
        ++*version;
    }
    if (change_listener != nullptr) {
        change_listener(path);
    }
}
}  // namespace chip::internal

// This is a linear scan over the cluster instances. It returns nullptr for an unknown endpoint and
// cluster pair, or before emberAfInit.
chip::DataVersion* emberAfDataVersionStorage(const chip::app::ConcreteClusterPath& path) {
    for (size_t i = 0; i < storage.clusterCount; ++i) {
        if (storage.clusters[i].endpoint == path.mEndpointId &&
            storage.clusters[i].cluster->clusterId == path.mClusterId) {
            return &storage.clusters[i].version;
        }
    }
    return nullptr;
}

// A missing attribute reports UnsupportedCluster when the server cluster itself is absent, and
// UnsupportedAttribute otherwise.
Status emberAfReadAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attributeId,
                            uint8_t* dataPtr, uint16_t readLength) {
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(endpoint, cluster, attributeId);
    if (metadata == nullptr) {
        return emberAfFindServerCluster(endpoint, cluster) == nullptr
                   ? Status::UnsupportedCluster
                   : Status::UnsupportedAttribute;
    }
    if (dataPtr == nullptr) {
        return Status::Failure;
    }
    // External attributes go to the callback before the storage checks, so they can be read even
    // when storage is not initialised.
    if (metadata->IsExternal()) {
        return emberAfExternalAttributeReadCallback(endpoint, cluster, metadata, dataPtr,
                                                    readLength);
    }
    const AttributeSlot* slot = find_slot(endpoint, cluster, attributeId);
    if (slot == nullptr || !storage.initialised) {
        return Status::Failure;
    }
    const uint8_t* value = storage.values + slot->offset;
    // Strings copy only their prefix and content, so readLength must cover that rather than the
    // full slot. Example: a short string "abc" needs 4 bytes.
    const size_t length =
        is_string_type(metadata->attributeType) ? value_length(*metadata, value) : metadata->size;
    if (readLength < length) {
        return Status::ResourceExhausted;
    }
    std::memcpy(dataPtr, value, length);
    return Status::Success;
}

// Checks run in this order: type, null, range, then length. Next come the cluster's pre-change
// function and the global pre-change callback; a non-Success result from either aborts the write
// before anything is stored. Only then is the value written, reported, and passed to the
// post-change callbacks.
Status emberAfWriteAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attributeId,
                             uint8_t* dataPtr, EmberAfAttributeType dataType) {
    const EmberAfAttributeMetadata* metadata =
        emberAfLocateAttributeMetadata(endpoint, cluster, attributeId);
    if (metadata == nullptr) {
        return emberAfFindServerCluster(endpoint, cluster) == nullptr
                   ? Status::UnsupportedCluster
                   : Status::UnsupportedAttribute;
    }
    // The caller's type must equal the attribute's type exactly. No conversion is attempted.
    if (dataPtr == nullptr || dataType != metadata->attributeType) {
        return Status::InvalidDataType;
    }
    const chip::app::ConcreteAttributePath path(endpoint, cluster, attributeId);
    const bool isNull = is_null_value(*metadata, dataPtr);
    if (isNull && !metadata->IsNullable()) {
        return Status::ConstraintError;
    }
    if (!isNull && !in_range(*metadata, dataPtr)) {
        return Status::ConstraintError;
    }
    // For strings the prefix can claim more than the slot holds. Example: a char string of size 5
    // with prefix 10 needs 11 bytes, which exceeds 5, so the result is ConstraintError.
    const size_t length = value_length(*metadata, dataPtr);
    if (length > metadata->size) {
        return Status::ConstraintError;
    }
    // This lookup cannot return null here, because the metadata above was found inside this same
    // server cluster.
    const EmberAfCluster* clusterTable = emberAfFindServerCluster(endpoint, cluster);
    if (auto pre = reinterpret_cast<EmberAfClusterPreAttributeChangedCallback>(
            cluster_function(*clusterTable, CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION))) {
        const Status status = pre(path, dataType, static_cast<uint16_t>(length), dataPtr);
        if (status != Status::Success) {
            return status;
        }
    }
    const Status preStatus =
        MatterPreAttributeChangeCallback(path, dataType, static_cast<uint16_t>(length), dataPtr);
    if (preStatus != Status::Success) {
        return preStatus;
    }
    if (metadata->IsExternal()) {
        const Status status =
            emberAfExternalAttributeWriteCallback(endpoint, cluster, metadata, dataPtr);
        if (status != Status::Success) {
            return status;
        }
    } else {
        AttributeSlot* slot = find_slot(endpoint, cluster, attributeId);
        if (slot == nullptr || !storage.initialised) {
            return Status::Failure;
        }
        uint8_t* current = storage.values + slot->offset;
        // An identical value returns Success with no version bump and no callbacks. External
        // writes have no such check and always report.
        if (value_length(*metadata, current) == length &&
            std::memcmp(current, dataPtr, length) == 0) {
            return Status::Success;  // unchanged: nothing to store or report
        }
        // Only length bytes are copied. Leftover bytes from a longer previous string stay in the
        // slot but are ignored, since value_length follows the new prefix.
        std::memcpy(current, dataPtr, length);
        if (metadata->IsNonVolatile()) {
            persist(*slot);
        }
    }
    // Reporting happens only after the value is stored and persisted, so subscribers reading on
    // notification see the new value.
    chip::internal::MarkAttributeChanged(path);
    if (auto changed = reinterpret_cast<EmberAfClusterAttributeChangedCallback>(
            cluster_function(*clusterTable, CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION))) {
        changed(path);
    }
    MatterPostAttributeChangeCallback(path, dataType, static_cast<uint16_t>(length), dataPtr);
    return Status::Success;
}
