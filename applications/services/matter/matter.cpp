/*
 * Runs the Matter stack of a single on/off endpoint and bridges it to the main processor over the
 * Intercom Matter channel. matter_srv creates the one MatterSrv and initialises memory and the
 * stack. init_internal then holds the stack lock while it opens the channel, waits for the
 * Initialization frame, installs the providers and starts the server, and it reports switch state,
 * fabric count and BackendReady last. Frames from the main side arrive on the Intercom receive
 * thread: Initialization and Commission are handled there, and the rest are scheduled as work on
 * the Matter thread. Stack events, attribute changes and fabric removals flow back as frames, and
 * a failed start-up leaves m_server_running false so that server work is refused.
 */
#include "matter/matter.h"

#include <cstring>
#include <new>

#include "intercom/intercom.h"
#include "krx/CryptoStorage.h"
#include "krx/DeviceInfoProviderImpl.h"
#include "krx/PlatformManagerImpl.h"
#include "matter/app/clusters/identify-server.h"
#include "matter/app/clusters/on-off-server.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/credentials/FabricTable.h"
#include "matter/setup_payload/SetupPayload.h"
#include "matter/support/CHIPMem.h"
#include "matter/support/SimulatedBoot.h"
#include "matter_zap/accessors.h"
#include "status_lights/status_lights.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "MatterSrv";
constexpr chip::EndpointId kOnOffEndpoint = 1;
// How long init_internal waits for the first Initialization frame; when it expires the server is
// never started.
constexpr uint32_t kInitializationTimeoutMs = 5000;
// The basic commissioning window that a Commission frame opens stays open for 900 seconds.
constexpr chip::System::Clock::Seconds32 kCommissioningWindowTimeout{900};
// The colour handed to the status lights for both the blink and the off preset of Identify.
constexpr Color kIdentifyColor = {0, 170, 255, 255};

using chip::DeviceLayer::PlatformMgr;
namespace Clusters = chip::app::Clusters;

// Declared ahead because the MatterSrv constructor passes them to m_identify; their bodies reach
// the service only through g_matter.
void matter_start_blinking(Identify* identify);
void matter_stop_blinking(Identify* identify);

// Reacts to a removed fabric by restarting DNS-SD advertising and reporting the new fabric count
// to the main side.
class KrxFabricTableDelegate final : public chip::FabricTable::Delegate {
  public:
    void OnFabricRemoved(const chip::FabricTable& table, chip::FabricIndex fabric_index) override;
};

}  // namespace

// The single service instance. Callbacks that get no context argument (Identify, the fabric
// delegate, scheduled work, the attribute callback) reach it through g_matter.
struct MatterSrv {
    // Opens the status_lights record and the semaphore that handle_initialization releases, and
    // ties Identify on endpoint 1 to the blink callbacks.
    MatterSrv()
        : m_status_lights(static_cast<StatusLights*>(teko_record_open("status_lights"))),
          m_initialization_received(teko_semaphore_alloc(1, 0)),
          m_identify(kOnOffEndpoint, matter_start_blinking, matter_stop_blinking,
                     Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator, nullptr,
                     Clusters::Identify::EffectIdentifierEnum::kBlink,
                     Clusters::Identify::EffectVariantEnum::kDefault) {}

    // init must succeed before run; matter_srv calls deinit in both cases.
    bool init();
    void run();
    void init_internal();
    void deinit();

    // Stays null until init_internal opens the channel, so attribute changes before then send
    // nothing.
    IntercomChannel* m_intercom_ch = nullptr;
    StatusLights* m_status_lights;
    TekoSemaphore* m_initialization_received;
    // init_internal initialises its static resources just before Server::Init uses them.
    chip::CommonCaseDeviceServerInitParams m_server_init_params;
    KrxFabricTableDelegate m_fabric_delegate;
    Identify m_identify;
    // Set by the first accepted Initialization frame; later ones only update the providers.
    bool m_initialization_seen = false;
    // Set under the stack lock once the server runs. Frames that act on the server are refused
    // without it: a start-up that failed leaves no server to act on.
    bool m_server_running = false;
};

namespace {

// Set by matter_srv before init, so it is valid for every callback that the stack or Intercom can
// invoke.
MatterSrv* g_matter = nullptr;

// Zeroes all 538 bytes, so the padding and any body field the sender leaves unset go out as zero,
// as the protocol requires.
MatterIntercomFrame frame_of(MatterIntercomFrameType type) {
    MatterIntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.type = type;
    return frame;
}

// Maps true to On (2) and false to Off (1); Unknown is never sent.
void send_switch_state(MatterSrv* matter, bool on) {
    MatterIntercomFrame frame = frame_of(MatterIntercomFrameTypeSwitchState);
    frame.switch_state.state = on ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(matter, &frame);
}

// Reads the count from the running server's fabric table. Every caller runs after Server::Init
// succeeded.
void send_fabric_count(MatterSrv* matter) {
    MatterIntercomFrame frame = frame_of(MatterIntercomFrameTypeFabricCountUpdate);
    frame.fabric_count_update.fabric_count =
        chip::Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(matter, &frame);
}

void send_commission_status(MatterSrv* matter, MatterCommissioningStatus status) {
    MatterIntercomFrame frame = frame_of(MatterIntercomFrameTypeCommissionStatus);
    frame.commission_status.status = status;
    matter_send_frame(matter, &frame);
}

// Both Identify callbacks ignore their argument and drive the status lights of g_matter.
void matter_start_blinking(Identify* /*identify*/) {
    status_lights_run_preset(g_matter->m_status_lights, StatusLightsPresetBlink, kIdentifyColor);
}

void matter_stop_blinking(Identify* /*identify*/) {
    status_lights_run_preset(g_matter->m_status_lights, StatusLightsPresetOff, kIdentifyColor);
}

void KrxFabricTableDelegate::OnFabricRemoved(const chip::FabricTable& /*table*/,
                                             chip::FabricIndex /*fabric_index*/) {
    matter_restart_dnssd();
    send_fabric_count(g_matter);
}

// Registered with the service as `arg`. Only a PASE session reports Started, so CASE sessions are
// ignored. Completion restarts DNS-SD and sends Complete, then the fabric count.
void matter_device_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg) {
    auto* matter = reinterpret_cast<MatterSrv*>(arg);
    switch (event->Type) {
        case chip::DeviceLayer::DeviceEventType::kSecureSessionEstablished:
            if (event->SecureSessionEstablished.SecureSessionType ==
                static_cast<uint8_t>(chip::DeviceLayer::SecureSessionType::kPASE)) {
                TEKO_LOG_D(kTag, "PASE established");
                send_commission_status(matter, MatterCommissioningStatusStarted);
            }
            break;
        case chip::DeviceLayer::DeviceEventType::kFailSafeTimerExpired:
            TEKO_LOG_D(kTag, "Fail-safe expired");
            send_commission_status(matter, MatterCommissioningStatusFailed);
            break;
        case chip::DeviceLayer::DeviceEventType::kCommissioningComplete:
            TEKO_LOG_D(kTag, "Commissioning complete");
            matter_restart_dnssd();
            send_commission_status(matter, MatterCommissioningStatusComplete);
            send_fabric_count(matter);
            break;
        default:
            break;
    }
}

// ---- work scheduled from the receive thread onto the Matter thread ----

// Runs on the Matter thread, where the event loop starts only after the start-up decided whether
// the server runs; frames received during the start-up are judged here, not on arrival.
bool server_running_for(const char* frame_name) {
    // Read on the Matter thread. init_internal sets it before the event loop starts, so by the
    // time any work runs it is settled.
    if (g_matter->m_server_running) {
        return true;
    }
    TEKO_LOG_W(kTag, "%s frame refused: the Matter server is not running", frame_name);
    return false;
}

// `arg` carries the frame's state byte. Any value other than On, including Unknown or an
// out-of-range byte, selects the Off command.
void set_switch_state_work(intptr_t arg) {
    if (!server_running_for("SwitchState")) {
        return;
    }
    const auto state = static_cast<MatterSwitchState>(arg);
    const chip::CommandId command = state == MatterSwitchStateOn
                                        ? Clusters::OnOff::Commands::On::Id
                                        : Clusters::OnOff::Commands::Off::Id;
    OnOffServer::Instance().setOnOffValue(kOnOffEndpoint, command, false);
}

// Off, On and Toggle map to the cluster's enum. Last, MAX and any other byte set the attribute to
// null.
void set_startup_mode_work(intptr_t arg) {
    const auto mode = static_cast<MatterSwitchStartupMode>(arg);
    using Clusters::OnOff::StartUpOnOffEnum;
    namespace StartUpOnOff = Clusters::OnOff::Attributes::StartUpOnOff;
    switch (mode) {
        case MatterSwitchStartupModeOff:
            StartUpOnOff::Set(kOnOffEndpoint, StartUpOnOffEnum::kOff);
            break;
        case MatterSwitchStartupModeOn:
            StartUpOnOff::Set(kOnOffEndpoint, StartUpOnOffEnum::kOn);
            break;
        case MatterSwitchStartupModeToggle:
            StartUpOnOff::Set(kOnOffEndpoint, StartUpOnOffEnum::kToggle);
            break;
        default:
            // Null keeps the previous state over a restart.
            StartUpOnOff::SetNull(kOnOffEndpoint);
            break;
    }
}

// Only schedules the reset, and only when the server is running.
void factory_reset_work(intptr_t /*arg*/) {
    if (server_running_for("Reset")) {
        chip::Server::ScheduleFactoryReset();
    }
}

// Scheduled only by handle_commission, after that function has seen m_server_running under the
// lock.
void open_commissioning_window_work(intptr_t /*arg*/) {
    chip::Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
        kCommissioningWindowTimeout, chip::CommissioningWindowAdvertisement::kAllSupported);
}

// ---- frames from the main processor (Intercom receive thread) ----

void handle_initialization(MatterSrv* matter, const MatterIntercomInitializationFrame& init) {
    TEKO_LOG_D(kTag, "Initialization frame");
    // The length comes from the wire and becomes a copy length, so anything above 512 drops the
    // whole frame. Exactly 512 is accepted.
    if (init.cd.length > kMatterCertificateDeclarationSize) {
        TEKO_LOG_E(kTag, "Initialization frame dropped: CD length %u exceeds %u",
                   static_cast<unsigned>(init.cd.length),
                   static_cast<unsigned>(kMatterCertificateDeclarationSize));
        return;
    }
    // One byte larger than the field and zero-filled, so a version string that uses all 20 bytes
    // still ends in a terminator.
    char version_text[kMatterHardwareVersionStrSize + 1] = {};
    std::memcpy(version_text, init.hardware_version_str, kMatterHardwareVersionStrSize);
    auto* dac = chip::Credentials::KRX::GetDeviceAttestationCredentialsProvider();
    auto* info = chip::DeviceLayer::KRX::GetDeviceInstanceInfoProvider();
    // The first frame arrives while the Matter thread holds the lock and waits for it; after
    // that the stack may be reading the providers, so they change only under the lock.
    const bool locked = matter->m_initialization_seen;
    if (locked) {
        PlatformMgr().LockChipStack();
    }
    dac->SetCertificationDeclaration(init.cd.data, init.cd.length);
    info->SetHardwareVersion(init.hardware_version_num, version_text);
    if (locked) {
        PlatformMgr().UnlockChipStack();
    }
    matter->m_initialization_seen = true;
    // Wakes init_internal on the first frame; later frames only update the providers.
    teko_semaphore_release(matter->m_initialization_received);
}

// Fills the frame's codes; returns whether both were generated.
bool fill_pairing_codes(MatterIntercomPairingCodesFrame& codes) {
    // The spans limit generation to the 256- and 27-byte frame fields.
    chip::MutableCharSpan qr(codes.qr_code, sizeof(codes.qr_code));
    chip::MutableCharSpan manual(codes.manual_code, sizeof(codes.manual_code));
    // The codes advertise on-network rendezvous only.
    const auto flags =
        static_cast<chip::RendezvousInformationFlags>(chip::RendezvousInformationFlag::kOnNetwork);
    const bool qr_ok = chip::GetQRCode(qr, flags) == CHIP_NO_ERROR;
    const bool manual_ok = chip::GetManualPairingCode(manual, flags) == CHIP_NO_ERROR;
    // Whatever a failed generation left behind is not a code.
    if (!qr_ok) {
        std::memset(codes.qr_code, 0, sizeof(codes.qr_code));
    }
    if (!manual_ok) {
        std::memset(codes.manual_code, 0, sizeof(codes.manual_code));
    }
    // Forces termination even when a generator filled its span completely.
    codes.qr_code[kMatterQrCodeSize - 1] = '\0';
    codes.manual_code[kMatterManualCodeSize - 1] = '\0';
    // Runs after termination so strnlen finds 11 or 21 digits. A 21-digit code grows to 26
    // characters plus the terminator, which exactly fills 27 bytes.
    matter_hyphenate_manual_code(codes.manual_code, kMatterManualCodeSize);
    return qr_ok && manual_ok;
}

// The lock is held by the Matter thread throughout its start-up, so under it the server's state
// is settled. Without a server no window opens and the main side gets a failed PairingCodes.
void handle_commission(MatterSrv* matter) {
    // The lock stays held through matter_send_frame, which waits without limit, so the lock is
    // released only once the link has taken the reply.
    TEKO_LOG_D(kTag, "Commission frame");
    PlatformMgr().LockChipStack();
    MatterIntercomFrame frame = frame_of(MatterIntercomFrameTypePairingCodes);
    if (matter->m_server_running) {
        // The window opens later on the Matter thread, after the lock is released, but the codes
        // are generated now. success is false when either code failed.
        PlatformMgr().ScheduleWork(open_commissioning_window_work);
        frame.pairing_codes.success = fill_pairing_codes(frame.pairing_codes);
    } else {
        TEKO_LOG_W(kTag, "Commission frame refused: the Matter server is not running");
    }
    matter_send_frame(matter, &frame);
    PlatformMgr().UnlockChipStack();
}

}  // namespace

// Runs on the Intercom receive thread. Only frames of exactly 538 bytes that carry a context are
// accepted.
void matter_handle_frame(const void* data, size_t size, void* context) {
    auto* matter = static_cast<MatterSrv*>(context);
    if (matter == nullptr || size != kMatterIntercomFrameSize) {
        TEKO_LOG_E(kTag, "Dropped a frame of %u bytes", static_cast<unsigned>(size));
        return;
    }
    const auto* frame = static_cast<const MatterIntercomFrame*>(data);
    // The type is read as a raw byte and validated before the frame is switched on as the enum.
    const uint8_t type = static_cast<const uint8_t*>(data)[0];
    if (!matter_frame_type_from_main(type)) {
        TEKO_LOG_E(kTag, "Dropped a frame of type %u", static_cast<unsigned>(type));
        return;
    }
    switch (frame->type) {
        case MatterIntercomFrameTypeInitialization:
            handle_initialization(matter, frame->initialization);
            break;
        case MatterIntercomFrameTypeSwitchState:
            TEKO_LOG_D(kTag, "SwitchState frame");
            // The state byte is copied into the work argument, so the scheduled work never reads
            // the frame afterwards.
            PlatformMgr().ScheduleWork(set_switch_state_work,
                                       static_cast<intptr_t>(frame->switch_state.state));
            break;
        case MatterIntercomFrameTypeSwitchStartupMode:
            TEKO_LOG_D(kTag, "SwitchStartupMode frame");
            PlatformMgr().ScheduleWork(set_startup_mode_work,
                                       static_cast<intptr_t>(frame->startup_mode.mode));
            break;
        case MatterIntercomFrameTypeReset:
            TEKO_LOG_D(kTag, "Reset frame");
            PlatformMgr().ScheduleWork(factory_reset_work);
            break;
        case MatterIntercomFrameTypeCommission:
            handle_commission(matter);
            break;
        // Types that pass the filter but need no action land here.
        default:
            break;
    }
}

// Blocks until the link accepts the frame. Anything short of a full 538-byte send fails
// teko_check.
void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    const size_t sent =
        intercom_tx(matter->m_intercom_ch, frame, kMatterIntercomFrameSize, TekoWaitForever);
    teko_check(sent == kMatterIntercomFrameSize);
}

// The event is zeroed before its type is set, so only kDnssdRestartNeeded carries meaning.
void matter_restart_dnssd() {
    chip::DeviceLayer::ChipDeviceEvent event;
    std::memset(&event, 0, sizeof(event));
    event.Type = chip::DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().PostEventOrDie(&event);
}

// The stack calls this after any attribute change. Only the OnOff attribute of the OnOff cluster
// is forwarded, and a nonzero first value byte means on. Changes that arrive before the channel is
// open are dropped.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path,
                                       uint8_t /*type*/, uint16_t size, uint8_t* value) {
    if (g_matter == nullptr || g_matter->m_intercom_ch == nullptr) {
        return;
    }
    if (path.mClusterId == Clusters::OnOff::Id &&
        path.mAttributeId == Clusters::OnOff::Attributes::OnOff::Id && size >= 1 &&
        value != nullptr) {
        send_switch_state(g_matter, value[0] != 0);
    }
}

// Memory is initialised first, then the stack. The first error stops the sequence and is logged in
// hex.
bool MatterSrv::init() {
    CHIP_ERROR err = chip::Platform::MemoryInit();
    if (err == CHIP_NO_ERROR) {
        err = PlatformMgr().InitChipStack();
    }
    if (err != CHIP_NO_ERROR) {
        TEKO_LOG_E(kTag, "Early initialization failed: 0x%lx",
                   static_cast<unsigned long>(err.AsInteger()));
        return false;
    }
    return true;
}

void MatterSrv::init_internal() {
    // Held for the whole start-up, so handle_commission, which takes the same lock, sees a settled
    // m_server_running.
    PlatformMgr().LockChipStack();
    CHIP_ERROR err = CHIP_NO_ERROR;
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    // Opened while the lock is held; the first Initialization frame is therefore handled without
    // locking and releases the semaphore below.
    m_intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, this);
    // Waits up to 5000 ms for the Initialization frame; on timeout no provider is installed and
    // the server never starts.
    if (teko_semaphore_acquire(m_initialization_received, kInitializationTimeoutMs) !=
        TekoStatusOk) {
        err = CHIP_ERROR_TIMEOUT;
    }
    if (err == CHIP_NO_ERROR) {
        // Providers are installed only after Initialization has set the certification declaration
        // and hardware version.
        chip::DeviceLayer::SetDeviceInfoProvider(chip::DeviceLayer::KRX::GetDeviceInfoProvider());
        chip::DeviceLayer::SetDeviceInstanceInfoProvider(
            chip::DeviceLayer::KRX::GetDeviceInstanceInfoProvider());
        chip::DeviceLayer::SetCommissionableDataProvider(
            chip::DeviceLayer::KRX::GetCommissionableDataProvider());
        chip::Credentials::SetDeviceAttestationCredentialsProvider(
            chip::Credentials::KRX::GetDeviceAttestationCredentialsProvider());
        err = m_server_init_params.InitializeStaticResourcesBeforeServerInit();
    }
    if (err == CHIP_NO_ERROR) {
        err = chip::Server::GetInstance().Init(m_server_init_params);
    }
    // The failure path unlocks and returns. run still enters the event loop, and m_server_running
    // stays false so server work is refused.
    if (err != CHIP_NO_ERROR) {
        PlatformMgr().UnlockChipStack();
        TEKO_LOG_E(kTag, "Initialization failed: 0x%lx",
                   static_cast<unsigned long>(err.AsInteger()));
        return;
    }
    // Set under the lock, before the handlers that depend on a running server are registered.
    m_server_running = true;
    chip::DeviceLayer::DeviceInfoProviderImpl::GetDefaultInstance().SetStorageDelegate(
        &chip::Server::GetInstance().GetPersistentStorage());
    PlatformMgr().AddEventHandler(matter_device_event, reinterpret_cast<intptr_t>(this));
    chip::Server::GetInstance().GetFabricTable().AddFabricDelegate(&m_fabric_delegate);

    // The stored on/off state is reported only when it can be read; the fabric count and
    // BackendReady follow in every case, with BackendReady last.
    bool on = false;
    if (Clusters::OnOff::Attributes::OnOff::Get(kOnOffEndpoint, &on) ==
        chip::Protocols::InteractionModel::Status::Success) {
        send_switch_state(this, on);
    }
    send_fabric_count(this);
    MatterIntercomFrame ready = frame_of(MatterIntercomFrameTypeBackendReady);
    matter_send_frame(this, &ready);
    PlatformMgr().UnlockChipStack();
}

// The event loop starts only after init_internal has finished, whatever its result.
void MatterSrv::run() {
    init_internal();
    PlatformMgr().RunEventLoop();
}

// Shuts the stack down, then suspends its own thread, so matter_srv reaches its return only if
// something resumes the thread.
void MatterSrv::deinit() {
    PlatformMgr().Shutdown();
    chip::DeviceLayer::PlatformMgrImpl().MarkUninitialized();
    teko_thread_suspend(teko_thread_get_current_id());
}

int32_t matter_srv(void* /*arg*/) {
#if OSTREL_TARGET_SIM
    // A simulated reboot: nothing of the previous boot's Matter objects may survive. The service
    // object goes first, while the stack it registered with still knows it.
    delete g_matter;
    g_matter = nullptr;
    chip::DeviceLayer::ResetPlatformForBoot();
    chip::ResetStackForSimulatedBoot();
#endif
    // g_matter is set before init, so any callback that fires during start-up finds the service.
    g_matter = new MatterSrv();
    if (g_matter->init()) {
        g_matter->run();
    }
    g_matter->deinit();
    return 0;
}
