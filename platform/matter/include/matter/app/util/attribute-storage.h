// The attribute storage of the data model: the fixed endpoint, cluster and attribute tables that
// the application's generated code provides, the values of the attributes kept in RAM (the
// non-volatile ones also in the key-value store), and the entry points that read and write them.
//
// The generated data model defines `emberAfFixedEndpoints()`, `emberAfClusterInitCallback`,
// `chip::app::DispatchSingleClusterCommand` and the application callbacks declared at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/app/InteractionModelStatus.h"
#include "matter/core/DataModelTypes.h"
#include "matter/core/TLV.h"
#include "matter/support/Span.h"

namespace chip::app {
class CommandHandler;
}

using EmberAfAttributeType = uint8_t;
using EmberAfAttributeMask = uint8_t;
using EmberAfClusterMask = uint8_t;

// Attribute value types of the tables. Strings are kept with a length prefix: one byte for the
// short strings, two (little-endian) for the long ones; the table size includes the prefix.
enum : EmberAfAttributeType {
    ZCL_NO_DATA_ATTRIBUTE_TYPE = 0x00,
    ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10,
    ZCL_BITMAP8_ATTRIBUTE_TYPE = 0x18,
    ZCL_BITMAP16_ATTRIBUTE_TYPE = 0x19,
    ZCL_BITMAP32_ATTRIBUTE_TYPE = 0x1B,
    ZCL_INT8U_ATTRIBUTE_TYPE = 0x20,
    ZCL_INT16U_ATTRIBUTE_TYPE = 0x21,
    ZCL_INT32U_ATTRIBUTE_TYPE = 0x23,
    ZCL_INT64U_ATTRIBUTE_TYPE = 0x27,
    ZCL_INT8S_ATTRIBUTE_TYPE = 0x28,
    ZCL_INT16S_ATTRIBUTE_TYPE = 0x29,
    ZCL_INT32S_ATTRIBUTE_TYPE = 0x2B,
    ZCL_INT64S_ATTRIBUTE_TYPE = 0x2F,
    ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30,
    ZCL_ENUM16_ATTRIBUTE_TYPE = 0x31,
    ZCL_OCTET_STRING_ATTRIBUTE_TYPE = 0x41,
    ZCL_CHAR_STRING_ATTRIBUTE_TYPE = 0x42,
    ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE = 0x43,
    ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE = 0x44,
    ZCL_ARRAY_ATTRIBUTE_TYPE = 0x48,
    ZCL_STRUCT_ATTRIBUTE_TYPE = 0x4C,
    ZCL_VENDOR_ID_ATTRIBUTE_TYPE = 0xD5,
    ZCL_FABRIC_IDX_ATTRIBUTE_TYPE = 0xD6,
};

// Attribute flags: W writable, N non-volatile, R range-checked, X external, S singleton,
// U nullable (null is the all-ones value of the type).
#define ATTRIBUTE_MASK_WRITABLE 0x01
#define ATTRIBUTE_MASK_NONVOLATILE 0x02
#define ATTRIBUTE_MASK_MIN_MAX 0x04
#define ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE 0x08
#define ATTRIBUTE_MASK_EXTERNAL_STORAGE 0x10
#define ATTRIBUTE_MASK_SINGLETON 0x20
#define ATTRIBUTE_MASK_NULLABLE 0x40

// Cluster flags; the functions array lists the functions whose flag is set, in this order:
// init, attribute changed, shutdown, pre-attribute changed.
#define CLUSTER_MASK_INIT_FUNCTION 0x01
#define CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION 0x02
#define CLUSTER_MASK_SHUTDOWN_FUNCTION 0x10
#define CLUSTER_MASK_PRE_ATTRIBUTE_CHANGED_FUNCTION 0x20
#define CLUSTER_MASK_SERVER 0x40
#define CLUSTER_MASK_CLIENT 0x80

// A default: the value itself for attributes of up to 4 bytes, else a pointer to its bytes (in
// storage form).
union EmberAfDefaultAttributeValue {
    constexpr EmberAfDefaultAttributeValue(uint32_t value) : defaultValue(value) {}
    constexpr EmberAfDefaultAttributeValue(const uint8_t* pointer) : ptrToDefaultValue(pointer) {}
    const uint8_t* ptrToDefaultValue;
    uint32_t defaultValue;
};

struct EmberAfAttributeMinMaxValue {
    EmberAfDefaultAttributeValue defaultValue;
    EmberAfDefaultAttributeValue minValue;
    EmberAfDefaultAttributeValue maxValue;
};

// With ATTRIBUTE_MASK_MIN_MAX the default is given through the range.
union EmberAfDefaultOrMinMaxAttributeValue {
    constexpr EmberAfDefaultOrMinMaxAttributeValue(uint32_t value) : defaultValue(value) {}
    constexpr EmberAfDefaultOrMinMaxAttributeValue(const uint8_t* pointer)
        : defaultValue(pointer) {}
    constexpr EmberAfDefaultOrMinMaxAttributeValue(const EmberAfAttributeMinMaxValue* range)
        : ptrToMinMaxValue(range) {}
    EmberAfDefaultAttributeValue defaultValue;
    const EmberAfAttributeMinMaxValue* ptrToMinMaxValue;
};

struct EmberAfAttributeMetadata {
    EmberAfDefaultOrMinMaxAttributeValue defaultValue;
    chip::AttributeId attributeId;
    uint16_t size;  // bytes in storage form
    EmberAfAttributeType attributeType;
    EmberAfAttributeMask mask;

    bool IsWritable() const { return (mask & ATTRIBUTE_MASK_WRITABLE) != 0; }
    bool IsNonVolatile() const { return (mask & ATTRIBUTE_MASK_NONVOLATILE) != 0; }
    bool IsExternal() const { return (mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE) != 0; }
    bool IsSingleton() const { return (mask & ATTRIBUTE_MASK_SINGLETON) != 0; }
    bool IsNullable() const { return (mask & ATTRIBUTE_MASK_NULLABLE) != 0; }
    bool HasMinMax() const { return (mask & ATTRIBUTE_MASK_MIN_MAX) != 0; }
};

using EmberAfGenericClusterFunction = void (*)();
using EmberAfClusterInitFunction = void (*)(chip::EndpointId endpoint);
using EmberAfClusterShutdownFunction = void (*)(chip::EndpointId endpoint);
using EmberAfClusterAttributeChangedCallback =
    void (*)(const chip::app::ConcreteAttributePath& path);
using EmberAfClusterPreAttributeChangedCallback = chip::Protocols::InteractionModel::Status (*)(
    const chip::app::ConcreteAttributePath& path, EmberAfAttributeType type, uint16_t size,
    uint8_t* value);

inline constexpr chip::CommandId kInvalidCommandId = 0xFFFFFFFF;

struct EmberAfCluster {
    chip::ClusterId clusterId;
    const EmberAfAttributeMetadata* attributes;
    uint16_t attributeCount;
    uint16_t clusterSize;  // RAM bytes of the cluster's non-external attributes
    EmberAfClusterMask mask;
    const EmberAfGenericClusterFunction* functions;
    const chip::CommandId* acceptedCommandList;   // ends with kInvalidCommandId; may be null
    const chip::CommandId* generatedCommandList;  // ends with kInvalidCommandId; may be null
    const chip::EventId* eventList;
    uint16_t eventCount;

    bool IsServer() const { return (mask & CLUSTER_MASK_SERVER) != 0; }
    bool IsClient() const { return (mask & CLUSTER_MASK_CLIENT) != 0; }
};

struct EmberAfEndpointType {
    const EmberAfCluster* cluster;
    uint8_t clusterCount;
    uint16_t endpointSize;  // RAM bytes of the endpoint's attributes
};

struct EmberAfDeviceType {
    chip::DeviceTypeId deviceId;
    uint8_t deviceVersion;
};

struct EmberAfFixedEndpoint {
    chip::EndpointId endpoint;
    const EmberAfEndpointType* endpointType;
    chip::Span<const EmberAfDeviceType> deviceTypes;
    chip::EndpointId parentEndpointId;  // kInvalidEndpointId: none
    bool enabled;
};

// ---- Provided by the application's generated data model ----

chip::Span<const EmberAfFixedEndpoint> emberAfFixedEndpoints();
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId);

namespace chip::app {
// Dispatches a command to its cluster's server. `reader` is on the command's fields structure.
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                                  CommandHandler* handler);
}  // namespace chip::app

chip::Protocols::InteractionModel::Status MatterPreAttributeChangeCallback(
    const chip::app::ConcreteAttributePath& path, uint8_t type, uint16_t size, uint8_t* value);
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t type,
                                       uint16_t size, uint8_t* value);
bool emberAfAttributeReadAccessCallback(chip::EndpointId endpoint, chip::ClusterId clusterId,
                                        chip::AttributeId attributeId);
bool emberAfAttributeWriteAccessCallback(chip::EndpointId endpoint, chip::ClusterId clusterId,
                                         chip::AttributeId attributeId);
chip::Protocols::InteractionModel::Status emberAfExternalAttributeReadCallback(
    chip::EndpointId endpoint, chip::ClusterId clusterId,
    const EmberAfAttributeMetadata* attributeMetadata, uint8_t* buffer, uint16_t maxReadLength);
chip::Protocols::InteractionModel::Status emberAfExternalAttributeWriteCallback(
    chip::EndpointId endpoint, chip::ClusterId clusterId,
    const EmberAfAttributeMetadata* attributeMetadata, uint8_t* buffer);

// ---- Provided by the stack ----

// Loads defaults and stored values, draws the data versions and runs the clusters' init
// callbacks (the server does it at start).
void emberAfInit();
void emberAfShutdown();

// Reads an attribute in storage form into `dataPtr`.
chip::Protocols::InteractionModel::Status emberAfReadAttribute(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attributeId,
                                                               uint8_t* dataPtr,
                                                               uint16_t readLength);
// Writes an attribute from storage form: range and null checks, the pre-change callbacks, the
// store (and the key-value store for non-volatile ones), the cluster's attribute-changed
// function and MatterPostAttributeChangeCallback. Only changed values are stored and reported.
chip::Protocols::InteractionModel::Status emberAfWriteAttribute(chip::EndpointId endpoint,
                                                                chip::ClusterId cluster,
                                                                chip::AttributeId attributeId,
                                                                uint8_t* dataPtr,
                                                                EmberAfAttributeType dataType);

const EmberAfFixedEndpoint* emberAfFindEndpoint(chip::EndpointId endpoint);
const EmberAfCluster* emberAfFindServerCluster(chip::EndpointId endpoint, chip::ClusterId cluster);
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(chip::EndpointId endpoint,
                                                               chip::ClusterId cluster,
                                                               chip::AttributeId attributeId);
bool emberAfContainsServer(chip::EndpointId endpoint, chip::ClusterId cluster);
uint16_t emberAfEndpointCount();
chip::DataVersion* emberAfDataVersionStorage(const chip::app::ConcreteClusterPath& path);

// Clusters of the stack named in the tables.
void emberAfIdentifyClusterServerInitCallback(chip::EndpointId endpoint);
void MatterIdentifyClusterServerAttributeChangedCallback(
    const chip::app::ConcreteAttributePath& path);
void emberAfGroupsClusterServerInitCallback(chip::EndpointId endpoint);
void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint);
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint);
