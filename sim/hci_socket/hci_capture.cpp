/*
 * Writes HCI packets to a pcap file: the constructor writes the global header once, then each
 * write appends a record of timestamp, lengths, a big-endian direction word and the packet bytes.
 * If the file cannot be opened, file_ stays null and writes do nothing.
 */
#include "hci_socket/hci_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace hci_socket {
namespace {

// The nanosecond pcap magic, written in native byte order so readers detect both byte order and
// timestamp resolution.
constexpr uint32_t kMagicNanoseconds = 0xa1b23c4d;
constexpr uint32_t kSnapLength = 65535;

void put32(FILE* file, uint32_t value) {
    std::fwrite(&value, sizeof(value), 1, file);  // the file's byte order is the writer's
}

void put_big32(FILE* file, uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    std::fwrite(bytes, 1, sizeof(bytes), file);
}

}  // namespace

Capture::Capture(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        return;
    }
    put32(file_, kMagicNanoseconds);
    const uint16_t version[2] = {2, 4};
    std::fwrite(version, sizeof(version), 1, file_);
    put32(file_, 0);  // time zone
    put32(file_, 0);  // accuracy
    put32(file_, kSnapLength);
    put32(file_, kLinkTypeH4WithDirection);
    std::fflush(file_);
}

Capture::~Capture() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void Capture::write(Direction direction, std::span<const uint8_t> packet, uint64_t time_ns) {
    if (file_ == nullptr) {
        return;
    }
    // Both length fields count the four direction bytes too: a 10-byte packet records 14.
    const uint32_t length = static_cast<uint32_t>(4 + packet.size());
    put32(file_, static_cast<uint32_t>(time_ns / 1'000'000'000));
    // Nanoseconds within the second, as the magic announces: 1.5 s gives 1 and 500000000.
    put32(file_, static_cast<uint32_t>(time_ns % 1'000'000'000));
    put32(file_, length);
    put32(file_, length);
    put_big32(file_, static_cast<uint32_t>(direction));
    std::fwrite(packet.data(), 1, packet.size(), file_);
    std::fflush(file_);
    records_++;
}

}  // namespace hci_socket
