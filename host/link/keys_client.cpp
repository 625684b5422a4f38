/*
 * Frames a request and packet format for the backup channel, rebuilds a store image as write
 * requests, and walks the key-store slots of an image, checking each slot's CRC. Requests are
 * three little-endian words followed by data; packets from the firmware have a fixed size and a
 * size word bounding their data. BackupClient queues decoded packets under a mutex and counts the
 * malformed ones, so other threads can take them and wait through the observer. ReadTransfer
 * consumes packets in order: one acknowledgement first, then full-block reads appended to an
 * image.
 */
#include "ostrel/link/keys_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ostrel::keys {
namespace {

// Read little-endian at the start of each slot header; the partition walk stops at the first
// header that lacks it.
constexpr uint32_t kSlotMagic = 0x514F5641;
// Header: magic at 0, 16-bit data size at 6, three 32-bit words at 8, 12 and 16, CRC at 24; bytes
// 4 and 5 are not read.
constexpr size_t kSlotHeaderSize = 28;
// The CRC always covers a data area of this size, however small the slot's data is.
constexpr size_t kSlotDataSize = 996;

struct PartitionRange {
    uint32_t first;
    uint32_t last;
};
// Inclusive bounds: partition 0 spans 0x4000 bytes and partition 1 spans 0x1000.
constexpr PartitionRange kPartitions[] = {{0x0000, 0x3FFF}, {0x4000, 0x4FFF}};

// Little-endian; the caller makes sure bytes at..at+3 lie inside the span.
uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Bitwise reflected CRC-32. Inverting on entry and on exit lets calls chain: passing the result of
// one call as `crc` continues the same checksum over the next buffer.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The CRC runs over the 24 header bytes before the stored CRC, then over the data zero-padded to
// 996 bytes. A slot of 10 data bytes is thus checked over 24 + 996 bytes, not 34. The caller
// guarantees that the header and `size` data bytes lie inside the image.
bool slot_crc_ok(std::span<const uint8_t> image, uint32_t address, uint16_t size) {
    uint8_t padded[kSlotDataSize] = {};
    std::copy_n(image.begin() + address + kSlotHeaderSize, size, padded);
    uint32_t crc = crc32(0, image.data() + address, 24);
    crc = crc32(crc, padded, sizeof(padded));
    return crc == get32(image, address + 24);
}

}  // namespace

// Data beyond kBlockSize is cut off, and nothing is padded: five data bytes give a 17-byte
// request, an empty span a 12-byte one.
std::vector<uint8_t> encode_request(Command command, uint32_t address,
                                    std::span<const uint8_t> data) {
    std::vector<uint8_t> bytes;
    put32(bytes, static_cast<uint32_t>(command));
    put32(bytes, address);
    size_t size = std::min(data.size(), kBlockSize);
    put32(bytes, static_cast<uint32_t>(size));
    bytes.insert(bytes.end(), data.begin(), data.begin() + size);
    return bytes;
}

// Only the first `size` data bytes are kept; the rest of the packet is ignored.
std::optional<Packet> decode_packet(std::span<const uint8_t> bytes) {
    if (bytes.size() != kPacketSize) {
        return std::nullopt;
    }
    Packet packet;
    packet.cmd = get32(bytes, 0);
    packet.address = get32(bytes, 4);
    uint32_t size = get32(bytes, 8);
    // A size above one block is refused, which bounds the copy below.
    if (size > kBlockSize) {
        return std::nullopt;
    }
    packet.data.assign(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + size);
    return packet;
}

// One write request per whole block, addressed by its offset. Blocks holding nothing but 0xFF are
// skipped, a trailing partial block is dropped, and nothing at or past kStoreSize is sent.
std::vector<std::vector<uint8_t>> restore_requests(std::span<const uint8_t> image) {
    std::vector<std::vector<uint8_t>> requests;
    for (size_t address = 0; address + kBlockSize <= image.size() && address < kStoreSize;
         address += kBlockSize) {
        auto block = image.subspan(address, kBlockSize);
        if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0xFF; })) {
            continue;
        }
        requests.push_back(encode_request(Command::kWrite, static_cast<uint32_t>(address), block));
    }
    return requests;
}

std::vector<Slot> parse_key_store(std::span<const uint8_t> image) {
    std::vector<Slot> slots;
    // A short image yields no slots at all, not just the ones that fit.
    if (image.size() < kStoreSize) {
        return slots;
    }
    for (uint8_t partition = 0; partition < 2; ++partition) {
        const PartitionRange range = kPartitions[partition];
        uint32_t offset = 0;
        // Slots lie back to back from the start of each partition; the walk goes on while a whole
        // header still fits before the partition's end.
        while (range.first + offset + kSlotHeaderSize <= range.last + 1) {
            const uint32_t address = range.first + offset;
            const uint16_t size =
                static_cast<uint16_t>(image[address + 6] | image[address + 7] << 8);
            // The first header with the wrong magic, an oversized data length or data running past
            // the store ends this partition's walk.
            if (get32(image, address) != kSlotMagic || size > kSlotDataSize ||
                address + kSlotHeaderSize + size > kStoreSize) {
                break;
            }
            Slot slot{partition,
                      offset,
                      get32(image, address + 8),
                      get32(image, address + 12),
                      get32(image, address + 16),
                      size,
                      slot_crc_ok(image, address, size)};
            slots.push_back(slot);
            // A slot whose CRC fails is still reported, with crc_ok false, but the walk does not
            // go past it.
            if (!slot.crc_ok) {
                break;
            }
            // A slot with 100 data bytes at offset 0 puts the next header at offset 128.
            offset += kSlotHeaderSize + size;
        }
    }
    return slots;
}

std::string describe(const Slot& slot) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "partition %u offset 0x%04x type %u id 0x%08x flags 0x%x size %u%s",
                  slot.partition, slot.offset, slot.type, slot.id, slot.flags, slot.size,
                  slot.crc_ok ? "" : " CRC ERROR");
    // snprintf truncates anything beyond 127 characters.
    return text;
}

BackupClient::~BackupClient() {
    // The channel was only registered if open() ran.
    if (opened_) {
        link_.close_channel(kBackupChannel);
    }
}

void BackupClient::open() {
    opened_ = true;
    // The callback holds `this`; the destructor's close_channel is what stops the link from using
    // it after the client is gone.
    link_.open_channel(kBackupChannel,
                       [this](std::span<const uint8_t> bytes) { on_packet(bytes); });
}

bool BackupClient::firmware_ready() const {
    return link_.firmware_channel_ready(kBackupChannel);
}

void BackupClient::request(Command command, uint32_t address, std::span<const uint8_t> data) {
    link_.send(kBackupChannel, encode_request(command, address, data));
}

void BackupClient::send_raw(std::span<const uint8_t> bytes) {
    link_.send(kBackupChannel, bytes);
}

std::optional<Packet> BackupClient::take() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) {
        return std::nullopt;
    }
    Packet packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
}

size_t BackupClient::pending() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

uint64_t BackupClient::malformed() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

void BackupClient::set_observer(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Decoding and queueing happen under the lock, but the observer is copied and then called outside
// it, so it can call take() or pending() without blocking on a lock its own thread already holds.
void BackupClient::on_packet(std::span<const uint8_t> bytes) {
    std::function<void()> observer;
    {
        std::lock_guard lock(mutex_);
        if (auto packet = decode_packet(bytes)) {
            packets_.push_back(std::move(*packet));
        } else {
            malformed_++;
        }
        observer = observer_;
    }
    if (observer) {
        observer();
    }
}

// Accepts one kAsk first and then only kRead packets carrying a whole block until complete(). A
// false return leaves the transfer's state untouched, so the caller can decide what to do with the
// unexpected packet.
bool ReadTransfer::feed(const Packet& packet) {
    if (!acknowledged_) {
        if (packet.cmd != static_cast<uint32_t>(Command::kAsk)) {
            return false;
        }
        acknowledged_ = true;
        return true;
    }
    if (packet.cmd != static_cast<uint32_t>(Command::kRead) || packet.data.size() != kBlockSize ||
        complete()) {
        return false;
    }
    image_.insert(image_.end(), packet.data.begin(), packet.data.end());
    packets_++;
    return true;
}

}  // namespace ostrel::keys
