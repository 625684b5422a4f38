/*
 * Builds the network processor's GATT attribute table from the service configs and keeps a map
 * from attribute handles to the service and characteristic index they belong to. For each service,
 * add_service_entry asks the SDK for a service handle range, then gives every characteristic a
 * declaration, a value attribute and, when it notifies or indicates, a CCCD, recording the value
 * and CCCD handles in the map. Lookups copy an entry out under the registry's mutex. reset_cccds
 * takes a snapshot of the map and then clears each characteristic's CCCD under that service's own
 * lock. The registry must be allocated before any of the other calls.
 */
#include "ble_service_registry.h"

#include <cstring>
#include <functional>
#include <map>

#include "ble_characteristic.h"
#include "ble_service_base.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/mutex.h"

namespace {

constexpr const char* kTag = "BleRegistry";
// Given to value attributes and CCCDs. Declarations keep the zero default.
constexpr uint8_t kAttributeConfig =
    RSI_BLE_ATT_CONFIG_BITMAP_READ_BY_HOST | RSI_BLE_ATT_CONFIG_BITMAP_WRITE_TO_HOST;

// Reads two bytes most significant first: {0x2A, 0x19} gives 0x2A19.
uint16_t be16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uuid_t uuid16(uint16_t value) {
    uuid_t uuid{};
    uuid.size = 2;
    uuid.val.val16 = value;
    return uuid;
}

// The UUID as the characteristic declaration carries it: in ATT's byte order, least significant
// byte first, whatever its size. The tables hold UUIDs in text order, most significant first, so a
// central that takes the UUID from the declaration sees the same UUID as the value attribute's.
size_t put_declared_uuid(uint8_t* out, const BleCharacteristicConfig* config) {
    // Any size other than 2 is treated as 16.
    const size_t size = config->uuid_size == 2 ? 2 : 16;
    for (size_t i = 0; i < size; ++i) {
        // Reverses the bytes. For a 16-bit UUID, {0x2A, 0x19} is written as {0x19, 0x2A}.
        out[i] = config->uuid[size - 1 - i];
    }
    return size;
}

// A failure is only logged. The caller goes on and still counts the handle as used.
void add_attribute(const rsi_ble_req_add_att_t* attribute) {
    int32_t status = rsi_ble_add_attribute(attribute);
    if (status != RSI_SUCCESS) {
        // Casting through uint32_t prints a negative status as its 32-bit pattern.
        TEKO_LOG_W(kTag, "Status: %04lX",
                   static_cast<unsigned long>(static_cast<uint32_t>(status)));
    }
}

}  // namespace

using BleRegistryMap =
    std::map<uint16_t, BleServiceRegistryEntry, std::less<uint16_t>,
             teko::HeapAllocator<std::pair<const uint16_t, BleServiceRegistryEntry>>>;

// Services register from the BLE service thread while the worker looks handles up.
struct BleServiceRegistry {
    TekoMutex* lock;
    // Keyed by attribute handle. Nodes come from the teko heap allocator.
    BleRegistryMap entries;
};

namespace {

void add_entry(BleServiceRegistry* registry, uint16_t handle, BleServiceRegistryEntry entry) {
    teko_mutex_acquire(registry->lock, TekoWaitForever);
    // operator[] overwrites any entry already stored under the same handle.
    registry->entries[handle] = entry;
    teko_mutex_release(registry->lock);
}

}  // namespace

// A 16-bit UUID is read big-endian into val16. For a 16-byte UUID, data1 comes from bytes 0 to 3,
// data2 from bytes 4 and 5, and data3 from bytes 6 and 7, each most significant first. data4 takes
// bytes 9, 8, 11, 10, 15, 14, 13, 12 in that order.
uuid_t ble_service_registry_convert_uuid(const uint8_t* uuid, uint8_t size) {
    if (size == 2) {
        return uuid16(be16(uuid));
    }
    uuid_t converted{};
    converted.size = 16;
    converted.val.val128.data1 = static_cast<uint32_t>(uuid[0]) << 24 |
                                 static_cast<uint32_t>(uuid[1]) << 16 |
                                 static_cast<uint32_t>(uuid[2]) << 8 | uuid[3];
    converted.val.val128.data2 = be16(uuid + 4);
    converted.val.val128.data3 = be16(uuid + 6);
    const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for (size_t i = 0; i < 8; ++i) {
        converted.val.val128.data4[i] = uuid[order[i]];
    }
    return converted;
}

BleServiceRegistry* ble_service_registry_alloc() {
    auto* registry = teko::heap_new<BleServiceRegistry>();
    registry->lock = teko_mutex_alloc(TekoMutexTypeNormal);
    return registry;
}

bool ble_service_registry_add_service_entry(BleServiceRegistry* registry,
                                            BleServiceObject* service) {
    const BleServiceConfig* config = service->config;
    // On success the response supplies the service handler and the first handle of the range. Each
    // following attribute takes the next handle.
    rsi_ble_resp_add_serv_t response{};
    int32_t status = rsi_ble_add_service(
        ble_service_registry_convert_uuid(config->uuid, config->uuid_size), &response);
    if (status != RSI_SUCCESS) {
        TEKO_LOG_W(kTag, "Status: %04lX",
                   static_cast<unsigned long>(static_cast<uint32_t>(status)));
        return false;
    }
    service->service_handler = response.serv_handler;
    service->handle = response.start_handle;

    // Holds the last handle used. With start 10, a read-only characteristic takes 11 and 12, and a
    // notifying one after it takes 13, 14 and 15.
    uint16_t handle = response.start_handle;
    for (size_t index = 0; index < config->char_count; ++index) {
        BleCharacteristicObject* characteristic = service->chars[index];
        const BleCharacteristicConfig* char_config = characteristic->config;
        const uint16_t value_handle = static_cast<uint16_t>(handle + 2);

        rsi_ble_req_add_att_t declaration{};
        declaration.serv_handler = response.serv_handler;
        declaration.handle = static_cast<uint16_t>(handle + 1);
        declaration.att_uuid = uuid16(RSI_BLE_CHAR_SERV_UUID);
        // The declaration is read-only. Its data is the properties byte, the value handle least
        // significant byte first (0x0112 gives 0x12, 0x01), and the reversed UUID, so data_len is
        // 5 or 19.
        declaration.property = RSI_BLE_ATT_PROPERTY_READ;
        declaration.data[0] = char_config->properties;
        declaration.data[1] = static_cast<uint8_t>(value_handle);
        declaration.data[2] = static_cast<uint8_t>(value_handle >> 8);
        declaration.data_len =
            static_cast<uint16_t>(3 + put_declared_uuid(declaration.data + 3, char_config));
        add_attribute(&declaration);

        rsi_ble_req_add_att_t value{};
        value.serv_handler = response.serv_handler;
        value.handle = value_handle;
        value.att_uuid =
            ble_service_registry_convert_uuid(char_config->uuid, char_config->uuid_size);
        value.property = char_config->properties;
        // Only the initial value sent to the NWP is capped at RSI_BLE_MAX_ATT_VALUE_LEN. The
        // characteristic's own buffer is left unchanged.
        size_t size = characteristic->data_size;
        if (size > RSI_BLE_MAX_ATT_VALUE_LEN) {
            size = RSI_BLE_MAX_ATT_VALUE_LEN;
        }
        // Empty or null data adds a zero-length value.
        if (size > 0 && characteristic->data != nullptr) {
            std::memcpy(value.data, characteristic->data, size);
        }
        value.data_len = static_cast<uint16_t>(size);
        value.config_bitmap = kAttributeConfig;
        add_attribute(&value);
        ble_characteristic_set_handle(characteristic, value_handle);
        // The value handle and the CCCD handle map to the same service and index, so a peer access
        // to either one finds the characteristic.
        add_entry(registry, value_handle, {service, static_cast<uint16_t>(index)});
        handle = value_handle;

        if ((char_config->properties & (kBleGattPropertyNotify | kBleGattPropertyIndicate)) != 0) {
            const uint16_t cccd_handle = static_cast<uint16_t>(value_handle + 1);
            rsi_ble_req_add_att_t cccd{};
            cccd.serv_handler = response.serv_handler;
            cccd.handle = cccd_handle;
            cccd.att_uuid = uuid16(RSI_BLE_CLIENT_CHAR_UUID);
            cccd.property = RSI_BLE_ATT_PROPERTY_READ | RSI_BLE_ATT_PROPERTY_WRITE;
            // The CCCD starts as two zero bytes from the value-initialized request.
            cccd.data_len = 2;
            cccd.config_bitmap = kAttributeConfig;
            add_attribute(&cccd);
            ble_characteristic_set_cccd_handle(characteristic, cccd_handle);
            add_entry(registry, cccd_handle, {service, static_cast<uint16_t>(index)});
            handle = cccd_handle;
        }
    }
    // Returns false only when the service itself could not be added. Failed attributes are only
    // logged.
    return true;
}

bool ble_service_registry_get_service_entry(BleServiceRegistry* registry, uint16_t handle,
                                            BleServiceRegistryEntry* entry) {
    // entry is written only when the handle is found.
    teko_mutex_acquire(registry->lock, TekoWaitForever);
    auto found = registry->entries.find(handle);
    const bool known = found != registry->entries.end();
    if (known) {
        *entry = found->second;
    }
    teko_mutex_release(registry->lock);
    return known;
}

void ble_service_registry_reset_cccds(BleServiceRegistry* registry) {
    // A copy, so that no service lock is taken under the registry's.
    teko_mutex_acquire(registry->lock, TekoWaitForever);
    // Handles registered after this copy are not reset. A characteristic with a CCCD appears under
    // both of its handles, so it is cleared once for each.
    const BleRegistryMap entries = registry->entries;
    teko_mutex_release(registry->lock);
    for (const auto& [handle, entry] : entries) {
        // A service whose lock cannot be taken is skipped, and its CCCD keeps its value.
        if (!ble_service_lock(entry.service)) {
            continue;
        }
        ble_characteristic_set_cccd_value(entry.service->chars[entry.char_index], 0);
        ble_service_unlock(entry.service);
    }
}
