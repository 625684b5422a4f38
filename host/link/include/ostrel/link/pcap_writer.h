// Link captures: every Intercom frame as it crossed the wire, with its direction and time, in a
// pcap file that Wireshark opens (tools/wireshark/intercom.lua dissects it).
//
// File format: classic pcap with nanosecond timestamps (magic 0xa1b23c4d), link type 147
// (LINKTYPE_USER0, reserved for private use). Each record is a 4-byte capture header followed by
// the whole 1024-byte frame, padding and check included:
//
//   offset 0  version    1
//   offset 1  direction  0: main processor -> co-processor, 1: co-processor -> main processor
//   offset 2  reserved   2 bytes, zero
//
// A capture holds what crossed the link, secrets included (Wi-Fi passphrases, key-store backups,
// messages to sign): the file is created readable by its owner only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "ostrel/link/link.h"

namespace ostrel::link::pcap {

inline constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
inline constexpr uint32_t kLinkTypeUser0 = 147;
inline constexpr size_t kCaptureHeaderSize = 4;
inline constexpr uint8_t kCaptureHeaderVersion = 1;
inline constexpr size_t kRecordSize = kCaptureHeaderSize + kFrameSize;

// The direction byte of the capture header.
uint8_t direction_byte(Direction direction);
// Nanoseconds since the Unix epoch, for captures of a real session.
uint64_t wall_clock_ns();

class Writer {
  public:
    // Creates (or truncates) `path` with mode 0600 and writes the file header; throws
    // std::runtime_error when the file cannot be written.
    explicit Writer(const std::string& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // One record; `timestamp` counts nanoseconds since the Unix epoch (virtual time in a
    // simulation). Flushed at once, so that the file is whole whenever the tool is stopped.
    // False when writing failed (the capture is then incomplete; later records still try).
    bool write(Direction direction, std::span<const uint8_t, kFrameSize> frame, uint64_t timestamp);
    uint64_t records() const { return records_; }
    uint64_t failures() const { return failures_; }

  private:
    FILE* file_ = nullptr;
    std::atomic<uint64_t> records_{0};  // read from other threads than the link's
    std::atomic<uint64_t> failures_{0};
};

// Writes every frame of a link into a capture for as long as it lives.
class LinkCapture {
  public:
    enum class Clock {
        kLink,  // the transport's clock: virtual time in a simulation
        kWall,  // the wall clock, for captures of a real session
    };

    LinkCapture(Link& link, const std::string& path, Clock clock = Clock::kLink);
    ~LinkCapture();
    LinkCapture(const LinkCapture&) = delete;
    LinkCapture& operator=(const LinkCapture&) = delete;

    uint64_t records() const;
    uint64_t failures() const;

  private:
    Link& link_;
    std::shared_ptr<Writer> writer_;
    Link::TapId tap_;
};

}  // namespace ostrel::link::pcap
