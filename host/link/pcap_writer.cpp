/*
 * Writes the frames crossing the link into a pcap capture file. The file starts with a global
 * header carrying the nanosecond magic and the user-0 link type. Each frame then gets one record:
 * the pcap record header, a small capture header with a version and a direction byte, and the
 * frame itself. Writer owns the FILE, flushes after the header and after each record, and counts
 * successes and failures. LinkCapture feeds the writer from a frame tap on a Link and removes the
 * tap when destroyed.
 */
#include "ostrel/link/pcap_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ostrel::link::pcap {
namespace {

constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kSnapLength = 65535;
constexpr uint64_t kNsPerSecond = 1'000'000'000;

// Writes the low width bytes of value, least significant first; for example, 2 with width 2 gives
// 02 00.
template <size_t N>
void put_le(std::array<uint8_t, N>& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Little-endian throughout, whatever the host: readers tell the byte order by the magic.
std::array<uint8_t, 24> file_header() {
    std::array<uint8_t, 24> header{};
    put_le(header, 0, kMagicNanoseconds, 4);
    put_le(header, 4, kVersionMajor, 2);
    put_le(header, 6, kVersionMinor, 2);
    // 8: time zone offset, 12: timestamp accuracy, both 0
    put_le(header, 16, kSnapLength, 4);
    put_le(header, 20, kLinkTypeUser0, 4);
    return header;
}

std::array<uint8_t, 16 + kCaptureHeaderSize> record_header(Direction direction,
                                                           uint64_t timestamp) {
    std::array<uint8_t, 16 + kCaptureHeaderSize> header{};
    // The timestamp is split into whole seconds and the nanosecond remainder that the magic
    // announces: 1'500'000'123 gives 1 and 500'000'123. Seconds are kept in 4 bytes, so any higher
    // bits are dropped.
    put_le(header, 0, timestamp / kNsPerSecond, 4);
    put_le(header, 4, timestamp % kNsPerSecond, 4);
    // The captured and original lengths are both kRecordSize, so every record is the same size.
    put_le(header, 8, kRecordSize, 4);
    put_le(header, 12, kRecordSize, 4);
    // Any capture header bytes after these two stay zero.
    header[16] = kCaptureHeaderVersion;
    header[17] = direction_byte(direction);
    return header;
}

}  // namespace

uint64_t wall_clock_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint8_t direction_byte(Direction direction) {
    // Returns 0 for frames going to the firmware and 1 for the other direction.
    return direction == Direction::kToFirmware ? 0 : 1;
}

Writer::Writer(const std::string& path) {
    // O_TRUNC replaces any earlier capture at the path, and mode 0600 gives access only to the
    // file's owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    const auto header = file_header();
    // The header is flushed at once, so even a capture with no records is a readable file.
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() ||
        std::fflush(file_) != 0) {
        std::fclose(file_);
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
}

Writer::~Writer() {
    std::fclose(file_);
}

bool Writer::write(Direction direction, std::span<const uint8_t, kFrameSize> frame,
                   uint64_t timestamp) {
    const auto header = record_header(direction, timestamp);
    const bool ok = std::fwrite(header.data(), 1, header.size(), file_) == header.size() &&
                    std::fwrite(frame.data(), 1, frame.size(), file_) == frame.size() &&
                    std::fflush(file_) == 0;
    // Flushing each record lets a reader follow the file while it grows. A partial write counts as
    // a failure, not a record.
    ++(ok ? records_ : failures_);
    return ok;
}

LinkCapture::LinkCapture(Link& link, const std::string& path, Clock clock)
    : link_(link), writer_(std::make_shared<Writer>(path)) {
    // The tap holds the writer too, so a tap call racing our destruction never sees it freed.
    tap_ = link_.add_frame_tap(
        [writer = writer_, clock](Direction direction, const FrameBytes& frame, Nanoseconds at) {
            // With kWall, each record is stamped with the host's wall clock at write time;
            // otherwise the link's own timestamp at is used.
            writer->write(direction, frame, clock == Clock::kWall ? wall_clock_ns() : at);
        });
}

LinkCapture::~LinkCapture() {
    link_.remove_frame_tap(tap_);
}

uint64_t LinkCapture::records() const {
    return writer_->records();
}

uint64_t LinkCapture::failures() const {
    return writer_->failures();
}

}  // namespace ostrel::link::pcap
