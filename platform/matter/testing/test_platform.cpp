/*
 * Stands in for the device platform in tests, backing every stack hook (platform manager, system
 * layer, configuration, connectivity, key-value store, diagnostics, clock, logging and random
 * bytes) with one process-wide State that TestPlatform resets on construction. Time moves only
 * when the test calls Advance, which fires due timers in time order and drains the posted-event
 * queue after each one. Posted events and scheduled work wait in that queue until RunPending
 * dispatches them on the caller's thread. Stored keys and config survive Restart but not a new
 * TestPlatform or a factory reset.
 */
#include "test_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/ConnectivityManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/platform/DiagnosticDataProvider.h"
#include "matter/platform/KeyValueStoreManager.h"
#include "matter/platform/PlatformManager.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemLayer.h"
#include "tinycrypt/ecc.h"

namespace matter_test {
namespace {

using namespace chip;
using namespace chip::DeviceLayer;

// Holds all test-visible state. A fresh value per TestPlatform keeps tests apart, and the
// generator's fixed seed makes every value drawn through DRBG_get_bytes repeat from run to run.
struct State {
    uint64_t now_ms = 0;
    std::deque<ChipDeviceEvent> queue;
    std::vector<ChipDeviceEvent> events;
    std::vector<AttributeChange> changes;
    // Config values are keyed by the TestConfig key numbers, each stored as its raw bytes.
    std::map<std::string, std::vector<uint8_t>> kvs;
    std::map<uint32_t, std::vector<uint8_t>> config;
    std::string log;
    std::mt19937 random{1234};
    int factory_resets = 0;
};
// Null while no TestPlatform exists; the free hooks at the end of the file check it.
State* state = nullptr;

// ---- Platform manager ----

class TestPlatformManager final : public Internal::GenericPlatformManagerImpl<TestPlatformManager> {
  protected:
    CHIP_ERROR _InitChipStack() override { return CHIP_NO_ERROR; }
    // Work is wrapped in a kCallWorkFunct event and queued like any other event. It then runs in
    // order with the other events during RunPending, never inside this call.
    CHIP_ERROR _ScheduleWork(AsyncWorkFunct funct, intptr_t arg) override {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kCallWorkFunct;
        event.CallWorkFunct.WorkFunct = funct;
        event.CallWorkFunct.Arg = arg;
        return _PostEvent(&event);
    }
    // Nothing runs on another thread or in a loop of its own. The lock calls do nothing, the lock
    // check always reports held so the stack's asserts pass, and events move only when RunPending
    // drains the queue.
    void _RunEventLoop() override {}
    void _LockChipStack() override {}
    void _UnlockChipStack() override {}
    bool _IsChipStackLockedByCurrentThread() override { return true; }
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override {
        state->queue.push_back(*event);
        return CHIP_NO_ERROR;
    }
    // Stack timers live in TestSystemLayer, so there is nothing to start here.
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout) override { return CHIP_NO_ERROR; }
};
TestPlatformManager platform_manager;

// ---- System layer ----

class TestSystemLayer final : public System::Layer {
  public:
    CHIP_ERROR Init() override {
        mInitialized = true;
        return CHIP_NO_ERROR;
    }
    // Drops every pending timer without firing it and returns their nodes to the pool.
    void Shutdown() override {
        mList.Clear();
        mPool.ReleaseAll();
        mInitialized = false;
    }
    bool IsInitialized() const override { return mInitialized; }
    // Cancels any timer with the same callback and appState first, so each pair has at most one
    // timer, due at the virtual now plus delay. At most 32 can be pending; past that this fails
    // with CHIP_ERROR_NO_MEMORY.
    CHIP_ERROR StartTimer(System::Clock::Timeout delay, System::TimerCompleteCallback callback,
                          void* appState) override {
        CancelTimer(callback, appState);
        System::TimerNode* node = mPool.Create(
            System::Clock::Timestamp(state->now_ms + delay.count()), callback, appState);
        if (node == nullptr) {
            return CHIP_ERROR_NO_MEMORY;
        }
        mList.Add(node);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR ExtendTimerTo(System::Clock::Timeout delay, System::TimerCompleteCallback callback,
                             void* appState) override {
        // This only pushes the due time later. With 300 ms left, a 500 ms request restarts the
        // timer at now+500, while a 100 ms request leaves it as is.
        if (GetRemainingTime(callback, appState) < delay) {
            return StartTimer(delay, callback, appState);
        }
        return CHIP_NO_ERROR;
    }
    bool IsTimerActive(System::TimerCompleteCallback callback, void* appState) override {
        return mList.Find(callback, appState) != nullptr;
    }
    System::Clock::Timeout GetRemainingTime(System::TimerCompleteCallback callback,
                                            void* appState) override {
        return mList.GetRemainingTime(callback, appState, System::Clock::Timestamp(state->now_ms));
    }
    void CancelTimer(System::TimerCompleteCallback callback, void* appState) override {
        if (System::TimerNode* node = mList.Remove(callback, appState)) {
            mPool.Release(node);
        }
    }
    // Work becomes a zero-delay timer, so it runs at the next Advance, even Advance(0), and not at
    // RunPending.
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback callback, void* appState) override {
        return StartTimer(System::Clock::kZero, callback, appState);
    }
    // Fires the earliest timer due at or before `until`; false when none.
    bool FireNext(uint64_t until) {
        // Pops only a timer due at or before `until`; the +1 turns PopIfEarlier's strict bound
        // into an inclusive one. The clock jumps forward to the due time but never back, so an
        // overdue timer fires at the current time.
        System::TimerNode* node = mList.PopIfEarlier(System::Clock::Timestamp(until + 1));
        if (node == nullptr) {
            return false;
        }
        if (node->awakenTime.count() > state->now_ms) {
            state->now_ms = node->awakenTime.count();
        }
        // The node is copied and released before its callback runs, so the callback can start a
        // new timer, even the same one, and reuse the slot.
        System::TimerNode fired = *node;
        mPool.Release(node);
        fired.callback(this, fired.appState);
        return true;
    }

  private:
    bool mInitialized = false;
    System::TimerList mList;
    System::TimerPool<32> mPool;
};
TestSystemLayer system_layer;

// ---- Configuration ----

struct TestConfig {
    // The keys only need to be distinct: they index State::config, which factory reset clears.
    static constexpr uint32_t kConfigKey_UniqueId = 1;
    static constexpr uint32_t kConfigKey_RegulatoryLocation = 2;
    static constexpr uint32_t kConfigKey_CountryCode = 3;
    static constexpr uint32_t kConfigKey_FailSafeArmed = 4;
    static constexpr uint32_t kConfigKey_BootReason = 5;
    static constexpr uint32_t kConfigKey_RebootCount = 6;
    static constexpr uint32_t kConfigKey_TotalOperationalHours = 7;

    template <typename T>
    static CHIP_ERROR ReadConfigValue(uint32_t key, T& value) {
        auto it = state->config.find(key);
        if (it == state->config.end()) {
            return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
        }
        if (it->second.size() != sizeof(T)) {
            return CHIP_ERROR_INVALID_ARGUMENT;
        }
        std::memcpy(&value, it->second.data(), sizeof(T));
        return CHIP_NO_ERROR;
    }
    template <typename T>
    static CHIP_ERROR WriteConfigValue(uint32_t key, T value) {
        state->config[key].assign(reinterpret_cast<uint8_t*>(&value),
                                  reinterpret_cast<uint8_t*>(&value) + sizeof(T));
        return CHIP_NO_ERROR;
    }
    static CHIP_ERROR ReadConfigValueStr(uint32_t key, char* buffer, size_t size, size_t& length) {
        auto it = state->config.find(key);
        if (it == state->config.end()) {
            return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND;
        }
        // The buffer needs room for the stored text plus a terminator: 4 stored bytes fit a 5-byte
        // buffer, but 5 do not.
        if (it->second.size() >= size) {
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, it->second.data(), it->second.size());
        buffer[it->second.size()] = '\0';
        length = it->second.size();
        return CHIP_NO_ERROR;
    }
    static CHIP_ERROR WriteConfigValueStr(uint32_t key, const char* text, size_t length) {
        state->config[key].assign(text, text + length);
        return CHIP_NO_ERROR;
    }
};

class TestConfigurationManager final
    : public Internal::GenericConfigurationManagerImpl<TestConfig> {
  public:
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override {
        version = 3;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buffer, size_t size) override {
        std::snprintf(buffer, size, "3");
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t*) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetCommissionableDeviceName(char* buffer, size_t size) override {
        std::snprintf(buffer, size, "Test");
        return CHIP_NO_ERROR;
    }
    // Counts the request and wipes stored keys and config at once. Nothing is restarted here.
    void InitiateFactoryReset() override {
        ++state->factory_resets;
        state->kvs.clear();
        state->config.clear();
    }
    CHIP_ERROR ReadPersistedStorageValue(Key, uint32_t&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR WritePersistedStorageValue(Key, uint32_t) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    void RunConfigUnitTest() override {}
};
TestConfigurationManager configuration_manager;

class TestConnectivityManager final : public ConnectivityManager {
  protected:
    CHIP_ERROR _Init() override { return CHIP_NO_ERROR; }
    void _Shutdown() override {}
    // Every event dispatched to the connectivity manager is kept for Events(), in dispatch order.
    void _OnPlatformEvent(const ChipDeviceEvent* event) override {
        state->events.push_back(*event);
    }
};
TestConnectivityManager connectivity_manager;

// ---- Stores and providers ----

class TestKvs final : public PersistedStorage::KeyValueStoreManager {
  protected:
    // Copies what fits from `offset` on and reports the count in *read. A 10-byte value read at
    // offset 4 into 4 bytes copies 4 and returns CHIP_ERROR_BUFFER_TOO_SMALL, since 6 were left.
    // An offset at or past the end copies nothing and succeeds.
    CHIP_ERROR _Get(const char* key, void* value, size_t size, size_t* read,
                    size_t offset) override {
        auto it = state->kvs.find(key);
        if (it == state->kvs.end()) {
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        }
        const size_t available = it->second.size() > offset ? it->second.size() - offset : 0;
        const size_t copied = available < size ? available : size;
        if (copied > 0) {
            std::memcpy(value, it->second.data() + offset, copied);
        }
        if (read != nullptr) {
            *read = copied;
        }
        return available > size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    }
    CHIP_ERROR _Put(const char* key, const void* value, size_t size) override {
        const auto* bytes = static_cast<const uint8_t*>(value);
        state->kvs[key].assign(bytes, bytes + size);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR _Delete(const char* key) override {
        // erase returns how many entries it removed, 1 or 0, so deleting a missing key reports not
        // found.
        return state->kvs.erase(key) == 1 ? CHIP_NO_ERROR
                                          : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
};
TestKvs kvs;

class TestDiagnostics final : public DiagnosticDataProvider {
  public:
    // Fixed answers: reboot count 7, boot reason unspecified, 0 operational hours, no thread
    // metrics and no faults. Interfaces, uptime and heap figures are unavailable.
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface**) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    void ReleaseNetworkInterfaces(NetworkInterface*) override {}
    CHIP_ERROR GetRebootCount(uint16_t& count) override {
        count = 7;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetBootReason(BootReasonType& reason) override {
        reason = BootReasonType::kUnspecified;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        hours = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetUpTime(uint64_t&) override { return CHIP_ERROR_UNSUPPORTED_ATTRIBUTE; }
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** list) override {
        *list = nullptr;
        return CHIP_NO_ERROR;
    }
    void ReleaseThreadMetrics(ThreadMetrics*) override {}
    bool SupportsWatermarks() override { return true; }
    CHIP_ERROR GetCurrentHeapFree(uint64_t&) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetCurrentHeapUsed(uint64_t&) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) override {
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetActiveHardwareFaults(FaultList&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetActiveRadioFaults(FaultList&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetActiveNetworkFaults(FaultList&) override { return CHIP_NO_ERROR; }
};
TestDiagnostics diagnostics;

// Salt and iteration count are fixed, so the verifier derived from the passcode is the same on
// every run.
constexpr uint8_t kSalt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ',
                               'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};
constexpr uint32_t kIterations = 1000;

class TestCommissionableData final : public CommissionableDataProvider {
  public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& value) override {
        value = kDiscriminator;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& value) override {
        value = kIterations;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& salt) override {
        return CopySpanToMutableSpan(ByteSpan(kSalt), salt);
    }
    // The verifier is computed from the passcode on each call rather than stored, and length is
    // the span's size after serialization.
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifier, size_t& length) override {
        Crypto::Spake2pVerifier computed;
        ReturnErrorOnFailure(computed.Generate(kIterations, ByteSpan(kSalt), kPasscode));
        ReturnErrorOnFailure(computed.Serialize(verifier));
        length = verifier.size();
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSetupPasscode(uint32_t& value) override {
        value = kPasscode;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};
TestCommissionableData commissionable_data;

class TestInstanceInfo final : public DeviceInstanceInfoProvider {
  public:
    CHIP_ERROR GetVendorName(char* b, size_t n) override { return Text(b, n, "Ostrel Labs"); }
    CHIP_ERROR GetVendorId(uint16_t& v) override {
        v = kVendorId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetProductName(char* b, size_t n) override { return Text(b, n, "Desk Light"); }
    CHIP_ERROR GetProductId(uint16_t& v) override {
        v = kProductId;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPartNumber(char* b, size_t n) override { return Text(b, n, "Q2"); }
    CHIP_ERROR GetProductURL(char* b, size_t n) override {
        return Text(b, n, "https://example.com");
    }
    CHIP_ERROR GetProductLabel(char* b, size_t n) override { return Text(b, n, "Q2 desk"); }
    CHIP_ERROR GetSerialNumber(char* b, size_t n) override { return Text(b, n, "SN0001"); }
    CHIP_ERROR GetManufacturingDate(uint16_t& y, uint8_t& m, uint8_t& d) override {
        y = 2026;
        m = 1;
        d = 2;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersion(uint16_t& v) override {
        v = 2;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetHardwareVersionString(char* b, size_t n) override { return Text(b, n, "rev B"); }
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& span) override {
        span.reduce_size(0);
        return CHIP_NO_ERROR;
    }

  private:
    // Copies the text with its terminator only when it fits whole. A 6-character name needs a
    // buffer of at least 7; otherwise this returns CHIP_ERROR_BUFFER_TOO_SMALL with the buffer
    // untouched.
    static CHIP_ERROR Text(char* buffer, size_t size, const char* text) {
        if (std::strlen(text) >= size) {
            return CHIP_ERROR_BUFFER_TOO_SMALL;
        }
        std::strcpy(buffer, text);
        return CHIP_NO_ERROR;
    }
};
TestInstanceInfo instance_info;

CommonCaseDeviceServerInitParams server_params;

}  // namespace

// Each construction resets the one static State in place, so values from an earlier test,
// including the generator position, are gone. tinycrypt's random source goes to DRBG_get_bytes,
// with success mapped to 1 and failure to 0.
TestPlatform::TestPlatform() {
    static State fresh_state_storage;
    fresh_state_storage = State{};
    state = &fresh_state_storage;
    SetCommissionableDataProvider(&commissionable_data);
    SetDeviceInstanceInfoProvider(&instance_info);
    Credentials::SetDeviceAttestationCredentialsProvider(nullptr);
    uECC_set_rng([](uint8_t* dest, unsigned size) {
        return Crypto::DRBG_get_bytes(dest, size) == CHIP_NO_ERROR ? 1 : 0;
    });
    system_layer.Init();
}

// The server shuts down while the system layer still holds its timers, and the layer then drops
// what is left. Clearing the pointer sends the free hooks below to their fallbacks.
TestPlatform::~TestPlatform() {
    Server::GetInstance().Shutdown();
    system_layer.Shutdown();
    state = nullptr;
}

// Dispatches queued events until the queue is empty, including any that handlers post while it
// runs. Each event is copied out before it is popped, so the handler never sees a removed element.
void TestPlatform::RunPending() {
    while (!state->queue.empty()) {
        const ChipDeviceEvent event = state->queue.front();
        state->queue.pop_front();
        PlatformMgr().DispatchEvent(&event);
    }
}

// Runs everything due within the next `milliseconds` in due order, draining events before and
// after each timer, then sets the clock to the end. At 100 ms, Advance(50) with timers due at 120
// and 160 fires the first at 120, leaves the second, and ends at 150.
void TestPlatform::Advance(uint64_t milliseconds) {
    const uint64_t until = state->now_ms + milliseconds;
    RunPending();
    while (system_layer.FireNext(until)) {
        RunPending();
    }
    state->now_ms = until;
}

uint64_t TestPlatform::NowMs() const {
    return state->now_ms;
}

// Static resources must be set up before Server::Init, and events posted during Init run before
// this returns.
void TestPlatform::StartServer() {
    server_params.InitializeStaticResourcesBeforeServerInit();
    Server::GetInstance().Init(server_params);
    RunPending();
}

// Acts as a reboot: timers and queued events are dropped, but the key-value store, config,
// recorded events, changes and log stay, so the server starts again from what was persisted.
void TestPlatform::Restart() {
    Server::GetInstance().Shutdown();
    system_layer.Shutdown();
    system_layer.Init();
    state->queue.clear();
    StartServer();
}

std::vector<ChipDeviceEvent>& TestPlatform::Events() {
    return state->events;
}
std::vector<AttributeChange>& TestPlatform::Changes() {
    return state->changes;
}
std::map<std::string, std::vector<uint8_t>>& TestPlatform::Kvs() {
    return state->kvs;
}
std::string& TestPlatform::Log() {
    return state->log;
}
// Returns false when the flag was never written, as well as when it was written as false.
bool TestPlatform::FailSafeFlag() const {
    bool armed = false;
    return configuration_manager.GetFailSafeArmed(armed) == CHIP_NO_ERROR && armed;
}
int TestPlatform::FactoryResets() const {
    return state->factory_resets;
}

// Records what the application hook sees.
void RecordAttributeChange(const chip::app::ConcreteAttributePath& path, uint16_t size,
                           const uint8_t* value) {
    // Changes made with no live TestPlatform are dropped, and a null value is recorded as empty.
    if (state != nullptr) {
        state->changes.push_back(AttributeChange{
            path, std::vector<uint8_t>(value, value == nullptr ? value : value + size)});
    }
}

}  // namespace matter_test

// ---- What the platform defines ----

namespace chip {
namespace DeviceLayer {
PlatformManager& PlatformMgr() {
    return matter_test::platform_manager;
}
System::Layer& SystemLayer() {
    return matter_test::system_layer;
}
ConfigurationManager& ConfigurationMgr() {
    return matter_test::configuration_manager;
}
ConnectivityManager& ConnectivityMgr() {
    return matter_test::connectivity_manager;
}
DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return matter_test::diagnostics;
}
namespace PersistedStorage {
KeyValueStoreManager& KeyValueStoreMgr() {
    return matter_test::kvs;
}
}  // namespace PersistedStorage
}  // namespace DeviceLayer

namespace System::Clock {
// Virtual time in microseconds is the millisecond clock times 1000, so it moves only in whole
// milliseconds, and it reads 0 with no live TestPlatform.
Microseconds64 GetClock_Monotonic() {
    return Microseconds64(matter_test::state != nullptr ? matter_test::state->now_ms * 1000 : 0);
}
Microseconds64 GetMonotonicMicroseconds64() {
    return GetClock_Monotonic();
}
Milliseconds64 GetMonotonicMilliseconds64() {
    return Milliseconds64(matter_test::state != nullptr ? matter_test::state->now_ms : 0);
}
CHIP_ERROR GetClock_RealTime(Microseconds64&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}
CHIP_ERROR GetClock_RealTimeMS(Milliseconds64&) {
    return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
}
CHIP_ERROR SetClock_RealTime(Microseconds64) {
    return CHIP_NO_ERROR;
}
CHIP_ERROR InitClock_RealTime() {
    return CHIP_NO_ERROR;
}
}  // namespace System::Clock

namespace Logging::Platform {
// Each message becomes one log line, "[module] text", cut to 511 characters. The category is
// ignored, and nothing is kept when no TestPlatform is live.
void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    if (matter_test::state != nullptr) {
        matter_test::state->log += std::string("[") + module + "] " + text + "\n";
    }
    (void)category;
}
}  // namespace Logging::Platform

namespace Crypto {
// Bytes come from the State generator, so a test's random bytes depend only on how many were drawn
// before them. With no live TestPlatform, a static generator with its own fixed seed serves
// instead and continues across calls. Each byte is the low 8 bits of one generator output.
CHIP_ERROR DRBG_get_bytes(uint8_t* out, size_t length) {
    if (out == nullptr || length == 0) {
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    static std::mt19937 fallback(99);
    std::mt19937& generator = matter_test::state != nullptr ? matter_test::state->random : fallback;
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(generator());
    }
    return CHIP_NO_ERROR;
}
}  // namespace Crypto
}  // namespace chip
