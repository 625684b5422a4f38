// Building frames and characteristic packs as the main processor sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ble/ble.h"

namespace ble_test {

// One characteristic record of a pack. data_size is not stored here and comes from data.size().
struct Entry {
    uint16_t index;
    uint8_t frame_type;
    uint32_t seq_num;
    std::vector<uint8_t> data;
};

// Layout is a 4-byte count in host byte order, then for each entry the raw header struct followed
// by its data. Two entries with 3 and 0 bytes give 4 + 2 * sizeof(header) + 3 bytes. Data longer
// than 65535 bytes has its size truncated to 16 bits.
inline std::vector<uint8_t> pack(const std::vector<Entry>& entries) {
    std::vector<uint8_t> bytes(4);
    const auto count = static_cast<uint32_t>(entries.size());
    std::memcpy(bytes.data(), &count, 4);
    for (const Entry& entry : entries) {
        BleCharacteristicDataHeader header{};
        header.index = entry.index;
        header.data_size = static_cast<uint16_t>(entry.data.size());
        header.frame_type = entry.frame_type;
        header.seq_num = entry.seq_num;
        const auto* raw = reinterpret_cast<const uint8_t*>(&header);
        bytes.insert(bytes.end(), raw, raw + sizeof(header));
        bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    }
    return bytes;
}

// Copies the header raw, followed by the payload. data_size counts only the payload, and result
// defaults to 1.
inline std::vector<uint8_t> frame(uint8_t source, uint8_t frame_type, uint8_t command,
                                  uint16_t service_index, const std::vector<uint8_t>& data,
                                  uint8_t result = 1) {
    BleIntercomFrameHeader header{};
    header.result = result;
    header.command = command;
    header.service_index = service_index;
    header.source = source;
    header.frame_type = frame_type;
    header.data_size = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Entries of a pack as received, for checking what this side sent.
inline std::vector<Entry> unpack(const uint8_t* data, size_t size) {
    std::vector<Entry> entries;
    // A buffer too short for the count yields no entries.
    if (size < 4) {
        return entries;
    }
    uint32_t count;
    std::memcpy(&count, data, 4);
    size_t offset = 4;
    // Stops when count entries are read or when a whole header no longer fits, so a count larger
    // than the buffer is safe.
    for (uint32_t i = 0; i < count && offset + sizeof(BleCharacteristicDataHeader) <= size; ++i) {
        BleCharacteristicDataHeader header;
        std::memcpy(&header, data + offset, sizeof(header));
        offset += sizeof(header);
        Entry entry{header.index, header.frame_type, header.seq_num, {}};
        // An entry whose data runs past the end is dropped, and parsing stops there.
        if (offset + header.data_size > size) {
            break;
        }
        entry.data.assign(data + offset, data + offset + header.data_size);
        offset += header.data_size;
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace ble_test
