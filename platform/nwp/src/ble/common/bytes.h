// Little-endian reading and writing of protocol fields. A reader never reads past its span: once a
// read runs short it stays failed, so a handler checks `ok()` once after taking every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nwp::ble {

// Reads fields in order from a borrowed span and keeps no copy, so the underlying bytes must
// outlive the reader and every span it hands out.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t u8() {
        if (!take(1)) {
            return 0;
        }
        return bytes_[position_ - 1];
    }
    // Joins the two bytes just taken, low byte first: {0x34, 0x12} yields 0x1234. A short read
    // yields 0.
    uint16_t u16() {
        if (!take(2)) {
            return 0;
        }
        return static_cast<uint16_t>(bytes_[position_ - 2] | (bytes_[position_ - 1] << 8));
    }
    // Returns a view into the source span, not a copy; on a short read it returns an empty span.
    std::span<const uint8_t> bytes(size_t length) {
        if (!take(length)) {
            return {};
        }
        return bytes_.subspan(position_ - length, length);
    }
    std::span<const uint8_t> rest() { return bytes(remaining()); }
    // Reports 0 once the reader has failed, so rest() on a failed reader returns an empty span.
    size_t remaining() const { return ok_ ? bytes_.size() - position_ : 0; }
    bool ok() const { return ok_; }

  private:
    // Compares against size minus position rather than adding length to position, so an oversized
    // length fails instead of wrapping; any failure latches ok_ to false for good.
    bool take(size_t length) {
        if (!ok_ || bytes_.size() - position_ < length) {
            ok_ = false;
            return false;
        }
        position_ += length;
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

// Appends fields little-endian to a growing buffer; each method returns *this so a packet is built
// in one chain.
class ByteWriter {
  public:
    ByteWriter& u8(uint8_t value) {
        out_.push_back(value);
        return *this;
    }
    ByteWriter& u16(uint16_t value) {
        out_.push_back(static_cast<uint8_t>(value));
        out_.push_back(static_cast<uint8_t>(value >> 8));
        return *this;
    }
    ByteWriter& bytes(std::span<const uint8_t> value) {
        out_.insert(out_.end(), value.begin(), value.end());
        return *this;
    }
    size_t size() const { return out_.size(); }
    // Hands the built bytes over by move instead of copying them.
    std::vector<uint8_t> take() { return std::move(out_); }

  private:
    std::vector<uint8_t> out_;
};

}  // namespace nwp::ble
