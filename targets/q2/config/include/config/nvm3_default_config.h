// Where and how large the default NVM3 instance is.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t NVM3_DEFAULT_NVM_BASE = 0x083F5000;
inline constexpr size_t NVM3_DEFAULT_NVM_SIZE = 0xA000;
inline constexpr size_t NVM3_DEFAULT_CACHE_SIZE = 200;
inline constexpr size_t NVM3_DEFAULT_MAX_OBJECT_SIZE = 0xFFC;
inline constexpr size_t NVM3_DEFAULT_REPACK_HEADROOM = 0;
