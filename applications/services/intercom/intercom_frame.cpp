// Building, checking and dumping frames.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "intercom_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"

namespace {

constexpr size_t kHeaderSize =
    3;  // channel_id and data_size: the part of the header the check covers
// "XX " per data byte, a line break every 32 bytes, the head and tail lines and slack.
constexpr size_t kDumpTextSize = 3 * kIntercomFrameDataSize + 2 * 32 + 128;
constexpr size_t kDumpBytesPerLine = 32;

const uint8_t* bytes_of(const IntercomFrame* frame) {
    return reinterpret_cast<const uint8_t*>(frame);
}

class DumpText {
  public:
    explicit DumpText(char* buffer) : buffer_(buffer) {}

    void append(const char* format, ...) TEKO_PRINTF_LIKE(2, 3) {
        va_list arguments;
        va_start(arguments, format);
        const int written =
            vsnprintf(buffer_ + length_, kDumpTextSize - length_, format, arguments);
        va_end(arguments);
        teko_check(written >= 0 && static_cast<size_t>(written) < kDumpTextSize - length_);
        length_ += static_cast<size_t>(written);
    }

  private:
    char* buffer_;
    size_t length_ = 0;
};

}  // namespace

// x^16 + x^2 + x + 1, MSB first: reducing t * x^16 leaves t * (x^2 + x + 1), which cannot
// overflow 16 bits for an 8-bit t, so a byte costs two shifts and three XORs.
uint16_t intercom_frame_crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const auto t = static_cast<uint16_t>(data[i] ^ (crc >> 8));
        crc = static_cast<uint16_t>(t ^ (t << 1) ^ (t << 2) ^ (crc << 8));
    }
    return crc;
}

size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data,
                            size_t size) {
    teko_check(frame != nullptr);
    teko_check(data != nullptr || size == 0);
    const size_t stored = size < kIntercomFrameDataSize ? size : kIntercomFrameDataSize;
    if (stored > 0) {
        memcpy(frame->data, data, stored);
    }
    frame->data_size = static_cast<uint16_t>(stored);
    frame->channel_id = channel_id;
    frame->check = intercom_frame_crc16(bytes_of(frame), kHeaderSize + stored);
    return stored;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    teko_check(frame != nullptr);
    const uint16_t size = frame->data_size;
    if (size > kIntercomFrameDataSize) {
        return false;
    }
    return intercom_frame_crc16(bytes_of(frame), kHeaderSize + size) == frame->check;
}

void intercom_dump_frame(const IntercomFrame* frame) {
    teko_check(frame != nullptr);
    char* buffer = static_cast<char*>(malloc(kDumpTextSize));
    DumpText text(buffer);
    text.append("chan : %hhu\r\nsize : %hu\r\ndata : \r\n",
                static_cast<unsigned char>(frame->channel_id),
                static_cast<unsigned short>(frame->data_size));
    for (size_t i = 0; i < kIntercomFrameDataSize; ++i) {
        if (i != 0 && i % kDumpBytesPerLine == 0) {
            text.append("\r\n");
        }
        text.append("%02X ", static_cast<unsigned>(frame->data[i]));
    }
    text.append("\r\ncheck: 0x%04X\r\n", static_cast<unsigned>(frame->check));
    teko_log_puts(buffer);
    free(buffer);
}
