// A small data model in the generated form for the stack's tests: endpoint 0 (Basic Information,
// General Commissioning, Administrator Commissioning, Operational Credentials, Descriptor) and
// endpoint 1 (Identify, On/Off, Descriptor).
#include <cstring>

#include "matter/app-common/cluster-objects.h"
#include "matter/app/CommandHandler.h"
#include "matter/app/clusters/command-callbacks.h"
#include "matter/app/util/attribute-storage.h"
#include "test_platform.h"

using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;

namespace {

// One-letter aliases for the attribute mask bits, so each row below fits on one line; rows combine
// them with |.
constexpr uint8_t W = ATTRIBUTE_MASK_WRITABLE;
constexpr uint8_t N = ATTRIBUTE_MASK_NONVOLATILE;
constexpr uint8_t X = ATTRIBUTE_MASK_EXTERNAL_STORAGE;
constexpr uint8_t S = ATTRIBUTE_MASK_SINGLETON;
constexpr uint8_t R = ATTRIBUTE_MASK_MIN_MAX;
constexpr uint8_t U = ATTRIBUTE_MASK_NULLABLE;

// Default, minimum and maximum for StartUpOnOff, which carries the R bit, so its writes are
// checked against the range 0 to 2.
constexpr EmberAfAttributeMinMaxValue kStartUpRange{0u, 0u, 2u};
constexpr uint8_t kNodeLabelDefault[] = {0};

// Each row is default, attribute id, size in bytes, type and mask. A character string takes 33
// bytes: a length byte plus up to 32 characters. Rows with X are not held by attribute storage,
// and any read or write of them that reaches the external callbacks at the end of this file gets
// Failure.
const EmberAfAttributeMetadata kBasicAttributes[] = {
    {0u, 0x0001, 33, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, X | S},                     // VendorName
    {0u, 0x0002, 2, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, X | S},                        // VendorID
    {kNodeLabelDefault, 0x0005, 33, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, W | N | S},  // NodeLabel
    {0u, 0x0010, 1, ZCL_BOOLEAN_ATTRIBUTE_TYPE, W | N | S},  // LocalConfigDisabled
    {4u, 0xFFFD, 2, ZCL_INT16U_ATTRIBUTE_TYPE, 0},           // ClusterRevision
};
// Struct and array rows have size 0 because they are external, so storage reserves nothing for
// them.
const EmberAfAttributeMetadata kGeneralCommissioningAttributes[] = {
    {0u, 0x0000, 8, ZCL_INT64U_ATTRIBUTE_TYPE, W},  // Breadcrumb
    {0u, 0x0001, 0, ZCL_STRUCT_ATTRIBUTE_TYPE, X},  // BasicCommissioningInfo
};
const EmberAfAttributeMetadata kAdminAttributes[] = {
    {0u, 0x0000, 1, ZCL_ENUM8_ATTRIBUTE_TYPE, X},  // WindowStatus
};
const EmberAfAttributeMetadata kOpCredsAttributes[] = {
    {0u, 0x0001, 0, ZCL_ARRAY_ATTRIBUTE_TYPE, X},  // Fabrics
    {0u, 0x0003, 1, ZCL_INT8U_ATTRIBUTE_TYPE, X},  // CommissionedFabrics
};
// The same Descriptor table serves both endpoints; its three rows are external arrays.
const EmberAfAttributeMetadata kDescriptorAttributes[] = {
    {0u, 0x0000, 0, ZCL_ARRAY_ATTRIBUTE_TYPE, X},
    {0u, 0x0001, 0, ZCL_ARRAY_ATTRIBUTE_TYPE, X},
    {0u, 0x0003, 0, ZCL_ARRAY_ATTRIBUTE_TYPE, X},
};
const EmberAfAttributeMetadata kIdentifyAttributes[] = {
    {0u, 0x0000, 2, ZCL_INT16U_ATTRIBUTE_TYPE, W},  // IdentifyTime
    {0u, 0x0001, 1, ZCL_ENUM8_ATTRIBUTE_TYPE, 0},   // IdentifyType
};
// GlobalSceneControl starts at 1 and the other stored rows at 0. StartUpOnOff is writable, kept
// across restarts, range-checked and nullable.
const EmberAfAttributeMetadata kOnOffAttributes[] = {
    {0u, 0x0000, 1, ZCL_BOOLEAN_ATTRIBUTE_TYPE, N},                        // OnOff
    {1u, 0x4000, 1, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 0},                        // GlobalSceneControl
    {0u, 0x4001, 2, ZCL_INT16U_ATTRIBUTE_TYPE, W},                         // OnTime
    {0u, 0x4002, 2, ZCL_INT16U_ATTRIBUTE_TYPE, W},                         // OffWaitTime
    {&kStartUpRange, 0x4003, 1, ZCL_ENUM8_ATTRIBUTE_TYPE, W | N | R | U},  // StartUpOnOff
};

// Accepted command lists end at kInvalidCommandId, and that sentinel is how their length is found,
// so every list needs it as its last entry.
constexpr chip::CommandId kOnOffCommands[] = {0x00, 0x01, 0x02, kInvalidCommandId};
constexpr chip::CommandId kIdentifyCommands[] = {0x00, 0x40, kInvalidCommandId};
constexpr chip::CommandId kAdminCommands[] = {0x00, 0x02, kInvalidCommandId};
constexpr chip::CommandId kOpCredsCommands[] = {0x00, 0x02, 0x0A, kInvalidCommandId};
constexpr chip::CommandId kGeneralCommissioningCommands[] = {0x00, 0x02, 0x04, kInvalidCommandId};

// The stack finds an entry here by counting the function bits set in the cluster mask below the
// one it wants. Entries therefore go in bit order, init first, and must match the bits given to
// CLUSTER. The casts let differently typed callbacks share one array.
const EmberAfGenericClusterFunction kIdentifyFunctions[] = {
    reinterpret_cast<EmberAfGenericClusterFunction>(emberAfIdentifyClusterServerInitCallback),
    reinterpret_cast<EmberAfGenericClusterFunction>(
        MatterIdentifyClusterServerAttributeChangedCallback),
};
const EmberAfGenericClusterFunction kOnOffFunctions[] = {
    reinterpret_cast<EmberAfGenericClusterFunction>(emberAfOnOffClusterServerInitCallback),
    reinterpret_cast<EmberAfGenericClusterFunction>(MatterOnOffClusterServerShutdownCallback),
};

// Builds a server cluster entry. The attribute count comes from the array length, so adding a row
// needs no count change. Cluster size, generated commands and events are left 0 or null.
#define CLUSTER(id, attrs, mask, functions, accepted)                                           \
    EmberAfCluster {                                                                            \
        id, attrs, static_cast<uint16_t>(sizeof(attrs) / sizeof(attrs[0])), 0,                  \
            static_cast<EmberAfClusterMask>(CLUSTER_MASK_SERVER | (mask)), functions, accepted, \
            nullptr, nullptr, 0                                                                 \
    }

const EmberAfCluster kRootClusters[] = {
    CLUSTER(0x001D, kDescriptorAttributes, 0, nullptr, nullptr),
    CLUSTER(0x0028, kBasicAttributes, 0, nullptr, nullptr),
    CLUSTER(0x0030, kGeneralCommissioningAttributes, 0, nullptr, kGeneralCommissioningCommands),
    CLUSTER(0x003C, kAdminAttributes, 0, nullptr, kAdminCommands),
    CLUSTER(0x003E, kOpCredsAttributes, 0, nullptr, kOpCredsCommands),
};
const EmberAfCluster kLightClusters[] = {
    CLUSTER(0x0003, kIdentifyAttributes,
            CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_ATTRIBUTE_CHANGED_FUNCTION,
            kIdentifyFunctions, kIdentifyCommands),
    CLUSTER(0x0006, kOnOffAttributes, CLUSTER_MASK_INIT_FUNCTION | CLUSTER_MASK_SHUTDOWN_FUNCTION,
            kOnOffFunctions, kOnOffCommands),
    CLUSTER(0x001D, kDescriptorAttributes, 0, nullptr, nullptr),
};
#undef CLUSTER

// The cluster counts 5 and 3 are written by hand and must match the arrays above, because unlike
// CLUSTER nothing derives them here.
const EmberAfEndpointType kRootType{kRootClusters, 5, 0};
const EmberAfEndpointType kLightType{kLightClusters, 3, 0};
// Each endpoint declares one device type, at revision 1.
const EmberAfDeviceType kRootDevice[] = {{0x0016, 1}};
const EmberAfDeviceType kLightDevice[] = {{0x0100, 1}};
// emberAfFixedEndpoints returns this array, so adding an endpoint means adding a row here and an
// endpoint type above.
const EmberAfFixedEndpoint kEndpoints[] = {
    {0, &kRootType, chip::Span<const EmberAfDeviceType>(kRootDevice), chip::kInvalidEndpointId,
     true},
    {1, &kLightType, chip::Span<const EmberAfDeviceType>(kLightDevice), chip::kInvalidEndpointId,
     true},
};

// Decodes the command fields from the TLV reader and passes them to the cluster callback. If
// decoding fails, the callback never runs. In that case, or when the callback returns false, the
// handler gets InvalidCommand. When the callback returns true, any response or status is left to
// it.
template <typename Decodable, typename Callback>
void dispatch(chip::app::CommandHandler* handler, const chip::app::ConcreteCommandPath& path,
              chip::TLV::TLVReader& reader, Callback callback) {
    Decodable fields;
    if (fields.Decode(reader) != CHIP_NO_ERROR || !callback(handler, path, fields)) {
        handler->AddStatus(path, Status::InvalidCommand);
    }
}

}  // namespace

// Hands the stack the fixed endpoint table; the span's size comes from the array, 2 here.
chip::Span<const EmberAfFixedEndpoint> emberAfFixedEndpoints() {
    return chip::Span<const EmberAfFixedEndpoint>(kEndpoints);
}

// No per-cluster setup is done for any endpoint or cluster.
void emberAfClusterInitCallback(chip::EndpointId, chip::ClusterId) {}

namespace chip::app {
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                                  CommandHandler* handler) {
    namespace OnOff = Clusters::OnOff::Commands;
    namespace Identify = Clusters::Identify::Commands;
    namespace OpCreds = Clusters::OperationalCredentials::Commands;
    namespace Admin = Clusters::AdministratorCommissioning::Commands;
    // The switch has two levels. A cluster missing from this switch gets UnsupportedCluster and
    // returns at once. A listed cluster whose command matches no case breaks out and gets
    // UnsupportedCommand: On/Off with command 0x40, for example, leaves the inner switch and ends
    // at UnsupportedCommand.
    switch (path.mClusterId) {
        case Clusters::OnOff::Id:
            switch (path.mCommandId) {
                case OnOff::Off::Id:
                    return dispatch<OnOff::Off::DecodableType>(handler, path, reader,
                                                               emberAfOnOffClusterOffCallback);
                case OnOff::On::Id:
                    return dispatch<OnOff::On::DecodableType>(handler, path, reader,
                                                              emberAfOnOffClusterOnCallback);
                case OnOff::Toggle::Id:
                    return dispatch<OnOff::Toggle::DecodableType>(
                        handler, path, reader, emberAfOnOffClusterToggleCallback);
            }
            break;
        case Clusters::Identify::Id:
            if (path.mCommandId == Identify::Identify::Id) {
                return dispatch<Identify::Identify::DecodableType>(
                    handler, path, reader, emberAfIdentifyClusterIdentifyCallback);
            }
            break;
        case Clusters::OperationalCredentials::Id:
            switch (path.mCommandId) {
                case OpCreds::RemoveFabric::Id:
                    return dispatch<OpCreds::RemoveFabric::DecodableType>(
                        handler, path, reader,
                        emberAfOperationalCredentialsClusterRemoveFabricCallback);
                case OpCreds::AttestationRequest::Id:
                    return dispatch<OpCreds::AttestationRequest::DecodableType>(
                        handler, path, reader,
                        emberAfOperationalCredentialsClusterAttestationRequestCallback);
                case OpCreds::CertificateChainRequest::Id:
                    return dispatch<OpCreds::CertificateChainRequest::DecodableType>(
                        handler, path, reader,
                        emberAfOperationalCredentialsClusterCertificateChainRequestCallback);
                case OpCreds::CSRRequest::Id:
                    return dispatch<OpCreds::CSRRequest::DecodableType>(
                        handler, path, reader,
                        emberAfOperationalCredentialsClusterCSRRequestCallback);
                case OpCreds::AddTrustedRootCertificate::Id:
                    return dispatch<OpCreds::AddTrustedRootCertificate::DecodableType>(
                        handler, path, reader,
                        emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback);
                case OpCreds::AddNOC::Id:
                    return dispatch<OpCreds::AddNOC::DecodableType>(
                        handler, path, reader, emberAfOperationalCredentialsClusterAddNOCCallback);
            }
            break;
        case Clusters::AdministratorCommissioning::Id:
            // Administrator Commissioning takes two commands through two ifs; any other command id
            // falls through to break.
            if (path.mCommandId == Admin::RevokeCommissioning::Id) {
                return dispatch<Admin::RevokeCommissioning::DecodableType>(
                    handler, path, reader,
                    emberAfAdministratorCommissioningClusterRevokeCommissioningCallback);
            }
            if (path.mCommandId == Admin::OpenCommissioningWindow::Id) {
                return dispatch<Admin::OpenCommissioningWindow::DecodableType>(
                    handler, path, reader,
                    emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback);
            }
            break;
        default:
            handler->AddStatus(path, Status::UnsupportedCluster);
            return;
    }
    handler->AddStatus(path, Status::UnsupportedCommand);
}
}  // namespace chip::app

// Every attribute write is allowed to proceed.
Status MatterPreAttributeChangeCallback(const chip::app::ConcreteAttributePath&, uint8_t, uint16_t,
                                        uint8_t*) {
    return Status::Success;
}

// After a change is stored, the new value and its size go to the test recorder, which the test
// reads through Changes.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path, uint8_t,
                                       uint16_t size, uint8_t* value) {
    matter_test::RecordAttributeChange(path, size, value);
}

// Access checks pass for every read, and the write check below does the same, on any endpoint,
// cluster or attribute.
bool emberAfAttributeReadAccessCallback(chip::EndpointId, chip::ClusterId, chip::AttributeId) {
    return true;
}

bool emberAfAttributeWriteAccessCallback(chip::EndpointId, chip::ClusterId, chip::AttributeId) {
    return true;
}

// External attributes are never served here; every call, read or write, gets Failure.
Status emberAfExternalAttributeReadCallback(chip::EndpointId, chip::ClusterId,
                                            const EmberAfAttributeMetadata*, uint8_t*, uint16_t) {
    return Status::Failure;
}

Status emberAfExternalAttributeWriteCallback(chip::EndpointId, chip::ClusterId,
                                             const EmberAfAttributeMetadata*, uint8_t*) {
    return Status::Failure;
}
