// Checks of frames from the main processor, before anything in them is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/ble.h"

// Why a received frame is refused, or Ok.
enum BleFrameVerdict : uint8_t {
    BleFrameVerdictOk = 0,
    BleFrameVerdictTooShort,
    BleFrameVerdictTooLong,
    BleFrameVerdictNoSource,
    BleFrameVerdictNoType,
    BleFrameVerdictDataSize,
    BleFrameVerdictServiceIndex,
};

const char* ble_frame_verdict_text(BleFrameVerdict verdict);

// A frame of `size` received bytes: header present, at most 1004 bytes, source and frame type
// known, the header's data size within what arrived, and for service frames a service index
// below 6.
BleFrameVerdict ble_frame_check(const void* data, size_t size);

// Walks a characteristic pack of `size` bytes: every entry must lie inside the bytes and name an
// intercom index below `char_count`. Returns the number of entries, or -1.
int32_t ble_pack_check(const uint8_t* data, size_t size, size_t char_count);
