// A capture of the HCI traffic between an outside host and the virtual controller, in the link
// type Wireshark decodes as Bluetooth HCI H4 with a direction pseudo-header (LINKTYPE 201): each
// record is a 4-byte big-endian direction (0 host to controller, 1 controller to host) and the
// H4 packet, type byte first. Timestamps are virtual time, in nanoseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace hci_socket {

inline constexpr uint32_t kLinkTypeH4WithDirection = 201;

class Capture {
  public:
    enum class Direction : uint32_t { kToController = 0, kToHost = 1 };

    // Creates (or truncates) `path`, readable by its owner only; ok() says whether it worked.
    explicit Capture(const std::string& path);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    bool ok() const { return file_ != nullptr; }
    // One packet, flushed at once so that the file is whole whenever the simulator stops.
    void write(Direction direction, std::span<const uint8_t> packet, uint64_t time_ns);
    uint64_t records() const { return records_; }

  private:
    FILE* file_ = nullptr;
    uint64_t records_ = 0;
};

}  // namespace hci_socket
