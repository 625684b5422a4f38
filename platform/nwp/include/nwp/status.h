// The status every vendor SDK call returns: 0 is success; callers interpret only the values their
// own protocol names.
#pragma once

#include <cstdint>

using sl_status_t = uint32_t;

inline constexpr sl_status_t SL_STATUS_OK = 0;
inline constexpr sl_status_t SL_STATUS_FAIL = 1;
inline constexpr sl_status_t SL_STATUS_INVALID_PARAMETER = 0x21;
inline constexpr sl_status_t SL_STATUS_TIMEOUT = 0x7;
