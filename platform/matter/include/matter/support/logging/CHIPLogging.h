// Logging of the Matter stack: every line goes to the platform's sink (Platform::LogV) with its
// module's short name and a category.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace chip::Logging {

enum LogModule : uint8_t {
    kLogModule_NotSpecified = 0,
    kLogModule_Crypto,
    kLogModule_Zcl,
    kLogModule_DeviceLayer,
    kLogModule_AppServer,
    kLogModule_Support,
    kLogModule_DataManagement,
    kLogModule_SecureChannel,
    kLogModule_FabricProvisioning,
    kLogModule_Discovery,
    kLogModule_SetupPayload,
    kLogModule_Inet,
    kLogModule_Controller,
    kLogModule_ExchangeManager,
    kLogModule_Max,
};

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
};

// The short name of a module ("CRY", "ZCL", "DL", ...).
const char* GetModuleName(LogModule module);

void Log(LogModule module, LogCategory category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogV(LogModule module, LogCategory category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

namespace Platform {
// The platform's log sink. `module` is the module's short name.
void LogV(const char* module, uint8_t category, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
}  // namespace Platform

}  // namespace chip::Logging

#define ChipLogError(MOD, ...)                                                                   \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Error, \
                         __VA_ARGS__)
#define ChipLogProgress(MOD, ...)                           \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, \
                         ::chip::Logging::kLogCategory_Progress, __VA_ARGS__)
#define ChipLogDetail(MOD, ...)                                                                   \
    ::chip::Logging::Log(::chip::Logging::kLogModule_##MOD, ::chip::Logging::kLogCategory_Detail, \
                         __VA_ARGS__)
