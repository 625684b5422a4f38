// The server: start-up over persistent storage, the commissioning window, the fail-safe, the
// operational keys of fabrics, and the factory reset.
#include <cstdio>
#include <cstring>
#include <new>

#include "attribute_access.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemLayer.h"
#include "reset.h"
#include "server_network.h"

namespace chip {
namespace {

using app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum;
using DeviceLayer::ChipDeviceEvent;
using DeviceLayer::PlatformMgr;
using DeviceLayer::SystemLayer;

// The fabric added under the armed fail-safe (one byte), until commissioning completes.
constexpr char kPendingFabricKey[] = "g/fs/pf";

// Hands the event to the platform queue; a failure is only logged, so callers go on whether or not
// any listener ever hears of it.
void post_event(ChipDeviceEvent& event) {
    const CHIP_ERROR err = PlatformMgr().PostEvent(&event);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Failed to post event 0x%x: %s", static_cast<unsigned>(event.Type),
                     ErrorStr(err));
    }
}

// The value-initialised event leaves every payload field zero, so only the type carries meaning.
void post_simple_event(uint16_t type) {
    ChipDeviceEvent event{};
    event.Type = type;
    post_event(event);
}

// Formats the storage key of a fabric's operational keypair from its index in lowercase hex; for
// example, index 10 gives "f/a/o" and index 255 gives "f/ff/o".
struct OperationalKeyName {
    explicit OperationalKeyName(FabricIndex index) {
        std::snprintf(text, sizeof(text), "f/%x/o", static_cast<unsigned>(index));
    }
    char text[PersistentStorageDelegate::kKeyLengthMax + 1];
};

// The standard stores of the server parameters.
KvsPersistentStorageDelegate kvs_storage;
// These stores live for the whole program. InitializeStaticResourcesBeforeServerInit binds each
// one that needs storage to kvs_storage and publishes its address in the server parameters.
PersistentStorageOperationalKeystore operational_keystore;
PersistentStorageOpCertStore op_cert_store;
app::DefaultReportScheduler report_scheduler;
Crypto::DefaultSessionKeystore session_keystore;
Credentials::GroupDataProviderImpl group_data_provider;
SimpleSessionResumptionStorage session_resumption_storage;
Access::AccessControlDelegate access_delegate;
Access::AclStorage acl_storage;
app::SimpleSubscriptionResumptionStorage subscription_resumption_storage;

}  // namespace

// ---- Operational keys ----

CHIP_ERROR PersistentStorageOperationalKeystore::Init(PersistentStorageDelegate* storage) {
    // Every other keystore method checks mStorage. Until Init succeeds, they answer
    // CHIP_ERROR_INCORRECT_STATE, and HasOpKeypairForFabric answers false.
    VerifyOrReturnError(storage != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    return CHIP_NO_ERROR;
}

bool PersistentStorageOperationalKeystore::HasOpKeypairForFabric(FabricIndex fabricIndex) const {
    // Presence of the key decides the answer; the stored bytes are not parsed, so an unreadable
    // keypair still counts as present.
    return mStorage != nullptr && mStorage->SyncDoesKeyExist(OperationalKeyName(fabricIndex).text);
}

CHIP_ERROR PersistentStorageOperationalKeystore::NewOpKeypairForFabric(
    FabricIndex fabricIndex, Crypto::P256PublicKey& outPublicKey) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // The keypair is persisted before its public key is reported. If the write fails, outPublicKey
    // is left untouched and the new private key goes out of scope unsaved.
    Crypto::P256Keypair keypair;
    ReturnErrorOnFailure(keypair.Initialize(Crypto::ECPKeyTarget::ECDSA));
    Crypto::P256SerializedKeypair serialized;
    ReturnErrorOnFailure(keypair.Serialize(serialized));
    ReturnErrorOnFailure(mStorage->SyncSetKeyValue(OperationalKeyName(fabricIndex).text,
                                                   serialized.ConstBytes(),
                                                   static_cast<uint16_t>(serialized.Length())));
    outPublicKey = keypair.Pubkey();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOperationalKeystore::StoreOpKeypairForFabric(
    FabricIndex fabricIndex, const Crypto::P256Keypair& keypair) {
    // Overwrites any keypair already stored for the fabric, with no check that one exists.
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    Crypto::P256SerializedKeypair serialized;
    ReturnErrorOnFailure(keypair.Serialize(serialized));
    return mStorage->SyncSetKeyValue(OperationalKeyName(fabricIndex).text, serialized.ConstBytes(),
                                     static_cast<uint16_t>(serialized.Length()));
}

CHIP_ERROR PersistentStorageOperationalKeystore::SignWithOpKeypair(
    FabricIndex fabricIndex, const ByteSpan& message,
    Crypto::P256ECDSASignature& outSignature) const {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    Crypto::P256SerializedKeypair serialized;
    // size starts as the buffer's capacity, and SyncGetKeyValue replaces it with the stored
    // length. SetLength then records that length, so Deserialize sees exactly the bytes that were
    // read.
    uint16_t size = static_cast<uint16_t>(Crypto::kP256_SerializedKeypair_Length);
    ReturnErrorOnFailure(
        mStorage->SyncGetKeyValue(OperationalKeyName(fabricIndex).text, serialized.Bytes(), size));
    ReturnErrorOnFailure(serialized.SetLength(size));
    Crypto::P256Keypair keypair;
    // The private key is read and deserialised anew for each signature and exists in memory only
    // for the duration of this call.
    ReturnErrorOnFailure(keypair.Deserialize(serialized));
    return keypair.ECDSA_sign_msg(message.data(), message.size(), outSignature);
}

CHIP_ERROR PersistentStorageOperationalKeystore::RemoveOpKeypairForFabric(FabricIndex fabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // A missing key yields the storage's own error; RemoveFabric tolerates
    // CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND from here.
    return mStorage->SyncDeleteKeyValue(OperationalKeyName(fabricIndex).text);
}

// ---- Server parameters ----

CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    // kvs_storage is initialised first because every later store is initialised over it. Any
    // failure returns at once, leaving the remaining parameter pointers unset.
    ReturnErrorOnFailure(kvs_storage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgr()));
    persistentStorageDelegate = &kvs_storage;
    ReturnErrorOnFailure(operational_keystore.Init(&kvs_storage));
    operationalKeystore = &operational_keystore;
    ReturnErrorOnFailure(op_cert_store.Init(&kvs_storage));
    opCertStore = &op_cert_store;
    // The report scheduler, session keystore and access delegate are published without an Init
    // call here.
    reportScheduler = &report_scheduler;
    sessionKeystore = &session_keystore;
    ReturnErrorOnFailure(group_data_provider.Init(&kvs_storage));
    groupDataProvider = &group_data_provider;
    ReturnErrorOnFailure(session_resumption_storage.Init(&kvs_storage));
    sessionResumptionStorage = &session_resumption_storage;
    accessDelegate = &access_delegate;
    ReturnErrorOnFailure(acl_storage.Init(&kvs_storage));
    aclStorage = &acl_storage;
    ReturnErrorOnFailure(subscription_resumption_storage.Init(&kvs_storage));
    subscriptionResumptionStorage = &subscription_resumption_storage;
    return CHIP_NO_ERROR;
}

// ---- Server ----

namespace {
#if OSTREL_TARGET_SIM
void (*started_hook)() = nullptr;
#endif
alignas(Server) unsigned char server_storage[sizeof(Server)];
Server* server_instance = nullptr;
}  // namespace

// Placement-constructs the one Server in static storage on first use, so no heap allocation is
// made; later calls return the same object.
Server& Server::GetInstance() {
    if (server_instance == nullptr) {
        server_instance = new (server_storage) Server();
    }
    return *server_instance;
}

#if OSTREL_TARGET_SIM
// The hook runs at the end of each successful Init; passing nullptr turns it off.
void Server::SetStartedHook(void (*hook)()) {
    started_hook = hook;
}
#endif

namespace internal {
void ResetServer() {
    // A fresh server: no fabrics, no delegates, window closed, fail-safe disarmed.
    internal::NetworkForget();
    // Placement new builds a fresh Server over the same storage. NetworkForget has already dropped
    // the node pointer, so the network side is also rebuilt on its next use. kvs_storage is
    // reassigned a default delegate that is not yet bound to any store.
    server_instance = new (server_storage) Server();
    kvs_storage = KvsPersistentStorageDelegate();
}
}  // namespace internal

// Init runs only once per Server. The fabric table is loaded from storage before the fail-safe
// rollback below, because RemoveFabric looks the pending fabric up in it.
CHIP_ERROR Server::Init(const ServerInitParams& initParams) {
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(initParams.persistentStorageDelegate != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mOperationalServicePort = initParams.operationalServicePort;
    mUserDirectedCommissioningPort = initParams.userDirectedCommissioningPort;
    mStorage = initParams.persistentStorageDelegate;
    mOperationalKeystore = initParams.operationalKeystore;
    ReturnErrorOnFailure(mFabrics.Init(mStorage));
    mCommissioningWindowManager.SetServer(this);

    // A fail-safe that was armed when the device stopped has run out: a fabric added under it
    // is rolled back.
    bool failSafeArmed = false;
    // A persisted armed flag means the device stopped under a fail-safe. The pending fabric is
    // removed only if its stored value is exactly one byte long and names a fabric still in the
    // table; the flag is then cleared in every case.
    if (DeviceLayer::ConfigurationMgr().GetFailSafeArmed(failSafeArmed) == CHIP_NO_ERROR &&
        failSafeArmed) {
        ChipLogProgress(AppServer, "Fail-safe was armed at shutdown; rolled back");
        FabricIndex pending = kUndefinedFabricIndex;
        uint16_t size = sizeof(pending);
        if (mStorage->SyncGetKeyValue(kPendingFabricKey, &pending, size) == CHIP_NO_ERROR &&
            size == sizeof(pending) && mFabrics.FindFabricWithIndex(pending) != nullptr) {
            RemoveFabric(pending);
        }
        DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    }
    // The pending-fabric key is deleted whether or not anything was stored, so a stale index can
    // never be taken for the fabric of a later fail-safe.
    mStorage->SyncDeleteKeyValue(kPendingFabricKey);

    app::RegisterStackAttributeAccess();
    emberAfInit();
    // mInitialized is set before the network starts, so events coming from the network side find
    // the server usable.
    mInitialized = true;
    internal::NetworkStart();
    PlatformMgr().HandleServerStarted();
    ChipLogProgress(AppServer, "Server initialized: %u fabric(s)",
                    static_cast<unsigned>(mFabrics.FabricCount()));
#if OSTREL_TARGET_SIM
    if (started_hook != nullptr) {
        started_hook();
    }
#endif
    return CHIP_NO_ERROR;
}

// Does nothing unless Init succeeded. Disarming here, unlike expiry, keeps a fabric added under
// the fail-safe, because DisarmFailSafe only drops the pending-fabric key. The window and
// fail-safe are settled before the network and fabric table go down.
void Server::Shutdown() {
    VerifyOrReturn(mInitialized);
    mCommissioningWindowManager.CloseCommissioningWindow();
    if (mFailSafeContext.IsFailSafeArmed()) {
        mFailSafeContext.DisarmFailSafe();
    }
    internal::NetworkStop();
    emberAfShutdown();
    mFabrics.Shutdown();
    mInitialized = false;
}

void Server::ScheduleFactoryReset() {
    // The reset is deferred to the platform's work queue instead of running in the caller's
    // context; a scheduling failure is only logged.
    const CHIP_ERROR err = PlatformMgr().ScheduleWork(FactoryReset);
    if (err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Factory reset could not be scheduled: %s", ErrorStr(err));
    }
}

// Fabrics are removed one by one through RemoveFabric, so each one's keypair, credentials,
// sessions and advertisement go with it. The platform then performs the factory reset itself.
void Server::FactoryReset(intptr_t /*arg*/) {
    Server& server = GetInstance();
    ChipLogProgress(AppServer, "Factory reset");
    server.mCommissioningWindowManager.CloseCommissioningWindow();
    if (server.mFailSafeContext.IsFailSafeArmed()) {
        server.mFailSafeContext.DisarmFailSafe();
    }
    if (server.mInitialized) {
        for (const FabricInfo& fabric : server.mFabrics) {
            if (fabric.IsInitialized()) {
                server.RemoveFabric(fabric.GetFabricIndex());
            }
        }
    }
    PlatformMgr().HandleServerShuttingDown();
    DeviceLayer::ConfigurationMgr().InitiateFactoryReset();
}

CHIP_ERROR Server::AddFabricUnderFailSafe(const FabricTable::NewFabric& fabric,
                                          FabricIndex* outFabricIndex) {
    // With no keypair given, AddFabricWithKey generates and stores a new one for the fabric.
    return AddFabricWithKey(fabric, nullptr, outFabricIndex);
}

CHIP_ERROR Server::AddFabricUnderFailSafe(const FabricTable::NewFabric& fabric,
                                          const Crypto::P256Keypair& operationalKey,
                                          FabricIndex* outFabricIndex) {
    // The caller's keypair is stored as the fabric's operational key.
    return AddFabricWithKey(fabric, &operationalKey, outFabricIndex);
}

CHIP_ERROR Server::AddFabricWithKey(const FabricTable::NewFabric& fabric,
                                    const Crypto::P256Keypair* operationalKey,
                                    FabricIndex* outFabricIndex) {
    // Both overloads require a running server, an active PASE session, an armed fail-safe, and no
    // AddNOC yet under it. This allows one fabric per fail-safe.
    VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mCommissioningWindowManager.HasPaseSession() &&
                            mFailSafeContext.IsFailSafeArmed() &&
                            !mFailSafeContext.AddNocCommandHasBeenInvoked(),
                        CHIP_ERROR_INCORRECT_STATE);
    FabricIndex index = kUndefinedFabricIndex;
    ReturnErrorOnFailure(mFabrics.AddNewFabric(fabric, &index));
    // Without a keystore, no operational key is stored. If storing the key fails, the fabric is
    // deleted straight from the table, since no keypair exists yet to remove.
    if (mOperationalKeystore != nullptr) {
        Crypto::P256PublicKey generated;
        const CHIP_ERROR err =
            operationalKey != nullptr
                ? mOperationalKeystore->StoreOpKeypairForFabric(index, *operationalKey)
                : mOperationalKeystore->NewOpKeypairForFabric(index, generated);
        if (err != CHIP_NO_ERROR) {
            mFabrics.Delete(index);
            return err;
        }
    }
    // Remembered until commissioning completes, so that a reboot under the fail-safe rolls the
    // fabric back.
    const CHIP_ERROR pendingErr =
        mStorage->SyncSetKeyValue(kPendingFabricKey, &index, sizeof(index));
    // If the pending marker cannot be saved, a reboot could not roll the fabric back, so the full
    // RemoveFabric undoes both the fabric and its keypair.
    if (pendingErr != CHIP_NO_ERROR) {
        RemoveFabric(index);
        return pendingErr;
    }
    // Records the index, so that expiry of the fail-safe knows which fabric to roll back and a
    // second AddNOC is refused.
    mFailSafeContext.SetAddNocCommandInvoked(index);
    if (outFabricIndex != nullptr) {
        *outFabricIndex = index;
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR Server::RemoveFabric(FabricIndex fabricIndex) {
    // An unknown index returns CHIP_ERROR_NOT_FOUND before anything is touched. A failure to
    // remove the keypair is logged without stopping the removal, and a keypair that was already
    // missing is not even logged.
    VerifyOrReturnError(mFabrics.FindFabricWithIndex(fabricIndex) != nullptr, CHIP_ERROR_NOT_FOUND);
    if (mOperationalKeystore != nullptr) {
        const CHIP_ERROR err = mOperationalKeystore->RemoveOpKeypairForFabric(fabricIndex);
        if (err != CHIP_NO_ERROR && err != CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) {
            ChipLogError(AppServer, "Operational key of fabric 0x%x not removed: %s",
                         static_cast<unsigned>(fabricIndex), ErrorStr(err));
        }
    }
    internal::RemoveFabricCredentials(mStorage, fabricIndex);
    // The result is that of the table deletion. Re-advertising and the kFabricRemoved event happen
    // either way; the event is what lets the network node release the fabric's sessions.
    const CHIP_ERROR err = mFabrics.Delete(fabricIndex);
    internal::NetworkFabricsChanged();
    ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kFabricRemoved;
    event.FabricRemoved.fabricIndex = fabricIndex;
    post_event(event);
    return err;
}

// ---- Commissioning window ----

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(
    System::Clock::Seconds32 commissioningTimeout, CommissioningWindowAdvertisement /*mode*/) {
    // The advertisement mode is ignored, and a basic window opened over an already open window
    // replaces its status.
    return OpenWindow(commissioningTimeout, CommissioningWindowStatusEnum::kBasicWindowOpen);
}

CHIP_ERROR CommissioningWindowManager::OpenEnhancedCommissioningWindow(
    System::Clock::Seconds32 commissioningTimeout, const EnhancedWindow& window) {
    // Refused while any window is open. mEnhanced is filled before OpenWindow so the network side
    // can read it when the open event arrives, and it is reset if opening fails.
    VerifyOrReturnError(!IsCommissioningWindowOpen(), CHIP_ERROR_INCORRECT_STATE);
    mEnhanced = window;
    const CHIP_ERROR err =
        OpenWindow(commissioningTimeout, CommissioningWindowStatusEnum::kEnhancedWindowOpen);
    if (err != CHIP_NO_ERROR) {
        mEnhanced = EnhancedWindow();
    }
    return err;
}

const CommissioningWindowManager::EnhancedWindow* CommissioningWindowManager::GetEnhancedWindow()
    const {
    // Only an enhanced-open status exposes the parameters; a basic or closed window gives nullptr.
    return mWindowStatus == CommissioningWindowStatusEnum::kEnhancedWindowOpen ? &mEnhanced
                                                                               : nullptr;
}

CHIP_ERROR CommissioningWindowManager::OpenWindow(System::Clock::Seconds32 commissioningTimeout,
                                                  CommissioningWindowStatusEnum status) {
    // The timeout must be between 1 second and MaxCommissioningTimeout(). It is converted to
    // milliseconds, so 180 s becomes 180000 ms. The timer starts before any state changes, so a
    // timer failure leaves the window as it was.
    VerifyOrReturnError(
        commissioningTimeout.count() > 0 && commissioningTimeout <= MaxCommissioningTimeout(),
        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(
        SystemLayer().StartTimer(System::Clock::Timeout(commissioningTimeout.count() * 1000u),
                                 HandleCommissioningWindowTimeout, this));
    const bool wasOpen = IsCommissioningWindowOpen();
    mWindowStatus = status;
    mFailedPaseAttempts = 0;
    ChipLogProgress(
        AppServer, "%sommissioning window opened for %u s",
        status == CommissioningWindowStatusEnum::kEnhancedWindowOpen ? "Enhanced c" : "C",
        static_cast<unsigned>(commissioningTimeout.count()));
    // The open event is posted only on the change from closed to open; a repeated open resets the
    // status and failure count silently.
    if (!wasOpen) {
        post_simple_event(DeviceLayer::DeviceEventType::kCommissioningWindowOpened);
    }
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::CloseCommissioningWindow() {
    // Does nothing on a closed window, so closing twice posts one close event.
    VerifyOrReturn(IsCommissioningWindowOpen());
    ChipLogProgress(AppServer, "Commissioning window closed");
    Cleanup();
    post_simple_event(DeviceLayer::DeviceEventType::kCommissioningWindowClosed);
}

// Clears all per-window state, including the PASE flag and any enhanced parameters, without
// posting an event; CloseCommissioningWindow adds the event.
void CommissioningWindowManager::Cleanup() {
    SystemLayer().CancelTimer(HandleCommissioningWindowTimeout, this);
    mWindowStatus = CommissioningWindowStatusEnum::kWindowNotOpen;
    mPaseSessionActive = false;
    mFailedPaseAttempts = 0;
    mEnhanced = EnhancedWindow();
}

System::Clock::Timeout CommissioningWindowManager::GetRemainingTime() const {
    // A closed window reports zero; an open one reports what the system layer has left on the
    // window's timer.
    if (!IsCommissioningWindowOpen()) {
        return System::Clock::kZero;
    }
    return SystemLayer().GetRemainingTime(HandleCommissioningWindowTimeout,
                                          const_cast<CommissioningWindowManager*>(this));
}

void CommissioningWindowManager::HandleCommissioningWindowTimeout(System::Layer* /*layer*/,
                                                                  void* appState) {
    // appState is the manager that OpenWindow registered with the timer.
    static_cast<CommissioningWindowManager*>(appState)->WindowTimedOut();
}

void CommissioningWindowManager::WindowTimedOut() {
    ChipLogProgress(AppServer, "Commissioning window timed out");
    CloseCommissioningWindow();
}

// Checks a passcode locally by regenerating a verifier from the provider's iteration count and
// salt and comparing it with the stored one. Success marks PASE as established under local session
// id 1.
CHIP_ERROR CommissioningWindowManager::EstablishPaseSession(uint32_t passcode) {
    VerifyOrReturnError(IsCommissioningWindowOpen(), CHIP_ERROR_INCORRECT_STATE);
    DeviceLayer::CommissionableDataProvider* provider =
        DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnError(provider != nullptr, CHIP_ERROR_INCORRECT_STATE);

    uint32_t iterations = 0;
    uint8_t salt[Crypto::kSpake2p_Max_PBKDF_Salt_Length];
    MutableByteSpan saltSpan(salt);
    uint8_t verifierBytes[Crypto::kSpake2p_VerifierSerialized_Length];
    MutableByteSpan verifierSpan(verifierBytes);
    size_t verifierLength = 0;
    ReturnErrorOnFailure(provider->GetSpake2pIterationCount(iterations));
    ReturnErrorOnFailure(provider->GetSpake2pSalt(saltSpan));
    ReturnErrorOnFailure(provider->GetSpake2pVerifier(verifierSpan, verifierLength));
    Crypto::Spake2pVerifier expected;
    ReturnErrorOnFailure(expected.Deserialize(ByteSpan(verifierBytes, verifierLength)));

    Crypto::Spake2pVerifier offered;
    const CHIP_ERROR err = offered.Generate(iterations, saltSpan, passcode);
    // A generation error is returned as it is, and a mismatch becomes
    // CHIP_ERROR_INVALID_PASE_PARAMETER. Both count as a failed attempt.
    if (err != CHIP_NO_ERROR || !offered.Matches(expected)) {
        HandlePaseFailed();
        return err != CHIP_NO_ERROR ? err : CHIP_ERROR_INVALID_PASE_PARAMETER;
    }
    HandlePaseEstablished(1);
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::HandlePaseFailed() {
    // Counts consecutive failures. Reaching kMaxFailedPaseAttempts closes the window, and Cleanup
    // then zeroes the count for the next window.
    ++mFailedPaseAttempts;
    ChipLogError(SecureChannel, "PASE failed: wrong passcode (attempt %u)",
                 static_cast<unsigned>(mFailedPaseAttempts));
    if (mFailedPaseAttempts >= kMaxFailedPaseAttempts) {
        CloseCommissioningWindow();
    }
}

void CommissioningWindowManager::HandlePaseEstablished(uint16_t localSessionId) {
    // Success zeroes the failure count. The event names no node or fabric, because PASE precedes
    // any fabric.
    mFailedPaseAttempts = 0;
    mPaseSessionActive = true;
    ChipLogProgress(SecureChannel, "PASE session established");
    ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.PeerNodeId = kUndefinedNodeId;
    event.SecureSessionEstablished.FabricIndex = kUndefinedFabricIndex;
    event.SecureSessionEstablished.SecureSessionType =
        static_cast<uint8_t>(DeviceLayer::SecureSessionType::kPASE);
    event.SecureSessionEstablished.LocalSessionId = localSessionId;
    post_event(event);
}

void CommissioningWindowManager::OnCommissioningComplete() {
    ChipLogProgress(AppServer, "Commissioning completed; window closes");
    // Closing also clears the PASE flag and any enhanced parameters, through Cleanup.
    CloseCommissioningWindow();
}

void CommissioningWindowManager::OnFailSafeExpired() {
    // The commissioner must start over with a new session; the window stays open while its
    // time lasts.
    mPaseSessionActive = false;
}

// ---- Fail-safe ----

namespace app {

CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabricIndex,
                                        System::Clock::Seconds16 expiry) {
    // A zero expiry disarms at once through the expiry path, which rolls back an added fabric.
    // When nothing is armed, it is a no-op.
    if (expiry.count() == 0) {
        if (mFailSafeArmed) {
            ForceFailSafeTimerExpiry();
        }
        return CHIP_NO_ERROR;
    }
    // The timer is restarted on every call. The fabric index, the AddNOC flag and the persisted
    // armed flag are set only on first arming, so re-arming extends the time without forgetting a
    // fabric already added.
    ReturnErrorOnFailure(SystemLayer().StartTimer(System::Clock::Timeout(expiry.count() * 1000u),
                                                  HandleArmFailSafeTimer, this));
    if (!mFailSafeArmed) {
        mFailSafeArmed = true;
        mAddNocCommandHasBeenInvoked = false;
        mFabricIndex = accessingFabricIndex;
        DeviceLayer::ConfigurationMgr().SetFailSafeArmed(true);
    }
    ChipLogProgress(FabricProvisioning, "Fail-safe armed for %u s",
                    static_cast<unsigned>(expiry.count()));
    return CHIP_NO_ERROR;
}

void FailSafeContext::DisarmFailSafe() {
    // The timer is cancelled first so it cannot fire into a disarmed context. Dropping the
    // pending-fabric key when AddNOC ran is what makes that fabric permanent on a clean disarm.
    SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
    if (mAddNocCommandHasBeenInvoked && Server::GetInstance().IsInitialized()) {
        Server::GetInstance().GetPersistentStorage().SyncDeleteKeyValue(kPendingFabricKey);
    }
    mFailSafeArmed = false;
    mAddNocCommandHasBeenInvoked = false;
    mFabricIndex = kUndefinedFabricIndex;
    internal::DiscardPendingCredentials();
    DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
}

void FailSafeContext::ForceFailSafeTimerExpiry() {
    // Does nothing unless armed; otherwise it runs the expiry at once instead of waiting for the
    // timer.
    VerifyOrReturn(mFailSafeArmed);
    SystemLayer().CancelTimer(HandleArmFailSafeTimer, this);
    FailSafeTimerExpired();
}

void FailSafeContext::HandleArmFailSafeTimer(System::Layer* /*layer*/, void* appState) {
    static_cast<FailSafeContext*>(appState)->FailSafeTimerExpired();
}

void FailSafeContext::FailSafeTimerExpired() {
    ChipLogProgress(FabricProvisioning, "Fail-safe timer expired");
    // The index and flag are copied because DisarmFailSafe clears them. The copies decide the
    // rollback and fill the event, whose update flag is always false.
    const FabricIndex fabricIndex = mFabricIndex;
    const bool addNocInvoked = mAddNocCommandHasBeenInvoked;
    DisarmFailSafe();
    Server& server = Server::GetInstance();
    // A fabric added under this fail-safe is rolled back.
    if (addNocInvoked && fabricIndex != kUndefinedFabricIndex) {
        server.RemoveFabric(fabricIndex);
    }
    // The window stays open but forgets its PASE session, so the commissioner must establish a new
    // one.
    server.GetCommissioningWindowManager().OnFailSafeExpired();
    ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    event.FailSafeTimerExpired.fabricIndex = fabricIndex;
    event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = addNocInvoked;
    event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = false;
    post_event(event);
}

}  // namespace app
}  // namespace chip
