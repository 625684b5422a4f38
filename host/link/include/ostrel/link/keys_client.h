// The CryptoBackup channel (6) from the main processor's side: a raw copy of the key-store region
// of the NWP's flash (20 KiB in 40 packets of 512 bytes after an acknowledgement), raw writes
// back, and erasing the region. Also a reader of the key-store slots in such a copy.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::keys {

inline constexpr uint8_t kBackupChannel = 6;
inline constexpr size_t kPacketSize = 524;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kBlockSize = 512;
inline constexpr size_t kStoreSize = 0x5000;
inline constexpr size_t kBlockCount = kStoreSize / kBlockSize;

enum class Command : uint32_t {
    kRead = 0,
    kWrite = 1,
    kNwpInit = 2,
    kNwpDeinit = 3,
    kUserDataWipe = 4,
    kAsk = 5,
    kNack = 6,
    kError = 0xFFFFFFFF,
};

struct Packet {
    uint32_t cmd = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;  // data_size bytes
};

// A request of exactly 12 + data bytes (data: at most 512).
std::vector<uint8_t> encode_request(Command command, uint32_t address = 0,
                                    std::span<const uint8_t> data = {});
// Null unless `bytes` is a 524-byte packet whose data_size is at most 512.
std::optional<Packet> decode_packet(std::span<const uint8_t> bytes);

// The Write requests that put `image` (the whole region) back onto an erased store: one per
// 512-byte block that is not erased already.
std::vector<std::vector<uint8_t>> restore_requests(std::span<const uint8_t> image);

// One slot of the key store as found in a copy of the region.
struct Slot {
    uint8_t partition = 0;
    uint32_t offset = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t id = 0;
    uint16_t size = 0;
    bool crc_ok = false;
};
// The slots of both partitions, each list ending where the firmware's listing ends (an erased or
// invalid header, or a CRC error, which is included).
std::vector<Slot> parse_key_store(std::span<const uint8_t> image);
std::string describe(const Slot& slot);

class BackupClient {
  public:
    explicit BackupClient(link::Link& link) : link_(link) {}
    // The link stops calling back into a client that has gone.
    ~BackupClient();

    // Announces the channel and starts collecting packets.
    void open();
    bool firmware_ready() const;

    void request(Command command, uint32_t address = 0, std::span<const uint8_t> data = {});
    // Bytes as they are, for tests of the firmware's input checks.
    void send_raw(std::span<const uint8_t> bytes);

    std::optional<Packet> take();
    size_t pending() const;
    uint64_t malformed() const;
    // Called on the link's context after every packet.
    void set_observer(std::function<void()> observer);

  private:
    void on_packet(std::span<const uint8_t> bytes);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::deque<Packet> packets_;
    uint64_t malformed_ = 0;
    std::function<void()> observer_;
};

// Collects a Read transfer: the acknowledgement, then the region in address order.
class ReadTransfer {
  public:
    // False when the packet does not belong to a transfer in progress (it is then ignored).
    bool feed(const Packet& packet);
    bool acknowledged() const { return acknowledged_; }
    bool complete() const { return image_.size() == kStoreSize; }
    size_t packets() const { return packets_; }
    const std::vector<uint8_t>& image() const { return image_; }

  private:
    bool acknowledged_ = false;
    size_t packets_ = 0;
    std::vector<uint8_t> image_;
};

}  // namespace ostrel::keys
