// The generated entry points the stack calls: per-cluster init callbacks, the application's
// attribute hooks and the command dispatch of the clusters that have commands here.
#include "matter/app/CommandHandler.h"
#include "matter/app/clusters/command-callbacks.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/support/logging/CHIPLogging.h"

namespace {

using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;

// None of the clusters needs anything at init beyond the stack's own servers.
void MatterIdentifyPluginServerInitCallback() {}
void MatterGroupsPluginServerInitCallback() {}
void MatterOnOffPluginServerInitCallback() {}
void MatterDescriptorPluginServerInitCallback() {}
void MatterAccessControlPluginServerInitCallback() {}
void MatterBasicInformationPluginServerInitCallback() {}
void MatterGeneralCommissioningPluginServerInitCallback() {}
void MatterGeneralDiagnosticsPluginServerInitCallback() {}
void MatterAdministratorCommissioningPluginServerInitCallback() {}
void MatterOperationalCredentialsPluginServerInitCallback() {}
void MatterGroupKeyManagementPluginServerInitCallback() {}

// The log splits each id into the vendor prefix and the id part of the MEI, so command 0x00000002
// prints as 0x0000_0002. The request is then answered with UnsupportedCommand.
void unknown_command(CommandHandler* handler, const ConcreteCommandPath& path) {
    ChipLogError(Zcl, "Unknown command 0x%04X_%04X for cluster 0x%04X_%04X",
                 static_cast<unsigned>(chip::ExtractVendorFromMEI(path.mCommandId)),
                 static_cast<unsigned>(chip::ExtractIdFromMEI(path.mCommandId)),
                 static_cast<unsigned>(chip::ExtractVendorFromMEI(path.mClusterId)),
                 static_cast<unsigned>(chip::ExtractIdFromMEI(path.mClusterId)));
    handler->AddStatus(path, Status::UnsupportedCommand);
}

// Decodes the command's fields and hands them to the stack's callback.
template <typename Decodable>
CHIP_ERROR decode_and_call(chip::TLV::TLVReader& reader, CommandHandler* handler,
                           const ConcreteCommandPath& path,
                           bool (*callback)(CommandHandler*, const ConcreteCommandPath&,
                                            const Decodable&),
                           bool& handled) {
    // A default-constructed DecodableType is filled by Decode from the reader's command fields.
    Decodable data;
    const CHIP_ERROR err = data.Decode(reader);
    if (err == CHIP_NO_ERROR) {
        // The stack callback runs only when decoding succeeded. Its bool result becomes handled,
        // which otherwise stays false.
        handled = callback(handler, path, data);
    }
    // The decode error is returned, not the callback's result, so finish can tell a decode failure
    // from an unhandled command.
    return err;
}

// InvalidCommand is added when decoding failed or the callback returned false. When both
// succeeded, nothing is added here, and the response is whatever the callback produced.
void finish(CHIP_ERROR err, bool handled, CommandHandler* handler,
            const ConcreteCommandPath& path) {
    if (err != CHIP_NO_ERROR || !handled) {
        handler->AddStatus(path, Status::InvalidCommand);
        // The logged value is err.AsInteger(). A command that decoded but returned false therefore
        // logs 0.
        ChipLogProgress(Zcl, "Failed to dispatch command, TLVError=%lx",
                        static_cast<unsigned long>(err.AsInteger()));
    }
}

// Each use expands to one case label for a command id. That case decodes the command's
// DecodableType and calls the named callback. The macro relies on the enclosing function's locals
// err and handled and its parameters path, reader and handler having exactly these names.
#define DISPATCH_CASE(Cluster, Command, Callback)                                   \
    case Clusters::Cluster::Commands::Command::Id:                                  \
        err = decode_and_call<Clusters::Cluster::Commands::Command::DecodableType>( \
            reader, handler, path, Callback, handled);                              \
        break;

void dispatch_identify(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                       CommandHandler* handler) {
    // Every dispatcher below has this same shape: a known command id sets err and handled, then
    // finish adds a status if needed. Only the DISPATCH_CASE branches change err and handled.
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(Identify, Identify, emberAfIdentifyClusterIdentifyCallback)
        DISPATCH_CASE(Identify, TriggerEffect, emberAfIdentifyClusterTriggerEffectCallback)
        default:
            // Returning here instead of breaking keeps finish from running. With handled still
            // false, finish would add InvalidCommand on top of the UnsupportedCommand status
            // already added.
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the six Groups commands.
void dispatch_groups(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                     CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(Groups, AddGroup, emberAfGroupsClusterAddGroupCallback)
        DISPATCH_CASE(Groups, ViewGroup, emberAfGroupsClusterViewGroupCallback)
        DISPATCH_CASE(Groups, GetGroupMembership, emberAfGroupsClusterGetGroupMembershipCallback)
        DISPATCH_CASE(Groups, RemoveGroup, emberAfGroupsClusterRemoveGroupCallback)
        DISPATCH_CASE(Groups, RemoveAllGroups, emberAfGroupsClusterRemoveAllGroupsCallback)
        DISPATCH_CASE(Groups, AddGroupIfIdentifying,
                      emberAfGroupsClusterAddGroupIfIdentifyingCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the six OnOff commands.
void dispatch_on_off(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                     CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(OnOff, Off, emberAfOnOffClusterOffCallback)
        DISPATCH_CASE(OnOff, On, emberAfOnOffClusterOnCallback)
        DISPATCH_CASE(OnOff, Toggle, emberAfOnOffClusterToggleCallback)
        DISPATCH_CASE(OnOff, OffWithEffect, emberAfOnOffClusterOffWithEffectCallback)
        DISPATCH_CASE(OnOff, OnWithRecallGlobalScene,
                      emberAfOnOffClusterOnWithRecallGlobalSceneCallback)
        DISPATCH_CASE(OnOff, OnWithTimedOff, emberAfOnOffClusterOnWithTimedOffCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the two General Diagnostics commands.
void dispatch_general_diagnostics(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                                  CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(GeneralDiagnostics, TestEventTrigger,
                      emberAfGeneralDiagnosticsClusterTestEventTriggerCallback)
        DISPATCH_CASE(GeneralDiagnostics, TimeSnapshot,
                      emberAfGeneralDiagnosticsClusterTimeSnapshotCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the two Administrator Commissioning
// commands.
void dispatch_administrator_commissioning(const ConcreteCommandPath& path,
                                          chip::TLV::TLVReader& reader, CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(AdministratorCommissioning, OpenCommissioningWindow,
                      emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback)
        DISPATCH_CASE(AdministratorCommissioning, RevokeCommissioning,
                      emberAfAdministratorCommissioningClusterRevokeCommissioningCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the eight Operational Credentials
// commands.
void dispatch_operational_credentials(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                                      CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(OperationalCredentials, AttestationRequest,
                      emberAfOperationalCredentialsClusterAttestationRequestCallback)
        DISPATCH_CASE(OperationalCredentials, CertificateChainRequest,
                      emberAfOperationalCredentialsClusterCertificateChainRequestCallback)
        DISPATCH_CASE(OperationalCredentials, CSRRequest,
                      emberAfOperationalCredentialsClusterCSRRequestCallback)
        DISPATCH_CASE(OperationalCredentials, AddNOC,
                      emberAfOperationalCredentialsClusterAddNOCCallback)
        DISPATCH_CASE(OperationalCredentials, UpdateNOC,
                      emberAfOperationalCredentialsClusterUpdateNOCCallback)
        DISPATCH_CASE(OperationalCredentials, UpdateFabricLabel,
                      emberAfOperationalCredentialsClusterUpdateFabricLabelCallback)
        DISPATCH_CASE(OperationalCredentials, RemoveFabric,
                      emberAfOperationalCredentialsClusterRemoveFabricCallback)
        DISPATCH_CASE(OperationalCredentials, AddTrustedRootCertificate,
                      emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

// This has the same shape as dispatch_identify and covers the four Group Key Management commands.
void dispatch_group_key_management(const ConcreteCommandPath& path, chip::TLV::TLVReader& reader,
                                   CommandHandler* handler) {
    CHIP_ERROR err = CHIP_NO_ERROR;
    bool handled = false;
    switch (path.mCommandId) {
        DISPATCH_CASE(GroupKeyManagement, KeySetWrite,
                      emberAfGroupKeyManagementClusterKeySetWriteCallback)
        DISPATCH_CASE(GroupKeyManagement, KeySetRead,
                      emberAfGroupKeyManagementClusterKeySetReadCallback)
        DISPATCH_CASE(GroupKeyManagement, KeySetRemove,
                      emberAfGroupKeyManagementClusterKeySetRemoveCallback)
        DISPATCH_CASE(GroupKeyManagement, KeySetReadAllIndices,
                      emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback)
        default:
            unknown_command(handler, path);
            return;
    }
    finish(err, handled, handler, path);
}

#undef DISPATCH_CASE

}  // namespace

// The cluster id, written as a raw number, selects the matching init callback above; for example,
// 0x0006 runs the OnOff one. The endpoint is ignored, so a cluster on several endpoints runs the
// same empty callback once for each endpoint.
void emberAfClusterInitCallback(chip::EndpointId /*endpoint*/, chip::ClusterId clusterId) {
    switch (clusterId) {
        case 0x0003:
            MatterIdentifyPluginServerInitCallback();
            break;
        case 0x0004:
            MatterGroupsPluginServerInitCallback();
            break;
        case 0x0006:
            MatterOnOffPluginServerInitCallback();
            break;
        case 0x001D:
            MatterDescriptorPluginServerInitCallback();
            break;
        case 0x001F:
            MatterAccessControlPluginServerInitCallback();
            break;
        case 0x0028:
            MatterBasicInformationPluginServerInitCallback();
            break;
        case 0x0030:
            MatterGeneralCommissioningPluginServerInitCallback();
            break;
        case 0x0033:
            MatterGeneralDiagnosticsPluginServerInitCallback();
            break;
        case 0x003C:
            MatterAdministratorCommissioningPluginServerInitCallback();
            break;
        case 0x003E:
            MatterOperationalCredentialsPluginServerInitCallback();
            break;
        case 0x003F:
            MatterGroupKeyManagementPluginServerInitCallback();
            break;
        // A cluster id not listed here has no init callback, and nothing is done for it.
        default:
            break;
    }
}

namespace chip::app {

// Routing takes two levels: the cluster id picks a dispatcher, and that dispatcher picks a command
// by its id. Seven clusters have a dispatcher. A cluster without a case here is answered with
// UnsupportedCluster, whether or not it has an init callback above.
void DispatchSingleClusterCommand(const ConcreteCommandPath& path, TLV::TLVReader& reader,
                                  CommandHandler* handler) {
    switch (path.mClusterId) {
        case Clusters::Identify::Id:
            dispatch_identify(path, reader, handler);
            break;
        case Clusters::Groups::Id:
            dispatch_groups(path, reader, handler);
            break;
        case Clusters::OnOff::Id:
            dispatch_on_off(path, reader, handler);
            break;
        case Clusters::GeneralDiagnostics::Id:
            dispatch_general_diagnostics(path, reader, handler);
            break;
        case Clusters::AdministratorCommissioning::Id:
            dispatch_administrator_commissioning(path, reader, handler);
            break;
        case Clusters::OperationalCredentials::Id:
            dispatch_operational_credentials(path, reader, handler);
            break;
        case Clusters::GroupKeyManagement::Id:
            dispatch_group_key_management(path, reader, handler);
            break;
        default:
            // As with unknown commands, the id is logged as a vendor part and an id part. The
            // status added is UnsupportedCluster, so no command-level status is added.
            ChipLogError(Zcl, "Unknown cluster 0x%04X_%04X",
                         static_cast<unsigned>(ExtractVendorFromMEI(path.mClusterId)),
                         static_cast<unsigned>(ExtractIdFromMEI(path.mClusterId)));
            handler->AddStatus(path, Status::UnsupportedCluster);
            break;
    }
}

}  // namespace chip::app

// Returning Success for every path lets each attribute change go ahead with its value untouched.
Status MatterPreAttributeChangeCallback(const chip::app::ConcreteAttributePath& /*path*/,
                                        uint8_t /*type*/, uint16_t /*size*/, uint8_t* /*value*/) {
    return Status::Success;
}

// Read access is granted for every endpoint, cluster and attribute, with no checks made here.
bool emberAfAttributeReadAccessCallback(chip::EndpointId /*endpoint*/,
                                        chip::ClusterId /*clusterId*/,
                                        chip::AttributeId /*attributeId*/) {
    return true;
}

// Write access is likewise granted for every endpoint, cluster and attribute.
bool emberAfAttributeWriteAccessCallback(chip::EndpointId /*endpoint*/,
                                         chip::ClusterId /*clusterId*/,
                                         chip::AttributeId /*attributeId*/) {
    return true;
}

// External attributes are all served by the stack's attribute-access interfaces.
Status emberAfExternalAttributeReadCallback(chip::EndpointId /*endpoint*/,
                                            chip::ClusterId /*clusterId*/,
                                            const EmberAfAttributeMetadata* /*attributeMetadata*/,
                                            uint8_t* /*buffer*/, uint16_t /*maxReadLength*/) {
    // The store gets Failure for any external attribute read that reaches here. The buffer is left
    // unwritten.
    return Status::Failure;
}

Status emberAfExternalAttributeWriteCallback(chip::EndpointId /*endpoint*/,
                                             chip::ClusterId /*clusterId*/,
                                             const EmberAfAttributeMetadata* /*attributeMetadata*/,
                                             uint8_t* /*buffer*/) {
    // External writes reaching here likewise fail and leave the buffer unread.
    return Status::Failure;
}
