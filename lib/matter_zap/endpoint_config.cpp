// The device's data model as the attribute storage reads it: endpoint 0 (root node) and endpoint 1
// (on/off light), their server clusters, attributes with defaults, commands and events.
#include "matter/app/util/attribute-storage.h"

namespace {

using chip::CommandId;
using chip::EventId;

// Terminator of every accepted and generated command list below; readers walk a list until they
// meet it. Event lists have no terminator and carry an explicit count instead.
constexpr CommandId kEnd = kInvalidCommandId;

// One-letter aliases of the attribute mask bits, so each table entry stays on one line; they are
// combined with | into the mask argument.
constexpr uint8_t W = ATTRIBUTE_MASK_WRITABLE;
constexpr uint8_t N = ATTRIBUTE_MASK_NONVOLATILE;
constexpr uint8_t R = ATTRIBUTE_MASK_MIN_MAX;
constexpr uint8_t X = ATTRIBUTE_MASK_EXTERNAL_STORAGE;
constexpr uint8_t S = ATTRIBUTE_MASK_SINGLETON;
constexpr uint8_t U = ATTRIBUTE_MASK_NULLABLE;

// Global attribute ids. Every attribute table below ends with these two, either stored in storage
// RAM or left to external storage.
constexpr chip::AttributeId kFeatureMap = 0xFFFC;
constexpr chip::AttributeId kClusterRevision = 0xFFFD;

// Builds one attribute entry. The value is either the default kept in storage or, for a mask with
// R, a pointer to a default/min/max record; it defaults to 0.
constexpr EmberAfAttributeMetadata attribute(chip::AttributeId id, EmberAfAttributeType type,
                                             uint16_t size, uint8_t mask,
                                             EmberAfDefaultOrMinMaxAttributeValue value = uint32_t{
                                                 0}) {
    // The brace order follows the field order of EmberAfAttributeMetadata: default value, id,
    // size, type, mask.
    return EmberAfAttributeMetadata{value, id, size, type, mask};
}

// Marks the attribute as held outside the attribute storage. Its default stays 0, and ram_of
// leaves its size out of the cluster's RAM.
constexpr EmberAfAttributeMetadata external(chip::AttributeId id, EmberAfAttributeType type,
                                            uint16_t size, uint8_t mask = 0) {
    return attribute(id, type, size, static_cast<uint8_t>(X | mask));
}

// Feature map kept in storage RAM with the given default: 4 bytes and no mask bits, so it counts
// toward the cluster's RAM.
constexpr EmberAfAttributeMetadata feature_map(uint32_t value) {
    return attribute(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, value);
}

// Cluster revision kept in storage RAM: 2 bytes, counted by ram_of.
constexpr EmberAfAttributeMetadata cluster_revision(uint16_t value) {
    return attribute(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, uint32_t{value});
}

// Variants for clusters whose feature map and revision are served from external storage and so
// cost no RAM.
constexpr EmberAfAttributeMetadata kFeatureMapExternal =
    external(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4);
constexpr EmberAfAttributeMetadata kClusterRevisionExternal =
    external(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2);

// ---- attributes ----

constexpr EmberAfAttributeMetadata kDescriptorAttributes[] = {
    external(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // DeviceTypeList
    external(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // ServerList
    external(0x0002, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // ClientList
    external(0x0003, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // PartsList
    kFeatureMapExternal,
    kClusterRevisionExternal,
};

// Only the in-RAM feature map counts here, so ram_of gives 4.
constexpr EmberAfAttributeMetadata kAccessControlAttributes[] = {
    external(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W),  // ACL
    external(0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // SubjectsPerAccessControlEntry
    external(0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // TargetsPerAccessControlEntry
    external(0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // AccessControlEntriesPerFabric
    feature_map(0),
    kClusterRevisionExternal,
};

// The RAM attributes are NodeLabel (33), LocalConfigDisabled (1), the feature map (4) and the
// revision (2), so ram_of gives 40.
constexpr EmberAfAttributeMetadata kBasicInformationAttributes[] = {
    external(0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                 // DataModelRevision
    external(0x0001, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),           // VendorName
    external(0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, S),              // VendorID
    external(0x0003, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),           // ProductName
    external(0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                 // ProductID
    attribute(0x0005, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, W | N | S),  // NodeLabel
    external(0x0006, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 3, W | S),        // Location
    external(0x0007, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                 // HardwareVersion
    external(0x0008, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),           // HardwareVersionString
    external(0x0009, ZCL_INT32U_ATTRIBUTE_TYPE, 4, S),                 // SoftwareVersion
    external(0x000A, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),           // SoftwareVersionString
    external(0x000B, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 17, S),           // ManufacturingDate
    external(0x000C, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),           // PartNumber
    external(0x000D, ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE, 258, S),     // ProductURL
    external(0x000E, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),           // ProductLabel
    external(0x000F, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),           // SerialNumber
    attribute(0x0010, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, W | N | S),       // LocalConfigDisabled
    external(0x0012, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),           // UniqueID
    external(0x0013, ZCL_STRUCT_ATTRIBUTE_TYPE, 0, S),                 // CapabilityMinima
    external(0x0015, ZCL_INT32U_ATTRIBUTE_TYPE, 4, S),                 // SpecificationVersion
    external(0x0016, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                 // MaxPathsPerInvoke
    feature_map(0),
    cluster_revision(4),
};

// Breadcrumb (8), the feature map (4) and the revision (2) are the RAM attributes, so ram_of gives
// 14.
constexpr EmberAfAttributeMetadata kGeneralCommissioningAttributes[] = {
    attribute(0x0000, ZCL_INT64U_ATTRIBUTE_TYPE, 8, W),  // Breadcrumb, default 0
    external(0x0001, ZCL_STRUCT_ATTRIBUTE_TYPE, 0),      // BasicCommissioningInfo
    external(0x0002, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),       // RegulatoryConfig
    external(0x0003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),       // LocationCapability
    external(0x0004, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1),     // SupportsConcurrentConnection
    feature_map(0),
    cluster_revision(2),
};

// Every entry is external, so this cluster adds nothing to the endpoint's RAM.
constexpr EmberAfAttributeMetadata kGeneralDiagnosticsAttributes[] = {
    external(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),    // NetworkInterfaces
    external(0x0001, ZCL_INT16U_ATTRIBUTE_TYPE, 2),   // RebootCount
    external(0x0002, ZCL_INT64U_ATTRIBUTE_TYPE, 8),   // UpTime
    external(0x0008, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1),  // TestEventTriggersEnabled
    kFeatureMapExternal,
    kClusterRevisionExternal,
};

// The fabric index and vendor id carry U for nullable. The RAM part is the feature map and
// revision, 6 bytes.
constexpr EmberAfAttributeMetadata kAdministratorCommissioningAttributes[] = {
    external(0x0000, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),          // WindowStatus
    external(0x0001, ZCL_FABRIC_IDX_ATTRIBUTE_TYPE, 1, U),  // AdminFabricIndex
    external(0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, U),   // AdminVendorId
    feature_map(0),
    cluster_revision(1),
};

// RAM: the feature map and revision, 6 bytes.
constexpr EmberAfAttributeMetadata kOperationalCredentialsAttributes[] = {
    external(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // NOCs
    external(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // Fabrics
    external(0x0002, ZCL_INT8U_ATTRIBUTE_TYPE, 1),  // SupportedFabrics
    external(0x0003, ZCL_INT8U_ATTRIBUTE_TYPE, 1),  // CommissionedFabrics
    external(0x0004, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // TrustedRootCertificates
    external(0x0005, ZCL_INT8U_ATTRIBUTE_TYPE, 1),  // CurrentFabricIndex
    feature_map(0),
    cluster_revision(1),
};

// Every entry is external, 0 bytes; with the clusters above, the root endpoint's RAM is 0 + 4 + 40
// + 14 + 0 + 6 + 6 + 0 = 70.
constexpr EmberAfAttributeMetadata kGroupKeyManagementAttributes[] = {
    external(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W),  // GroupKeyMap
    external(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),     // GroupTable
    external(0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // MaxGroupsPerFabric
    external(0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // MaxGroupKeysPerFabric
    kFeatureMapExternal,
    kClusterRevisionExternal,
};

// IdentifyTime (2), IdentifyType (1), the feature map (4) and the revision (2) give 9 bytes of
// RAM.
constexpr EmberAfAttributeMetadata kIdentifyAttributes[] = {
    attribute(0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W),  // IdentifyTime, default 0
    attribute(0x0001, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, 0),   // IdentifyType, default 0
    feature_map(0),
    cluster_revision(5),
};

// NameSupport (1) plus the feature map and revision give 7 bytes.
constexpr EmberAfAttributeMetadata kGroupsAttributes[] = {
    attribute(0x0000, ZCL_BITMAP8_ATTRIBUTE_TYPE, 1, 0),  // NameSupport, default 0
    feature_map(0),
    cluster_revision(4),
};

// Default 0, minimum 0, maximum 2. The StartUpOnOff entry points to this record instead of holding
// a plain default, because its mask includes R.
constexpr EmberAfAttributeMinMaxValue kStartUpOnOffRange = {uint32_t{0}, uint32_t{0}, uint32_t{2}};

// RAM: 1 + 1 + 2 + 2 + 1 for the five attributes plus 6 for the feature map and revision gives 13
// bytes. With Identify (9), Groups (7) and an external-only Descriptor, the light endpoint needs
// 29.
constexpr EmberAfAttributeMetadata kOnOffAttributes[] = {
    attribute(0x0000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, N),      // OnOff, default false
    attribute(0x4000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, 0, 1u),  // GlobalSceneControl, default true
    attribute(0x4001, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W),       // OnTime
    attribute(0x4002, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W),       // OffWaitTime
    attribute(0x4003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, W | N | R | U, &kStartUpOnOffRange),
    feature_map(1),  // lighting
    cluster_revision(6),
};

// ---- commands and events ----

constexpr CommandId kGeneralCommissioningAccepted[] = {0x00, 0x02, 0x04, kEnd};
// Each list ends with kEnd. cluster() stores only the pointer, so without the terminator a reader
// would run past the array.
constexpr CommandId kGeneralCommissioningGenerated[] = {0x01, 0x03, 0x05, kEnd};
constexpr CommandId kGeneralDiagnosticsAccepted[] = {0x00, 0x01, kEnd};
constexpr CommandId kGeneralDiagnosticsGenerated[] = {0x02, kEnd};
constexpr CommandId kAdministratorCommissioningAccepted[] = {0x00, 0x02, kEnd};
constexpr CommandId kOperationalCredentialsAccepted[] = {0x00, 0x02, 0x04, 0x06, 0x07,
                                                         0x09, 0x0A, 0x0B, kEnd};
constexpr CommandId kOperationalCredentialsGenerated[] = {0x01, 0x03, 0x05, 0x08, kEnd};
constexpr CommandId kGroupKeyManagementAccepted[] = {0x00, 0x01, 0x03, 0x04, kEnd};
constexpr CommandId kGroupKeyManagementGenerated[] = {0x02, 0x05, kEnd};
constexpr CommandId kIdentifyAccepted[] = {0x00, 0x40, kEnd};
constexpr CommandId kGroupsAccepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, kEnd};
constexpr CommandId kGroupsGenerated[] = {0x00, 0x01, 0x02, 0x03, kEnd};
constexpr CommandId kOnOffAccepted[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42, kEnd};

// No terminator here. The count passed next to each array in kRootClusters (1, 4 and 1) must equal
// its length.
constexpr EventId kAccessControlEvents[] = {0x00};
constexpr EventId kBasicInformationEvents[] = {0x00, 0x01, 0x02, 0x03};
constexpr EventId kGeneralDiagnosticsEvents[] = {0x03};

// ---- cluster functions ----

const EmberAfGenericClusterFunction kIdentifyFunctions[] = {
    reinterpret_cast<EmberAfGenericClusterFunction>(emberAfIdentifyClusterServerInitCallback),
    reinterpret_cast<EmberAfGenericClusterFunction>(
        MatterIdentifyClusterServerAttributeChangedCallback),
};
// Callbacks of different signatures are stored as one generic pointer type. Each array holds one
// entry per function bit in its cluster's mask (Identify two, Groups one, OnOff two), in the order
// of those bits.
const EmberAfGenericClusterFunction kGroupsFunctions[] = {
    reinterpret_cast<EmberAfGenericClusterFunction>(emberAfGroupsClusterServerInitCallback),
};
const EmberAfGenericClusterFunction kOnOffFunctions[] = {
    reinterpret_cast<EmberAfGenericClusterFunction>(emberAfOnOffClusterServerInitCallback),
    reinterpret_cast<EmberAfGenericClusterFunction>(MatterOnOffClusterServerShutdownCallback),
};

// ---- clusters ----

template <size_t A>
constexpr uint16_t ram_of(const EmberAfAttributeMetadata (&attributes)[A]) {
    // Sums the sizes of the attributes kept in storage RAM and skips external ones; for
    // kIdentifyAttributes that is 2 + 1 + 4 + 2 = 9. Because it is constexpr, the sum is fixed at
    // compile time and becomes the cluster's size.
    uint16_t size = 0;
    for (const EmberAfAttributeMetadata& metadata : attributes) {
        if (!metadata.IsExternal()) {
            size = static_cast<uint16_t>(size + metadata.size);
        }
    }
    return size;
}

// Builds a server cluster entry. The attribute count comes from the deduced array length A and the
// RAM size from ram_of, so neither can drift from the table. Command lists, events and functions
// default to none.
template <size_t A>
constexpr EmberAfCluster cluster(chip::ClusterId id,
                                 const EmberAfAttributeMetadata (&attributes)[A],
                                 const CommandId* accepted = nullptr,
                                 const CommandId* generated = nullptr,
                                 const EventId* events = nullptr, uint16_t event_count = 0,
                                 uint8_t function_mask = 0,
                                 const EmberAfGenericClusterFunction* functions = nullptr) {
    // The brace order follows EmberAfCluster: id, attributes, count, RAM size, mask, functions,
    // accepted, generated, events, event count.
    return EmberAfCluster{id,
                          attributes,
                          static_cast<uint16_t>(A),
                          ram_of(attributes),
                          static_cast<EmberAfClusterMask>(CLUSTER_MASK_SERVER | function_mask),
                          functions,
                          accepted,
                          generated,
                          events,
                          event_count};
}

// Endpoint 0's clusters in ascending id order. Their RAM sizes 0, 4, 40, 14, 0, 6, 6 and 0 add up
// to the 70 in kEndpointTypes.
const EmberAfCluster kRootClusters[] = {
    cluster(0x001D, kDescriptorAttributes),
    cluster(0x001F, kAccessControlAttributes, nullptr, nullptr, kAccessControlEvents, 1),
    cluster(0x0028, kBasicInformationAttributes, nullptr, nullptr, kBasicInformationEvents, 4),
    cluster(0x0030, kGeneralCommissioningAttributes, kGeneralCommissioningAccepted,
            kGeneralCommissioningGenerated),
    cluster(0x0033, kGeneralDiagnosticsAttributes, kGeneralDiagnosticsAccepted,
            kGeneralDiagnosticsGenerated, kGeneralDiagnosticsEvents, 1),
    cluster(0x003C, kAdministratorCommissioningAttributes, kAdministratorCommissioningAccepted),
    cluster(0x003E, kOperationalCredentialsAttributes, kOperationalCredentialsAccepted,
            kOperationalCredentialsGenerated),
    cluster(0x003F, kGroupKeyManagementAttributes, kGroupKeyManagementAccepted,
            kGroupKeyManagementGenerated),
};

// Endpoint 1's clusters. Identify, Groups and OnOff register init callbacks; Identify also
// registers an attribute-changed callback and OnOff a shutdown callback, matching the function
// arrays above.
const EmberAfCluster kLightClusters[] = {
    cluster(0x0003, kIdentifyAttributes, kIdentifyAccepted, nullptr, nullptr, 0,
            CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION,
            kIdentifyFunctions),
    cluster(0x0004, kGroupsAttributes, kGroupsAccepted, kGroupsGenerated, nullptr, 0,
            CLUSTER_MASK_INIT_FUNCTION, kGroupsFunctions),
    cluster(0x0006, kOnOffAttributes, kOnOffAccepted, nullptr, nullptr, 0,
            CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_SHUTDOWN_FUNCTION, kOnOffFunctions),
    cluster(0x001D, kDescriptorAttributes),
};

// Each entry holds the cluster array, the cluster count and the endpoint's RAM size. Counts and
// sizes are written by hand: the static_asserts below check the counts, and the test checks that
// each size equals the sum of its clusters' sizes.
const EmberAfEndpointType kEndpointTypes[] = {
    {kRootClusters, 8, 70},
    {kLightClusters, 4, 29},
};
// Breaks the build if a cluster is added or removed without updating the count above.
static_assert(sizeof(kRootClusters) / sizeof(kRootClusters[0]) == 8);
static_assert(sizeof(kLightClusters) / sizeof(kLightClusters[0]) == 4);

// Device type id and version, one per endpoint.
constexpr EmberAfDeviceType kRootNodeTypes[] = {{0x0016, 1}};
constexpr EmberAfDeviceType kOnOffLightTypes[] = {{0x0100, 1}};

// Each entry holds the endpoint id, its type, its device types, its parent (kInvalidEndpointId,
// meaning none) and the enabled flag. The test expects both endpoints enabled and without a
// parent.
const EmberAfFixedEndpoint kEndpoints[] = {
    {0, &kEndpointTypes[0], chip::Span<const EmberAfDeviceType>(kRootNodeTypes),
     chip::kInvalidEndpointId, true},
    {1, &kEndpointTypes[1], chip::Span<const EmberAfDeviceType>(kOnOffLightTypes),
     chip::kInvalidEndpointId, true},
};

}  // namespace

// The attribute storage reads the fixed endpoints through this span over the static table, which
// stays valid for the program's lifetime.
chip::Span<const EmberAfFixedEndpoint> emberAfFixedEndpoints() {
    return chip::Span<const EmberAfFixedEndpoint>(kEndpoints);
}
