// Time of the Matter stack: monotonic time since boot and real (calendar) time, both provided by
// the platform.
#pragma once

#include <chrono>
#include <cstdint>

#include "matter/core/CHIPError.h"

namespace chip::System::Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Seconds16 = std::chrono::duration<uint16_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Seconds64 = std::chrono::duration<uint64_t>;
using Timestamp = Milliseconds64;
using Timeout = Milliseconds32;

inline constexpr Timeout kZero{0};

// Implemented by the platform.
Microseconds64 GetClock_Monotonic();
Microseconds64 GetMonotonicMicroseconds64();
Milliseconds64 GetMonotonicMilliseconds64();
CHIP_ERROR GetClock_RealTime(Microseconds64& now);
CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now);
CHIP_ERROR SetClock_RealTime(Microseconds64 now);
CHIP_ERROR InitClock_RealTime();

// Seconds from 1970-01-01 to 2000-01-01, the start of the stack's epoch.
inline constexpr uint64_t kChipEpochSecondsSinceUnixEpoch = 946684800;

}  // namespace chip::System::Clock
