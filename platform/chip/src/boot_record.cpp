/*
 * Maps a fixed-size boot record onto the bus for the firmware to read byte by byte. The host side
 * reads and replaces the whole record at once as a TekoHalInfo917Mbr through fields() and
 * set_fields().
 */
#include "chip/boot_record.h"

#include <cstring>

namespace chip {

BootRecord::BootRecord(Bus& bus) {
    bus.map(kBase, kSize, this);
}

TekoHalInfo917Mbr BootRecord::fields() const {
    TekoHalInfo917Mbr fields;
    std::memcpy(&fields, bytes_.data(), kSize);
    return fields;
}

void BootRecord::set_fields(const TekoHalInfo917Mbr& fields) {
    std::memcpy(bytes_.data(), &fields, kSize);
}

uint32_t BootRecord::read(uint32_t offset, unsigned width) {
    uint32_t value = 0;
    // Little-endian; bytes beyond the record read as zero.
    for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
        value |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
    }
    return value;
}

// Firmware writes have no effect; only set_fields changes the record.
void BootRecord::write(uint32_t /*offset*/, uint32_t /*value*/, unsigned /*width*/) {}

}  // namespace chip
