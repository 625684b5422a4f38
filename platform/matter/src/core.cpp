// Errors, memory, logging, storage delegates and the provider registry of the stack.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "matter/core/CHIPError.h"
#include "matter/core/PersistentStorageDelegate.h"
#include "matter/credentials/DeviceAttestationCredsProvider.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/inet/UDPEndPointManager.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInfoProvider.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/support/CHIPMem.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/SimulatedBoot.h"
#include "matter/support/logging/CHIPLogging.h"
#include "reset.h"
#include "tinycrypt/ecc.h"

namespace chip {

namespace {

struct ErrorName {
    // One row of the table ErrorStr scans, pairing an error value with the text printed after it.
    uint32_t value;
    const char* name;
};

// Searched top to bottom, and the first row whose value matches wins. Rows are only consulted for
// errors in the SDK range, so the same value in any other range prints without a name.
constexpr ErrorName kErrorNames[] = {
    {0x74, "Invalid signature"},
    {0x57, "Certificate not trusted"},
    {0x03, "Incorrect state"},
    {0x0B, "No memory"},
    {0x0F, "Invalid key length"},
    {0x13, "Integrity check failed"},
    {0x19, "Buffer too small"},
    {0x1A, "Duplicate key id"},
    {0x1E, "Invalid string length"},
    {0x21, "End of TLV"},
    {0x2D, "Not implemented"},
    {0x2F, "Invalid argument"},
    {0x32, "Timeout"},
    {0x6C, "Unsupported feature"},
    {0x9F, "Persisted storage failed"},
    {0xA0, "Value not found in the persisted storage"},
    {0xAC, "Internal error"},
    {0xAF, "Write failed"},
    {0xBF, "Real time not synced"},
    {0xD8, "Not found"},
    {0x201, "Config not found"},
};

// Every non-success result of ErrorStr points here, and each call overwrites the text the previous
// call returned. Callers must copy it before formatting another error. The prefix "Error 0x",
// eight digits and ": " take 18 characters, leaving 45 for a name before snprintf truncates.
char error_text[64];

}  // namespace

// Returns ErrorStr's shared buffer, so the text has the same short lifetime.
const char* ChipError::Format() const {
    return ErrorStr(*this);
}

// Success maps to a fixed literal. Any other error prints AsInteger() as eight upper-case hex
// digits, while the table is matched on GetValue(). A name is appended only when the range is SDK
// and a row matches.
const char* ErrorStr(ChipError error) {
    if (error.IsSuccess()) {
        return "Success";
    }
    if (error.GetRange() == ChipError::Range::kSDK) {
        for (const ErrorName& entry : kErrorNames) {
            if (entry.value == error.GetValue()) {
                std::snprintf(error_text, sizeof(error_text), "Error 0x%08" PRIX32 ": %s",
                              error.AsInteger(), entry.name);
                return error_text;
            }
        }
    }
    std::snprintf(error_text, sizeof(error_text), "Error 0x%08" PRIX32, error.AsInteger());
    return error_text;
}

// Logs, then aborts the process; it never returns to its caller.
void chipDie() {
    ChipLogError(NotSpecified, "chipDie");
    std::abort();
}

namespace Platform {

// The heap is the C runtime's, so no pool is set up: the buffer and size are ignored, and shutdown
// has nothing to release.
CHIP_ERROR MemoryInit(void* /*buffer*/, size_t /*size*/) {
    return CHIP_NO_ERROR;
}

void MemoryShutdown() {}

// These forward straight to malloc, calloc and free, so a null result on exhaustion comes from the
// C library unchanged.
void* MemoryAlloc(size_t size) {
    return std::malloc(size);
}

void* MemoryCalloc(size_t count, size_t size) {
    return std::calloc(count, size);
}

void MemoryFree(void* pointer) {
    std::free(pointer);
}

}  // namespace Platform

namespace Logging {

// Maps a module to the short tag printed in log lines. Values at or past kLogModule_Max fall back
// to "-", the same tag as slot zero.
const char* GetModuleName(LogModule module) {
    static constexpr const char* kNames[kLogModule_Max] = {
        "-", "CRY", "ZCL", "DL", "SVR", "SPT", "DMG", "SC", "FP", "DIS", "SPL", "IN", "CTL", "EM",
    };
    return module < kLogModule_Max ? kNames[module] : "-";
}

// Swaps the module enum for its tag before handing off to the platform sink. Log is the variadic
// front end and brackets this call with va_start and va_end.
void LogV(LogModule module, LogCategory category, const char* format, va_list args) {
    Platform::LogV(GetModuleName(module), category, format, args);
}

void Log(LogModule module, LogCategory category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(module, category, format, args);
    va_end(args);
}

}  // namespace Logging

// Probes with no buffer and zero size. A key counts as present when the read succeeds or reports
// only that the buffer is too small. Any other error, including not found, yields false.
bool PersistentStorageDelegate::SyncDoesKeyExist(const char* key) {
    uint16_t size = 0;
    const CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
    return err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL;
}

// Fails with incorrect state until a KVS manager is attached. size is in/out: capacity on entry,
// bytes read on exit, narrowed to 16 bits.
CHIP_ERROR KvsPersistentStorageDelegate::SyncGetKeyValue(const char* key, void* buffer,
                                                         uint16_t& size) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    uint8_t scratch = 0;
    size_t read = 0;
    // A length query without a buffer reads into a byte of scratch and reports too small.
    void* target = buffer != nullptr ? buffer : &scratch;
    const size_t capacity = buffer != nullptr ? size : 0;
    CHIP_ERROR err = mKvsManager->Get(key, target, capacity, &read);
    size = static_cast<uint16_t>(read);
    // A probe without a buffer never reports success: a found key becomes buffer too small, which
    // SyncDoesKeyExist counts as present. Other errors pass through unchanged.
    if (buffer == nullptr && err == CHIP_NO_ERROR) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    return err;
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncSetKeyValue(const char* key, const void* value,
                                                         uint16_t size) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // A null value is accepted only for a zero-length write.
    VerifyOrReturnError(value != nullptr || size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    return mKvsManager->Put(key, value, size);
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncDeleteKeyValue(const char* key) {
    VerifyOrReturnError(mKvsManager != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return mKvsManager->Delete(key);
}

namespace Inet {

// A second Init is refused while a layer is bound. Shutdown clears the layer, which is what lets
// ResetCore be followed by a fresh Init.
CHIP_ERROR UDPEndPointManager::Init(System::Layer& systemLayer) {
    VerifyOrReturnError(mSystemLayer == nullptr, CHIP_ERROR_INCORRECT_STATE);
    mSystemLayer = &systemLayer;
    return CHIP_NO_ERROR;
}

CHIP_ERROR UDPEndPointManager::Shutdown() {
    mSystemLayer = nullptr;
    return CHIP_NO_ERROR;
}

}  // namespace Inet

namespace DeviceLayer {

namespace {
// These process-wide registry slots stay null until a Set call. Getters return whatever was last
// set, null included, without checks.
DeviceInstanceInfoProvider* device_instance_info_provider = nullptr;
CommissionableDataProvider* commissionable_data_provider = nullptr;
DeviceInfoProvider* device_info_provider = nullptr;
// The one manager instance for the process; UDPEndPointManager() hands out its address.
Inet::UDPEndPointManager udp_end_point_manager;
}  // namespace

Inet::UDPEndPointManager* UDPEndPointManager() {
    return &udp_end_point_manager;
}

DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return device_instance_info_provider;
}
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) {
    device_instance_info_provider = provider;
}
CommissionableDataProvider* GetCommissionableDataProvider() {
    return commissionable_data_provider;
}
void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
    commissionable_data_provider = provider;
}
DeviceInfoProvider* GetDeviceInfoProvider() {
    return device_info_provider;
}
void SetDeviceInfoProvider(DeviceInfoProvider* provider) {
    device_info_provider = provider;
}

// Writes the new labels at indices 0..n-1, deletes stored entries from n up to the old count, and
// only then stores the new count. A failure therefore returns before the length changes. A missing
// length counts as zero. E.g. old count 5 with two labels: writes 0 and 1, deletes 2, 3 and 4,
// then sets the length to 2.
CHIP_ERROR DeviceInfoProvider::SetUserLabelList(EndpointId endpoint,
                                                Span<const UserLabelType> labels) {
    size_t previous = 0;
    if (GetUserLabelLength(endpoint, previous) != CHIP_NO_ERROR) {
        previous = 0;
    }
    for (size_t index = 0; index < labels.size(); ++index) {
        ReturnErrorOnFailure(SetUserLabelAt(endpoint, index, labels[index]));
    }
    for (size_t index = labels.size(); index < previous; ++index) {
        ReturnErrorOnFailure(DeleteUserLabelAt(endpoint, index));
    }
    return SetUserLabelLength(endpoint, labels.size());
}

// With an empty span the write loop does nothing, so every old index is deleted and the length
// becomes 0.
CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(EndpointId endpoint) {
    return SetUserLabelList(endpoint, Span<const UserLabelType>());
}

// The label goes at the index equal to the current count, and the count is raised by one only
// after that write succeeds. A missing count starts at index 0.
CHIP_ERROR DeviceInfoProvider::AppendUserLabel(EndpointId endpoint, const UserLabelType& label) {
    size_t length = 0;
    if (GetUserLabelLength(endpoint, length) != CHIP_NO_ERROR) {
        length = 0;
    }
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, length, label));
    return SetUserLabelLength(endpoint, length + 1);
}

namespace Internal {

// Needs size of at least 17, since 8 random bytes give 16 hex digits plus the terminator; a null
// buffer is also reported as too small. Each byte becomes two upper-case digits, high nibble
// first, so 0x3C writes "3C". A DRBG failure is returned before the buffer is touched.
CHIP_ERROR GenerateHexUniqueId(char* buffer, size_t size) {
    constexpr size_t kBytes = 8;
    VerifyOrReturnError(buffer != nullptr && size > 2 * kBytes, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t random[kBytes];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(random, sizeof(random)));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < kBytes; ++i) {
        buffer[2 * i] = kDigits[random[i] >> 4];
        buffer[2 * i + 1] = kDigits[random[i] & 0xF];
    }
    buffer[2 * kBytes] = '\0';
    return CHIP_NO_ERROR;
}

}  // namespace Internal
}  // namespace DeviceLayer

namespace Credentials {

namespace {
// Backs the Credentials getter and setter defined further down; ResetCore sets it to null through
// the setter.
DeviceAttestationCredentialsProvider* attestation_provider = nullptr;
}
}  // namespace Credentials

namespace internal {
// Empties every provider slot and shuts the UDP manager down so a later Init succeeds, then passes
// nullptr to uECC_set_rng.
void ResetCore() {
    DeviceLayer::SetDeviceInstanceInfoProvider(nullptr);
    DeviceLayer::SetCommissionableDataProvider(nullptr);
    DeviceLayer::SetDeviceInfoProvider(nullptr);
    Credentials::SetDeviceAttestationCredentialsProvider(nullptr);
    DeviceLayer::UDPEndPointManager()->Shutdown();
    uECC_set_rng(nullptr);
}
}  // namespace internal

#if OSTREL_TARGET_SIM
// Simulator-only teardown: core state first, then attribute storage, attribute access, cluster
// servers and server, in that order.
void ResetStackForSimulatedBoot() {
    internal::ResetCore();
    internal::ResetAttributeStorage();
    internal::ResetAttributeAccess();
    internal::ResetClusterServers();
    internal::ResetServer();
}
#endif

namespace Credentials {

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    return attestation_provider;
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) {
    attestation_provider = provider;
}

}  // namespace Credentials
}  // namespace chip
