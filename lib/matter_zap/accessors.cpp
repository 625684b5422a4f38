/*
 * Typed getters and setters for a few attributes of the Identify, Groups, OnOff and General
 * Commissioning clusters, each going through the Ember attribute store. The read and write helpers
 * move a value's raw bytes through a local buffer exactly the size of the value's type. Boolean
 * attributes are stored as one byte, and the nullable StartUpOnOff enum keeps null as the storage
 * value 0xFF in both directions. Each accessor returns the store's status unchanged.
 */
#include "matter_zap/accessors.h"

#include <cstring>

#include "matter/app/util/attribute-storage.h"

namespace chip::app::Clusters {
namespace {

// The store fills a zeroed local buffer, with sizeof(T) as the most it may read. The bytes are
// copied to *value only on success, so a failed read leaves the caller's value as it was.
template <typename T>
Status read(EndpointId endpoint, ClusterId cluster, AttributeId attribute, T* value) {
    uint8_t bytes[sizeof(T)] = {};
    const Status status = emberAfReadAttribute(endpoint, cluster, attribute, bytes, sizeof(T));
    if (status == Status::Success) {
        std::memcpy(value, bytes, sizeof(T));
    }
    return status;
}

template <typename T>
Status write(EndpointId endpoint, ClusterId cluster, AttributeId attribute, T value,
             EmberAfAttributeType type) {
    uint8_t bytes[sizeof(T)] = {};
    // The value's bytes are copied in native byte order and passed on with the attribute type the
    // caller declares, such as ZCL_INT16U_ATTRIBUTE_TYPE for a uint16_t.
    std::memcpy(bytes, &value, sizeof(T));
    return emberAfWriteAttribute(endpoint, cluster, attribute, bytes, type);
}

// This is the global FeatureMap attribute id. It is shared by every cluster, so the Groups and
// OnOff FeatureMap accessors use it instead of a cluster-specific id.
constexpr AttributeId kFeatureMap = 0xFFFC;
// The storage form of null for a nullable enum8.
constexpr uint8_t kNullEnum8 = 0xFF;

}  // namespace

namespace Identify::Attributes {
Status IdentifyTime::Get(EndpointId endpoint, uint16_t* value) {
    return read(endpoint, Identify::Id, IdentifyTime::Id, value);
}
Status IdentifyTime::Set(EndpointId endpoint, uint16_t value) {
    return write(endpoint, Identify::Id, IdentifyTime::Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
Status IdentifyType::Set(EndpointId endpoint, uint8_t value) {
    return write(endpoint, Identify::Id, IdentifyType::Id, value, ZCL_ENUM8_ATTRIBUTE_TYPE);
}
}  // namespace Identify::Attributes

namespace Groups::Attributes {
Status NameSupport::Set(EndpointId endpoint, uint8_t value) {
    return write(endpoint, Groups::Id, NameSupport::Id, value, ZCL_BITMAP8_ATTRIBUTE_TYPE);
}
Status FeatureMap::Set(EndpointId endpoint, uint32_t value) {
    return write(endpoint, Groups::Id, kFeatureMap, value, ZCL_BITMAP32_ATTRIBUTE_TYPE);
}
}  // namespace Groups::Attributes

namespace OnOff::Attributes {
Status OnOff::Get(EndpointId endpoint, bool* value) {
    // The attribute is read as one byte, and any non-zero byte counts as true. If the read fails,
    // byte stays 0, so *value becomes false while the error status is still returned.
    uint8_t byte = 0;
    const Status status = read(endpoint, Clusters::OnOff::Id, OnOff::Id, &byte);
    *value = byte != 0;
    return status;
}
Status OnOff::Set(EndpointId endpoint, bool value) {
    return write(endpoint, Clusters::OnOff::Id, OnOff::Id, static_cast<uint8_t>(value),
                 ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}
Status GlobalSceneControl::Get(EndpointId endpoint, bool* value) {
    // This uses the same one-byte boolean mapping as OnOff::Get, including setting false when the
    // read fails.
    uint8_t byte = 0;
    const Status status = read(endpoint, Clusters::OnOff::Id, GlobalSceneControl::Id, &byte);
    *value = byte != 0;
    return status;
}
Status GlobalSceneControl::Set(EndpointId endpoint, bool value) {
    return write(endpoint, Clusters::OnOff::Id, GlobalSceneControl::Id, static_cast<uint8_t>(value),
                 ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}
Status OnTime::Get(EndpointId endpoint, uint16_t* value) {
    return read(endpoint, Clusters::OnOff::Id, OnTime::Id, value);
}
Status OnTime::Set(EndpointId endpoint, uint16_t value) {
    return write(endpoint, Clusters::OnOff::Id, OnTime::Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
Status OffWaitTime::Get(EndpointId endpoint, uint16_t* value) {
    return read(endpoint, Clusters::OnOff::Id, OffWaitTime::Id, value);
}
Status OffWaitTime::Set(EndpointId endpoint, uint16_t value) {
    return write(endpoint, Clusters::OnOff::Id, OffWaitTime::Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
Status StartUpOnOff::Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value) {
    uint8_t byte = 0;
    const Status status = read(endpoint, Clusters::OnOff::Id, StartUpOnOff::Id, &byte);
    if (status == Status::Success) {
        // The stored byte 0xFF becomes null. Any other byte becomes a non-null enum, so a stored
        // 0x01 yields the value 1. On a failed read, value is left unchanged.
        if (byte == kNullEnum8) {
            value.SetNull();
        } else {
            value.SetNonNull(static_cast<StartUpOnOffEnum>(byte));
        }
    }
    return status;
}
Status StartUpOnOff::Set(EndpointId endpoint, StartUpOnOffEnum value) {
    return write(endpoint, Clusters::OnOff::Id, StartUpOnOff::Id, static_cast<uint8_t>(value),
                 ZCL_ENUM8_ATTRIBUTE_TYPE);
}
Status StartUpOnOff::SetNull(EndpointId endpoint) {
    // This writes 0xFF as an enum8, which is the form StartUpOnOff::Get reads back as null.
    return write(endpoint, Clusters::OnOff::Id, StartUpOnOff::Id, kNullEnum8,
                 ZCL_ENUM8_ATTRIBUTE_TYPE);
}
Status FeatureMap::Get(EndpointId endpoint, uint32_t* value) {
    return read(endpoint, Clusters::OnOff::Id, kFeatureMap, value);
}
}  // namespace OnOff::Attributes

namespace GeneralCommissioning::Attributes {
Status Breadcrumb::Set(EndpointId endpoint, uint64_t value) {
    // The breadcrumb is stored as the 8 bytes of an int64u.
    return write(endpoint, GeneralCommissioning::Id, Breadcrumb::Id, value,
                 ZCL_INT64U_ATTRIBUTE_TYPE);
}
}  // namespace GeneralCommissioning::Attributes

}  // namespace chip::app::Clusters
