// The cluster servers of the stack: On/Off, Identify, and the command handlers and code-served
// attributes of the root node's clusters.
#include <cstdio>
#include <cstring>

#include "matter/app-common/cluster-objects.h"
#include "matter/app/AttributeAccessInterface.h"
#include "matter/app/clusters/command-callbacks.h"
#include "matter/app/clusters/identify-server.h"
#include "matter/app/clusters/on-off-server.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemLayer.h"
#include "reset.h"

using chip::EndpointId;
using chip::app::CommandHandler;
using chip::app::ConcreteAttributePath;
using chip::app::ConcreteCommandPath;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;

namespace {

// Packs value into sizeof(T) bytes, least significant byte first, and writes them with the given
// attribute type, returning the write's status unchanged. The caller must pick T to match the
// attribute's width, because the buffer is exactly sizeof(T) bytes. Example: a uint16_t of 0x1234
// becomes the bytes {0x34, 0x12}.
template <typename T>
Status write_integer(EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute,
                     T value, EmberAfAttributeType type) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Widening to 64 bits first keeps every shift below the operand width; for an 8-byte T the
        // largest shift is 56.
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
    return emberAfWriteAttribute(endpoint, cluster, attribute, bytes, type);
}

// Reads sizeof(T) bytes and rebuilds the integer from them, least significant byte first, the
// inverse of write_integer. On any non-Success status, value is left exactly as the caller set it.
// Callers rely on this by presetting a default, such as 0xFF for StartUpOnOff or 0 for
// IdentifyTime.
template <typename T>
Status read_integer(EndpointId endpoint, chip::ClusterId cluster, chip::AttributeId attribute,
                    T& value) {
    uint8_t bytes[sizeof(T)] = {};
    const Status status = emberAfReadAttribute(endpoint, cluster, attribute, bytes, sizeof(bytes));
    if (status == Status::Success) {
        uint64_t raw = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        }
        // Only reached on Success, so a failed read never overwrites the caller's default.
        value = static_cast<T>(raw);
    }
    return status;
}

}  // namespace

// ==== On/Off ====

OnOffServer& OnOffServer::Instance() {
    // A function-local static, built on first use and shared by every endpoint. The methods shown
    // keep their per-endpoint state in attribute storage, not in this object.
    static OnOffServer server;
    return server;
}

// A null out-pointer gives Failure without any read. The one-byte OnOff attribute counts as on for
// any nonzero value, and the output is untouched when the read fails.
Status OnOffServer::getOnOffValue(EndpointId endpoint, bool* currentOnOffValue) {
    VerifyOrReturnValue(currentOnOffValue != nullptr, Status::Failure);
    uint8_t value = 0;
    const Status status =
        read_integer(endpoint, Clusters::OnOff::Id, Clusters::OnOff::Attributes::OnOff::Id, value);
    if (status == Status::Success) {
        *currentOnOffValue = value != 0;
    }
    return status;
}

// Reads the current state first, so a failed read aborts before anything is written. It then maps
// the command to a wanted state; any command other than On, Off or Toggle gets UnsupportedCommand
// with no writes. Next it adjusts the lighting side attributes and finally writes OnOff. The
// statuses of the side writes are ignored; only the OnOff write's status, or Success, is returned.
Status OnOffServer::setOnOffValue(EndpointId endpoint, chip::CommandId command,
                                  bool /*initiatedByLevelChange*/) {
    namespace OnOff = Clusters::OnOff;
    bool current = false;
    const Status readStatus = getOnOffValue(endpoint, &current);
    if (readStatus != Status::Success) {
        return readStatus;
    }
    bool wanted = current;
    if (command == OnOff::Commands::On::Id) {
        wanted = true;
    } else if (command == OnOff::Commands::Off::Id) {
        wanted = false;
    } else if (command == OnOff::Commands::Toggle::Id) {
        wanted = !current;
    } else {
        return Status::UnsupportedCommand;
    }
    // The side attributes are written even when the state does not change. For example, On while
    // already on still sets GlobalSceneControl to 1. OffWaitTime is cleared only when OnTime reads
    // successfully as zero.
    if (wanted) {
        // Lighting: turning on with no on-time clears the off-wait time.
        uint16_t onTime = 0;
        if (read_integer(endpoint, OnOff::Id, OnOff::Attributes::OnTime::Id, onTime) ==
                Status::Success &&
            onTime == 0) {
            write_integer<uint16_t>(endpoint, OnOff::Id, OnOff::Attributes::OffWaitTime::Id, 0,
                                    ZCL_INT16U_ATTRIBUTE_TYPE);
        }
        write_integer<uint8_t>(endpoint, OnOff::Id, OnOff::Attributes::GlobalSceneControl::Id, 1,
                               ZCL_BOOLEAN_ATTRIBUTE_TYPE);
    } else {
        // Turning off resets OnTime to 0. GlobalSceneControl is left as it is, which OffWithEffect
        // relies on.
        write_integer<uint16_t>(endpoint, OnOff::Id, OnOff::Attributes::OnTime::Id, 0,
                                ZCL_INT16U_ATTRIBUTE_TYPE);
    }
    // Only On or Off can reach here with no change, since Toggle always flips. OnOff is then not
    // rewritten.
    if (wanted == current) {
        return Status::Success;
    }
    return write_integer<uint8_t>(endpoint, OnOff::Id, OnOff::Attributes::OnOff::Id, wanted ? 1 : 0,
                                  ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}

// Applies StartUpOnOff once when the endpoint initialises. It returns with the stored OnOff
// untouched when the attribute is missing, unreadable or null (0xFF), when OnOff cannot be read,
// or when the value is not Off, On or Toggle. Example: stored OnOff is on and StartUpOnOff is
// Toggle, so 0 is written.
void OnOffServer::initOnOffServer(EndpointId endpoint) {
    namespace OnOff = Clusters::OnOff;
    uint8_t startUp = 0xFF;
    if (read_integer(endpoint, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id, startUp) !=
            Status::Success ||
        startUp == 0xFF) {
        return;  // null or absent: the stored OnOff stays
    }
    bool current = false;
    if (getOnOffValue(endpoint, &current) != Status::Success) {
        return;
    }
    bool wanted = current;
    switch (static_cast<OnOff::StartUpOnOffEnum>(startUp)) {
        case OnOff::StartUpOnOffEnum::kOff:
            wanted = false;
            break;
        case OnOff::StartUpOnOffEnum::kOn:
            wanted = true;
            break;
        case OnOff::StartUpOnOffEnum::kToggle:
            wanted = !current;
            break;
        default:
            return;
    }
    // The attribute is written only when the start-up rule actually changes the state.
    if (wanted != current) {
        write_integer<uint8_t>(endpoint, OnOff::Id, OnOff::Attributes::OnOff::Id, wanted ? 1 : 0,
                               ZCL_BOOLEAN_ATTRIBUTE_TYPE);
    }
}

// Framework hook for each endpoint's On/Off cluster init; it forwards to the singleton.
void emberAfOnOffClusterServerInitCallback(EndpointId endpoint) {
    OnOffServer::Instance().initOnOffServer(endpoint);
}

// No per-endpoint work is done on shutdown.
void MatterOnOffClusterServerShutdownCallback(EndpointId /*endpoint*/) {}

namespace {
// Runs the state change and reports its status as the command's status. It passes false because
// these are direct On/Off commands, not level changes. Returning true tells the dispatcher the
// command was handled.
bool answer_on_off(CommandHandler* commandObj, const ConcreteCommandPath& path,
                   chip::CommandId command) {
    commandObj->AddStatus(path,
                          OnOffServer::Instance().setOnOffValue(path.mEndpointId, command, false));
    return true;
}
}  // namespace

// Off, On and Toggle differ only in the command id passed on; all logic lives in setOnOffValue.
bool emberAfOnOffClusterOffCallback(CommandHandler* commandObj, const ConcreteCommandPath& path,
                                    const Clusters::OnOff::Commands::Off::DecodableType&) {
    return answer_on_off(commandObj, path, Clusters::OnOff::Commands::Off::Id);
}

bool emberAfOnOffClusterOnCallback(CommandHandler* commandObj, const ConcreteCommandPath& path,
                                   const Clusters::OnOff::Commands::On::DecodableType&) {
    return answer_on_off(commandObj, path, Clusters::OnOff::Commands::On::Id);
}

bool emberAfOnOffClusterToggleCallback(CommandHandler* commandObj, const ConcreteCommandPath& path,
                                       const Clusters::OnOff::Commands::Toggle::DecodableType&) {
    return answer_on_off(commandObj, path, Clusters::OnOff::Commands::Toggle::Id);
}

// GlobalSceneControl is cleared before switching off. The Off path of setOnOffValue does not touch
// that attribute, so the 0 survives. The effect fields of the command are not used.
bool emberAfOnOffClusterOffWithEffectCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OnOff::Commands::OffWithEffect::DecodableType&) {
    namespace OnOff = Clusters::OnOff;
    write_integer<uint8_t>(path.mEndpointId, OnOff::Id, OnOff::Attributes::GlobalSceneControl::Id,
                           0, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
    return answer_on_off(commandObj, path, OnOff::Commands::Off::Id);
}

// Handled as a plain On. No scene is recalled here; the On path of setOnOffValue sets
// GlobalSceneControl to 1.
bool emberAfOnOffClusterOnWithRecallGlobalSceneCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OnOff::Commands::OnWithRecallGlobalScene::DecodableType&) {
    return answer_on_off(commandObj, path, Clusters::OnOff::Commands::On::Id);
}

// When bit 0 of onOffControl is set and the device is off, the command succeeds without any
// change. Otherwise the device is turned on first, then OnTime and OffWaitTime are written from
// the command. That order matters: the On path may clear OffWaitTime when the stored OnTime is 0,
// and this would wipe the new value if it ran afterwards. Example: stored OnTime is 0, and the
// command carries onTime 100 and offWaitTime 50. setOnOffValue clears OffWaitTime, then 100 and 50
// are written. The reported status comes from setOnOffValue only.
bool emberAfOnOffClusterOnWithTimedOffCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OnOff::Commands::OnWithTimedOff::DecodableType& commandData) {
    namespace OnOff = Clusters::OnOff;
    constexpr uint8_t kAcceptOnlyWhenOn = 0x01;
    bool current = false;
    // The read status is ignored, so current stays false when OnOff cannot be read. With the
    // accept-only-when-on bit set, that case is answered as a no-op Success.
    OnOffServer::Instance().getOnOffValue(path.mEndpointId, &current);
    if ((commandData.onOffControl & kAcceptOnlyWhenOn) != 0 && !current) {
        commandObj->AddStatus(path, Status::Success);
        return true;
    }
    const Status status =
        OnOffServer::Instance().setOnOffValue(path.mEndpointId, OnOff::Commands::On::Id, false);
    write_integer<uint16_t>(path.mEndpointId, OnOff::Id, OnOff::Attributes::OnTime::Id,
                            commandData.onTime, ZCL_INT16U_ATTRIBUTE_TYPE);
    write_integer<uint16_t>(path.mEndpointId, OnOff::Id, OnOff::Attributes::OffWaitTime::Id,
                            commandData.offWaitTime, ZCL_INT16U_ATTRIBUTE_TYPE);
    commandObj->AddStatus(path, status);
    return true;
}

// ==== Identify ====

Identify* identify_servers = nullptr;

namespace chip::internal {
// No destructors run here. Until new Identify objects are constructed, find_identify returns null
// for every endpoint.
void ResetClusterServers() {
    identify_servers = nullptr;  // they lived in the previous boot's heap
}
}  // namespace chip::internal

namespace {

// Walks the list from its head and returns the first object on the endpoint. Because constructors
// push at the front, the most recently built object wins when two share an endpoint. It returns
// null when none match.
Identify* find_identify(EndpointId endpoint) {
    for (Identify* it = identify_servers; it != nullptr; it = it->nextIdentify) {
        if (it->mEndpoint == endpoint) {
            return it;
        }
    }
    return nullptr;
}

// Declared ahead because identify_follow_time arms this timer callback and identify_tick calls
// back into identify_follow_time.
void identify_tick(chip::System::Layer* layer, void* appState);

// Starts or stops identification to match IdentifyTime, and keeps the countdown running.
void identify_follow_time(Identify& identify) {
    // A failed read leaves remaining at 0, so an unreadable IdentifyTime stops identification.
    uint16_t remaining = 0;
    read_integer(identify.mEndpoint, Clusters::Identify::Id,
                 Clusters::Identify::Attributes::IdentifyTime::Id, remaining);
    if (remaining > 0) {
        // mActive makes the start callback fire only on the transition from idle to identifying,
        // not on every one-second re-arm.
        if (!identify.mActive) {
            identify.mActive = true;
            if (identify.mOnIdentifyStart != nullptr) {
                identify.mOnIdentifyStart(&identify);
            }
        }
        // One-shot 1000 ms timer, re-armed each time the time is still positive. The Identify
        // object itself is the timer context, so it must stay alive while a tick is pending.
        chip::DeviceLayer::SystemLayer().StartTimer(chip::System::Clock::Timeout(1000),
                                                    identify_tick, &identify);
    } else {
        // Cancels the pending tick for this object. The stop callback fires only if identification
        // had started.
        chip::DeviceLayer::SystemLayer().CancelTimer(identify_tick, &identify);
        if (identify.mActive) {
            identify.mActive = false;
            if (identify.mOnIdentifyStop != nullptr) {
                identify.mOnIdentifyStop(&identify);
            }
        }
    }
}

// One countdown step, which lowers IdentifyTime by one and stops at zero. A successful write that
// changes the value triggers the attribute-changed callback, which calls identify_follow_time.
// When the write fails or nothing changed (remaining was already 0), the direct call at the end
// keeps the timer and mActive consistent. Example: 1 goes to 0 and the change callback stops
// identification; 0 stays 0 and the direct call cancels the timer. A failed read returns without
// re-arming, so the countdown halts with mActive unchanged.
void identify_tick(chip::System::Layer* /*layer*/, void* appState) {
    auto* identify = static_cast<Identify*>(appState);
    uint16_t remaining = 0;
    if (read_integer(identify->mEndpoint, Clusters::Identify::Id,
                     Clusters::Identify::Attributes::IdentifyTime::Id,
                     remaining) != Status::Success) {
        return;
    }
    const uint16_t next = remaining > 0 ? static_cast<uint16_t>(remaining - 1) : 0;
    // The write runs the attribute-changed callback, which follows the new time.
    if (write_integer<uint16_t>(identify->mEndpoint, Clusters::Identify::Id,
                                Clusters::Identify::Attributes::IdentifyTime::Id, next,
                                ZCL_INT16U_ATTRIBUTE_TYPE) != Status::Success ||
        next == remaining) {
        identify_follow_time(*identify);
    }
}

}  // namespace

// Stores the callbacks and effect defaults, then links the object at the head of identify_servers.
// That link is how every Identify handler here finds it by endpoint.
Identify::Identify(EndpointId endpoint, onIdentifyStartCb onIdentifyStart,
                   onIdentifyStopCb onIdentifyStop,
                   Clusters::Identify::IdentifyTypeEnum identifyType,
                   onEffectIdentifierCb onEffectIdentifier,
                   Clusters::Identify::EffectIdentifierEnum effectIdentifier,
                   Clusters::Identify::EffectVariantEnum effectVariant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(onIdentifyStart),
      mOnIdentifyStop(onIdentifyStop),
      mIdentifyType(identifyType),
      mOnEffectIdentifier(onEffectIdentifier),
      mCurrentEffectIdentifier(effectIdentifier),
      mEffectVariant(effectVariant) {
    nextIdentify = identify_servers;
    identify_servers = this;
}

// Walks with a pointer to each link so unlinking the head and unlinking a middle node use the same
// code. An object no longer in the list, for example after ResetClusterServers, leaves the list
// unchanged.
Identify::~Identify() {
    Identify** link = &identify_servers;
    while (*link != nullptr) {
        if (*link == this) {
            *link = nextIdentify;
            break;
        }
        link = &(*link)->nextIdentify;
    }
}

// Copies the registered object's IdentifyType into attribute storage. With no object on the
// endpoint, the attribute keeps whatever it already holds.
void emberAfIdentifyClusterServerInitCallback(EndpointId endpoint) {
    Identify* identify = find_identify(endpoint);
    if (identify != nullptr) {
        write_integer<uint8_t>(
            endpoint, Clusters::Identify::Id, Clusters::Identify::Attributes::IdentifyType::Id,
            static_cast<uint8_t>(identify->mIdentifyType), ZCL_ENUM8_ATTRIBUTE_TYPE);
    }
}

// Runs for every IdentifyTime change, whether from an external write, the Identify command or the
// countdown's own write. That makes it the single point that starts or stops identification.
void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
    if (path.mAttributeId != Clusters::Identify::Attributes::IdentifyTime::Id) {
        return;
    }
    if (Identify* identify = find_identify(path.mEndpointId)) {
        identify_follow_time(*identify);
    }
}

// Only writes IdentifyTime and reports the write status; the attribute-changed callback does the
// starting and stopping. An identifyTime of 0 therefore stops identification.
bool emberAfIdentifyClusterIdentifyCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Identify::Commands::Identify::DecodableType& commandData) {
    commandObj->AddStatus(
        path, write_integer<uint16_t>(path.mEndpointId, Clusters::Identify::Id,
                                      Clusters::Identify::Attributes::IdentifyTime::Id,
                                      commandData.identifyTime, ZCL_INT16U_ATTRIBUTE_TYPE));
    return true;
}

// An endpoint with no registered Identify object gets UnsupportedEndpoint. Otherwise the
// identifier and variant are stored as cast, without range checks, before the effect callback runs
// so it can read them. Without a callback, StopEffect writes IdentifyTime 0 and any other effect
// writes 1, which the countdown ends after one tick.
bool emberAfIdentifyClusterTriggerEffectCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Identify::Commands::TriggerEffect::DecodableType& commandData) {
    Identify* identify = find_identify(path.mEndpointId);
    if (identify == nullptr) {
        commandObj->AddStatus(path, Status::UnsupportedEndpoint);
        return true;
    }
    identify->mCurrentEffectIdentifier =
        static_cast<Clusters::Identify::EffectIdentifierEnum>(commandData.effectIdentifier);
    identify->mEffectVariant =
        static_cast<Clusters::Identify::EffectVariantEnum>(commandData.effectVariant);
    if (identify->mOnEffectIdentifier != nullptr) {
        identify->mOnEffectIdentifier(identify);
        commandObj->AddStatus(path, Status::Success);
    } else {
        // Without an effect handler the effect is shown as a short identification.
        const uint16_t identifyTime =
            commandData.effectIdentifier ==
                    static_cast<uint8_t>(Clusters::Identify::EffectIdentifierEnum::kStopEffect)
                ? 0
                : 1;
        commandObj->AddStatus(
            path, write_integer<uint16_t>(path.mEndpointId, Clusters::Identify::Id,
                                          Clusters::Identify::Attributes::IdentifyTime::Id,
                                          identifyTime, ZCL_INT16U_ATTRIBUTE_TYPE));
    }
    return true;
}

// ==== Groups (no group data on this device: no group can be added) ====

void emberAfGroupsClusterServerInitCallback(EndpointId /*endpoint*/) {}

// No group is ever stored. Group 0 fails with ConstraintError and any other id with
// ResourceExhausted. The status goes into the response as its numeric code, and the requested id
// is echoed.
bool emberAfGroupsClusterAddGroupCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::AddGroup::DecodableType& commandData) {
    Clusters::Groups::Commands::AddGroupResponse::Type response;
    response.status = static_cast<uint8_t>(commandData.groupID == 0 ? Status::ConstraintError
                                                                    : Status::ResourceExhausted);
    response.groupID = commandData.groupID;
    commandObj->AddResponse(path, Clusters::Groups::Commands::AddGroupResponse::Id, response);
    return true;
}

// No group exists, so every view reports NotFound for the echoed id.
bool emberAfGroupsClusterViewGroupCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::ViewGroup::DecodableType& commandData) {
    Clusters::Groups::Commands::ViewGroupResponse::Type response;
    response.status = static_cast<uint8_t>(Status::NotFound);
    response.groupID = commandData.groupID;
    commandObj->AddResponse(path, Clusters::Groups::Commands::ViewGroupResponse::Id, response);
    return true;
}

// Answered with a bare Success status and no membership list.
bool emberAfGroupsClusterGetGroupMembershipCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::GetGroupMembership::DecodableType&) {
    commandObj->AddStatus(path, Status::Success);
    return true;
}

// Removing any group reports NotFound, since none is ever stored.
bool emberAfGroupsClusterRemoveGroupCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::RemoveGroup::DecodableType& commandData) {
    Clusters::Groups::Commands::RemoveGroupResponse::Type response;
    response.status = static_cast<uint8_t>(Status::NotFound);
    response.groupID = commandData.groupID;
    commandObj->AddResponse(path, Clusters::Groups::Commands::RemoveGroupResponse::Id, response);
    return true;
}

// Nothing is stored, so removing all groups trivially succeeds.
bool emberAfGroupsClusterRemoveAllGroupsCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::RemoveAllGroups::DecodableType&) {
    commandObj->AddStatus(path, Status::Success);
    return true;
}

// Same id rule as AddGroup, but reported as a plain status instead of a response.
bool emberAfGroupsClusterAddGroupIfIdentifyingCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::Groups::Commands::AddGroupIfIdentifying::DecodableType& commandData) {
    commandObj->AddStatus(
        path, commandData.groupID == 0 ? Status::ConstraintError : Status::ResourceExhausted);
    return true;
}

// ==== General Diagnostics ====

bool emberAfGeneralDiagnosticsClusterTestEventTriggerCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GeneralDiagnostics::Commands::TestEventTrigger::DecodableType&) {
    // No test event triggers are enabled on this device.
    commandObj->AddStatus(path, Status::ConstraintError);
    return true;
}

// The monotonic time is always filled. The POSIX time is filled only when the real-time clock
// reports success, and otherwise stays at the response type's default.
bool emberAfGeneralDiagnosticsClusterTimeSnapshotCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GeneralDiagnostics::Commands::TimeSnapshot::DecodableType&) {
    Clusters::GeneralDiagnostics::Commands::TimeSnapshotResponse::Type response;
    response.systemTimeMs = chip::System::Clock::GetMonotonicMilliseconds64().count();
    chip::System::Clock::Milliseconds64 realTime{0};
    if (chip::System::Clock::GetClock_RealTimeMS(realTime) == CHIP_NO_ERROR) {
        response.posixTimeMs = realTime.count();
    }
    commandObj->AddResponse(path, Clusters::GeneralDiagnostics::Commands::TimeSnapshotResponse::Id,
                            response);
    return true;
}

// ==== Administrator Commissioning ====

namespace {
// Administrator Commissioning's own status codes.
constexpr uint8_t kWindowBusy = 2;
// Cluster-specific status codes sent with AddClusterSpecificFailure.
constexpr uint8_t kPakeParameterError = 3;
constexpr uint8_t kWindowNotOpen = 4;
// The discriminator is a 12-bit value, so the accepted range is 0 to 4095.
constexpr uint16_t kMaxDiscriminator = 0xFFF;
// The PBKDF iteration range is inclusive: 1000 is accepted and 999 is rejected.
constexpr uint32_t kMinPbkdfIterations = 1000;
constexpr uint32_t kMaxPbkdfIterations = 100000;
// Salts shorter than 16 bytes are rejected; the upper bound comes from the EnhancedWindow salt
// buffer.
constexpr size_t kMinPbkdfSalt = 16;

// Every bound is inclusive. The salt's upper bound also guarantees that the later copy into
// window.salt fits.
bool window_fields_valid(
    const Clusters::AdministratorCommissioning::Commands::OpenCommissioningWindow::DecodableType&
        fields) {
    using chip::CommissioningWindowManager;
    const auto timeout = chip::System::Clock::Seconds32(fields.commissioningTimeout);
    return timeout >= CommissioningWindowManager::MinCommissioningTimeout() &&
           timeout <= CommissioningWindowManager::MaxCommissioningTimeout() &&
           fields.discriminator <= kMaxDiscriminator && fields.iterations >= kMinPbkdfIterations &&
           fields.iterations <= kMaxPbkdfIterations && fields.salt.size() >= kMinPbkdfSalt &&
           fields.salt.size() <= sizeof(CommissioningWindowManager::EnhancedWindow::salt);
}
}  // namespace

// Only an administrator on its operational session may let another commissioner in.
bool emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::AdministratorCommissioning::Commands::OpenCommissioningWindow::DecodableType&
        commandData) {
    // Checks run in a fixed order: accessing fabric known, field ranges, window or fail-safe busy,
    // verifier length, and only then opening. The first failing check decides the reported status.
    chip::Server& server = chip::Server::GetInstance();
    const chip::FabricIndex fabricIndex = commandObj->GetAccessingFabricIndex();
    const chip::FabricInfo* fabric = server.GetFabricTable().FindFabricWithIndex(fabricIndex);
    if (fabric == nullptr) {
        commandObj->AddStatus(path, Status::UnsupportedAccess);
        return true;
    }
    if (!window_fields_valid(commandData)) {
        commandObj->AddStatus(path, Status::InvalidCommand);
        return true;
    }
    // An open window or an armed fail-safe both count as busy and get cluster status 2.
    if (server.GetCommissioningWindowManager().IsCommissioningWindowOpen() ||
        server.GetFailSafeContext().IsFailSafeArmed()) {
        commandObj->AddClusterSpecificFailure(path, kWindowBusy, "window or fail-safe busy");
        return true;
    }
    chip::CommissioningWindowManager::EnhancedWindow window;
    // The verifier must match the window's verifier buffer size exactly; anything else gets
    // cluster status 3.
    if (commandData.PAKEPasscodeVerifier.size() != sizeof(window.verifier)) {
        commandObj->AddClusterSpecificFailure(path, kPakeParameterError, "verifier");
        return true;
    }
    std::memcpy(window.verifier, commandData.PAKEPasscodeVerifier.data(), sizeof(window.verifier));
    window.discriminator = commandData.discriminator;
    window.iterations = commandData.iterations;
    window.saltLength = commandData.salt.size();
    // saltLength was bounded by window_fields_valid, so this copy stays inside window.salt.
    std::memcpy(window.salt, commandData.salt.data(), window.saltLength);
    // The window records the opening administrator's fabric and that fabric's vendor id.
    window.fabricIndex = fabricIndex;
    window.vendorId = fabric->GetVendorId();
    const CHIP_ERROR err = server.GetCommissioningWindowManager().OpenEnhancedCommissioningWindow(
        chip::System::Clock::Seconds32(commandData.commissioningTimeout), window);
    // Any error from opening the window collapses to a generic Failure.
    commandObj->AddStatus(path, err == CHIP_NO_ERROR ? Status::Success : Status::Failure);
    return true;
}

// Revoking with no window open gets cluster status 4. Otherwise the fail-safe is forced to expire
// before the window closes, so both are ended by one command.
bool emberAfAdministratorCommissioningClusterRevokeCommissioningCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::AdministratorCommissioning::Commands::RevokeCommissioning::DecodableType&) {
    chip::Server& server = chip::Server::GetInstance();
    if (!server.GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
        commandObj->AddClusterSpecificFailure(path, kWindowNotOpen, "window not open");
        return true;
    }
    server.GetFailSafeContext().ForceFailSafeTimerExpiry();
    server.GetCommissioningWindowManager().CloseCommissioningWindow();
    commandObj->AddStatus(path, Status::Success);
    return true;
}

// ==== Operational Credentials ====

namespace {
// Numeric status codes carried in NOCResponse.statusCode.
constexpr uint8_t kNocStatusOk = 0;
constexpr uint8_t kNocStatusInvalidFabricIndex = 11;
constexpr uint8_t kNocStatusLabelConflict = 10;
// Buffer size used for the certification declaration and for each attestation certificate.
constexpr size_t kMaxCertificateSize = 600;
}  // namespace

// A missing provider gives Failure, even when the nonce is also wrong; otherwise the nonce must be
// exactly 32 bytes. The elements are encoded as a TLV structure with the timestamp written as 0.
// The session's attestation challenge is appended after them in the same buffer, and elements plus
// challenge are signed. Only the elements and the signature are returned.
bool emberAfOperationalCredentialsClusterAttestationRequestCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OperationalCredentials::Commands::AttestationRequest::DecodableType&
        commandData) {
    auto* provider = chip::Credentials::GetDeviceAttestationCredentialsProvider();
    if (provider == nullptr || commandData.attestationNonce.size() != 32) {
        commandObj->AddStatus(path, provider == nullptr ? Status::Failure : Status::InvalidCommand);
        return true;
    }
    // The provider shrinks cdSpan to the declaration's real length on success.
    uint8_t cd[kMaxCertificateSize];
    chip::MutableByteSpan cdSpan(cd);
    if (provider->GetCertificationDeclaration(cdSpan) != CHIP_NO_ERROR) {
        commandObj->AddStatus(path, Status::Failure, "no certification declaration");
        return true;
    }
    // Attestation elements: {1: CD, 2: nonce, 3: timestamp}.
    uint8_t elements[kMaxCertificateSize + 80];
    chip::TLV::TLVWriter writer;
    writer.Init(elements, sizeof(elements));
    chip::TLV::TLVType outer;
    CHIP_ERROR err =
        writer.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    if (err == CHIP_NO_ERROR) {
        err = writer.Put(chip::TLV::ContextTag(1), chip::ByteSpan(cdSpan.data(), cdSpan.size()));
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.Put(chip::TLV::ContextTag(2), commandData.attestationNonce);
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.Put(chip::TLV::ContextTag(3), static_cast<uint32_t>(0));
    }
    if (err == CHIP_NO_ERROR) {
        err = writer.EndContainer(outer);
    }
    uint8_t signature[chip::Crypto::kP256_ECDSA_Signature_Length_Raw];
    chip::MutableByteSpan signatureSpan(signature);
    // Taken after the container is closed, so it covers the whole structure.
    const size_t elementsLength = writer.GetLengthWritten();
    const chip::ByteSpan challenge = commandObj->GetAttestationChallenge();
    // Checked before the memcpy. Example: 400 bytes of elements plus a 16-byte challenge need 416
    // of the 680 available.
    if (err == CHIP_NO_ERROR && elementsLength + challenge.size() > sizeof(elements)) {
        err = CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (err == CHIP_NO_ERROR) {
        // The signature covers the session's challenge after the elements (never sent).
        if (!challenge.empty()) {
            std::memcpy(elements + elementsLength, challenge.data(), challenge.size());
        }
        err = provider->SignWithDeviceAttestationKey(
            chip::ByteSpan(elements, elementsLength + challenge.size()), signatureSpan);
    }
    // A failure at any step, from encoding to signing, is logged and answered with Failure.
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Attestation failed: %s", chip::ErrorStr(err));
        commandObj->AddStatus(path, Status::Failure);
        return true;
    }
    Clusters::OperationalCredentials::Commands::AttestationResponse::Type response;
    // The length excludes the appended challenge bytes.
    response.attestationElements = chip::ByteSpan(elements, elementsLength);
    response.attestationSignature = chip::ByteSpan(signatureSpan.data(), signatureSpan.size());
    commandObj->AddResponse(
        path, Clusters::OperationalCredentials::Commands::AttestationResponse::Id, response);
    return true;
}

// Certificate type 1 returns the device attestation certificate and type 2 the intermediate. A
// missing provider gives Failure; any other type gives InvalidCommand.
bool emberAfOperationalCredentialsClusterCertificateChainRequestCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OperationalCredentials::Commands::CertificateChainRequest::DecodableType&
        commandData) {
    constexpr uint8_t kDac = 1;
    constexpr uint8_t kPai = 2;
    auto* provider = chip::Credentials::GetDeviceAttestationCredentialsProvider();
    if (provider == nullptr ||
        (commandData.certificateType != kDac && commandData.certificateType != kPai)) {
        commandObj->AddStatus(path, provider == nullptr ? Status::Failure : Status::InvalidCommand);
        return true;
    }
    uint8_t certificate[kMaxCertificateSize];
    // The provider shrinks the span to the certificate's real length, which is what the response
    // carries.
    chip::MutableByteSpan span(certificate);
    const CHIP_ERROR err = commandData.certificateType == kDac
                               ? provider->GetDeviceAttestationCert(span)
                               : provider->GetProductAttestationIntermediateCert(span);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Certificate %u not available: %s",
                     static_cast<unsigned>(commandData.certificateType), chip::ErrorStr(err));
        commandObj->AddStatus(path, Status::Failure);
        return true;
    }
    Clusters::OperationalCredentials::Commands::CertificateChainResponse::Type response;
    response.certificate = chip::ByteSpan(span.data(), span.size());
    commandObj->AddResponse(
        path, Clusters::OperationalCredentials::Commands::CertificateChainResponse::Id, response);
    return true;
}

// Operational certificates are never replaced, so this command is always refused.
bool emberAfOperationalCredentialsClusterUpdateNOCCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OperationalCredentials::Commands::UpdateNOC::DecodableType&) {
    commandObj->AddStatus(path, Status::UnsupportedCommand, "certificates are not replaced");
    return true;
}

// A label longer than the fabric label limit gets ConstraintError. A label already used by another
// initialized fabric gets status 10. The accessing fabric is skipped, so setting its current label
// again succeeds. A failure to store gets status 11, and the fabric index is filled only on
// success.
bool emberAfOperationalCredentialsClusterUpdateFabricLabelCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OperationalCredentials::Commands::UpdateFabricLabel::DecodableType&
        commandData) {
    Clusters::OperationalCredentials::Commands::NOCResponse::Type response;
    const chip::FabricIndex fabricIndex = commandObj->GetAccessingFabricIndex();
    chip::FabricTable& fabrics = chip::Server::GetInstance().GetFabricTable();
    if (commandData.label.size() > chip::FabricInfo::kFabricLabelMaxLengthInBytes) {
        commandObj->AddStatus(path, Status::ConstraintError);
        return true;
    }
    for (const chip::FabricInfo& fabric : fabrics) {
        if (fabric.IsInitialized() && fabric.GetFabricIndex() != fabricIndex &&
            fabric.GetFabricLabel().data_equal(commandData.label)) {
            response.statusCode = kNocStatusLabelConflict;
            commandObj->AddResponse(
                path, Clusters::OperationalCredentials::Commands::NOCResponse::Id, response);
            return true;
        }
    }
    const CHIP_ERROR err = fabrics.SetFabricLabel(fabricIndex, commandData.label);
    response.statusCode = err == CHIP_NO_ERROR ? kNocStatusOk : kNocStatusInvalidFabricIndex;
    if (err == CHIP_NO_ERROR) {
        response.fabricIndex = fabricIndex;
    }
    commandObj->AddResponse(path, Clusters::OperationalCredentials::Commands::NOCResponse::Id,
                            response);
    return true;
}

namespace {
// A device whose last administrator left can only be reached again through a new
// commissioning, so it offers one with its own passcode.
void OpenWindowWithoutFabrics(chip::Server& server) {
    // Acts only when no fabric remains and no window is already open. A failure to open is logged,
    // not reported to the caller.
    chip::CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    if (server.GetFabricTable().FabricCount() != 0 || window.IsCommissioningWindowOpen()) {
        return;
    }
    ChipLogProgress(AppServer, "Last fabric removed; commissioning window opens");
    const CHIP_ERROR err = window.OpenBasicCommissioningWindow();
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Commissioning window not opened: %s", chip::ErrorStr(err));
    }
}
}  // namespace

// Status 0 with the removed index on success, and status 11 for any removal error. After a
// successful removal the device may open a basic commissioning window before the response is
// added.
bool emberAfOperationalCredentialsClusterRemoveFabricCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::OperationalCredentials::Commands::RemoveFabric::DecodableType& commandData) {
    Clusters::OperationalCredentials::Commands::NOCResponse::Type response;
    chip::Server& server = chip::Server::GetInstance();
    const CHIP_ERROR err = server.RemoveFabric(commandData.fabricIndex);
    response.statusCode = err == CHIP_NO_ERROR ? kNocStatusOk : kNocStatusInvalidFabricIndex;
    if (err == CHIP_NO_ERROR) {
        response.fabricIndex = commandData.fabricIndex;
        OpenWindowWithoutFabrics(server);
    }
    commandObj->AddResponse(path, Clusters::OperationalCredentials::Commands::NOCResponse::Id,
                            response);
    return true;
}

// ==== Group Key Management (no group keys on this device) ====

bool emberAfGroupKeyManagementClusterKeySetWriteCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GroupKeyManagement::Commands::KeySetWrite::DecodableType&) {
    // No key set can be stored, so every write reports ResourceExhausted.
    commandObj->AddStatus(path, Status::ResourceExhausted);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetReadCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GroupKeyManagement::Commands::KeySetRead::DecodableType&) {
    // No key set exists, so every read reports NotFound.
    commandObj->AddStatus(path, Status::NotFound);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetRemoveCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GroupKeyManagement::Commands::KeySetRemove::DecodableType&) {
    // No key set exists, so every remove reports NotFound.
    commandObj->AddStatus(path, Status::NotFound);
    return true;
}

bool emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback(
    CommandHandler* commandObj, const ConcreteCommandPath& path,
    const Clusters::GroupKeyManagement::Commands::KeySetReadAllIndices::DecodableType&) {
    // Answered with a bare Success status and no list of indices.
    commandObj->AddStatus(path, Status::Success);
    return true;
}
