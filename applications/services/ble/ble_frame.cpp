/*
 * Checks frames and characteristic packs from the main processor before any field in them is acted
 * on, and turns a refusal reason into log text. ble_frame_check copies the fixed header and tests,
 * in order, the size, source, type, claimed data size and, for service frames, the service index.
 * ble_pack_check walks a service's entries and bounds each one by the bytes that arrived.
 */
#include "ble_frame.h"

#include <cstring>

namespace {

// Indexed by BleFrameVerdict, so this order must follow the enum's order.
const char* const kVerdictTexts[] = {
    "ok",
    "shorter than its header",
    "longer than 1004 bytes",
    "no source",
    "no frame type",
    "data size beyond the received bytes",
    "no such service",
};

}  // namespace

const char* ble_frame_verdict_text(BleFrameVerdict verdict) {
    // A value outside the enum gets "?" instead of a read past the table.
    if (verdict >= sizeof(kVerdictTexts) / sizeof(kVerdictTexts[0])) {
        return "?";
    }
    return kVerdictTexts[verdict];
}

BleFrameVerdict ble_frame_check(const void* data, size_t size) {
    // This must come first: it keeps the header copy within the received bytes and keeps size -
    // sizeof(header) from wrapping.
    if (size < sizeof(BleIntercomFrameHeader)) {
        return BleFrameVerdictTooShort;
    }
    if (size > kBleIntercomFrameMaxSize) {
        return BleFrameVerdictTooLong;
    }
    BleIntercomFrameHeader header;
    std::memcpy(&header, data, sizeof(header));
    if (header.source == BleIntercomFrameSourceUnknown ||
        header.source > BleIntercomFrameSourceService) {
        return BleFrameVerdictNoSource;
    }
    if (header.frame_type == BleIntercomFrameTypeUnknown ||
        header.frame_type > BleIntercomFrameTypeResponse) {
        return BleFrameVerdictNoType;
    }
    // Bytes after the claimed data are accepted. Only a claim that reaches past the bytes is
    // refused.
    if (header.data_size > size - sizeof(header)) {
        return BleFrameVerdictDataSize;
    }
    if (header.source == BleIntercomFrameSourceService &&
        header.service_index >= BleServiceIndexCount) {
        return BleFrameVerdictServiceIndex;
    }
    return BleFrameVerdictOk;
}

int32_t ble_pack_check(const uint8_t* data, size_t size, size_t char_count) {
    if (size < sizeof(BleIntercomServiceData)) {
        return -1;
    }
    BleCharacteristicCountType count;
    std::memcpy(&count, data, sizeof(count));
    // offset never passes size, because each step below is checked against the bytes left, so size
    // - offset cannot wrap. Bytes after the last entry are never read.
    size_t offset = sizeof(count);
    for (BleCharacteristicCountType i = 0; i < count; ++i) {
        BleCharacteristicDataHeader entry;
        if (size - offset < sizeof(entry)) {
            return -1;
        }
        std::memcpy(&entry, data + offset, sizeof(entry));
        offset += sizeof(entry);
        if (entry.index >= char_count || entry.data_size > size - offset) {
            return -1;
        }
        offset += entry.data_size;
    }
    // A count too large for int32_t is reported as -1.
    return count > 0x7FFFFFFF ? -1 : static_cast<int32_t>(count);
}
