// The identifier types of the Matter data model and the node's fabric identity.
#pragma once

#include <cstdint>

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using DeviceTypeId = uint32_t;
using DataVersion = uint32_t;
using FabricIndex = uint8_t;
using FabricId = uint64_t;
using NodeId = uint64_t;
using GroupId = uint16_t;
using KeysetId = uint16_t;
using CompressedFabricId = uint64_t;

enum VendorId : uint16_t {
    Common = 0x0000,
    TestVendor1 = 0xFFF1,
    NotSpecified = 0x0000,
};

inline constexpr EndpointId kInvalidEndpointId = 0xFFFF;
inline constexpr EndpointId kRootEndpointId = 0;
inline constexpr ClusterId kInvalidClusterId = 0xFFFFFFFF;
inline constexpr AttributeId kInvalidAttributeId = 0xFFFFFFFF;
inline constexpr FabricIndex kUndefinedFabricIndex = 0;
inline constexpr FabricIndex kMinValidFabricIndex = 1;
inline constexpr FabricIndex kMaxValidFabricIndex = 0xFE;
inline constexpr NodeId kUndefinedNodeId = 0;

// Global attributes every cluster has.
namespace app::Clusters::Globals::Attributes {
inline constexpr AttributeId kGeneratedCommandList = 0xFFF8;
inline constexpr AttributeId kAcceptedCommandList = 0xFFF9;
inline constexpr AttributeId kEventList = 0xFFFA;
inline constexpr AttributeId kAttributeList = 0xFFFB;
inline constexpr AttributeId kFeatureMap = 0xFFFC;
inline constexpr AttributeId kClusterRevision = 0xFFFD;
}  // namespace app::Clusters::Globals::Attributes

// Ids are 32 bits: a 16-bit vendor prefix and a 16-bit id.
inline constexpr uint16_t ExtractVendorFromMEI(uint32_t id) {
    return static_cast<uint16_t>(id >> 16);
}
inline constexpr uint16_t ExtractIdFromMEI(uint32_t id) {
    return static_cast<uint16_t>(id & 0xFFFF);
}

}  // namespace chip
