/*
 * Sets up the simulated device's starting storage. storage_start resets the flash, the object
 * store and the crypto engines, and advances a boot counter kept in the state directory.
 * storage_apply_world turns the "keys" section into crypto options, a key-store flash image and
 * object-store entries. The parsing helpers report errors by throwing std::invalid_argument.
 * storage_apply_world catches them after the whole section has been checked and before any state
 * has changed. Crypto options are always applied, but the key store and the objects are written
 * only when their store is fresh.
 */
#include "flash_world.h"

#include <array>
#include <cstring>
#include <optional>

#include "crypto_sim.h"
#include "flash_sim.h"
#include "nvm3_sim.h"
#include "state_file.h"

namespace nwp {
namespace {

// Appended to the state directory path.
constexpr char kBootCountFile[] = "/boot_count";

// Written little-endian as the first four bytes of every slot.
constexpr uint32_t kSlotMagic = 0x514F5641;
// 4 magic + 2 + 2 length + 4 type + 4 flags + 4 id + 4 + 4 CRC = 28 bytes.
constexpr size_t kSlotHeaderSize = 28;
// The largest data a slot accepts. The CRC always covers the data zero-padded to this length.
constexpr size_t kSlotDataSize = 996;

// Partition 0 spans 0x0000..0x3FFF and partition 1 spans 0x4000..0x4FFF, so the image is 0x5000
// bytes.
struct Partition {
    uint32_t first;
    uint32_t last;  // inclusive
};
constexpr Partition kPartitions[] = {{0x0000, 0x3FFF}, {0x4000, 0x4FFF}};

// Bitwise reflected CRC-32 with polynomial 0xEDB88320. Because the value is inverted on entry and
// on exit, passing a previous result continues the same checksum over more data.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t size) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is XORed in only on a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Appends the low `bytes` bytes, lowest first; with 2, only the low 16 bits are kept.
void put_le(std::vector<uint8_t>& out, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Odd-length text is refused, and empty text gives no bytes.
std::optional<std::vector<uint8_t>> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long value = std::strtoul(pair, &end, 16);
        // Both characters must be consumed, so a pair such as "1g" or "zz" is refused.
        if (end != pair + 2) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// An absent member gives the fallback. A present one must be an integer in 0..UINT32_MAX, so -1,
// 1.5 or "3" throw.
uint32_t number(const nlohmann::json& object, const char* name, uint32_t fallback) {
    auto it = object.find(name);
    if (it == object.end()) {
        return fallback;
    }
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > UINT32_MAX) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be a number");
    }
    return it->get<uint32_t>();
}

// An absent member gives no bytes. A non-string or malformed hex value throws.
std::vector<uint8_t> hex_field(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) {
        return {};
    }
    auto bytes = it->is_string() ? from_hex(it->get<std::string>()) : std::nullopt;
    if (!bytes) {
        throw std::invalid_argument(std::string("\"") + name + "\" must be hexadecimal text");
    }
    return *bytes;
}

// Members left out keep the CryptoOptions defaults. The secret must decode to exactly the length
// of options.device_secret, so "00" throws.
CryptoOptions crypto_options(const nlohmann::json& section) {
    CryptoOptions options;
    if (section.contains("device_secret")) {
        auto secret = hex_field(section, "device_secret");
        if (secret.size() != options.device_secret.size()) {
            throw std::invalid_argument("\"device_secret\" must be 32 bytes");
        }
        std::copy(secret.begin(), secret.end(), options.device_secret.begin());
    }
    if (section.contains("key_wrapping")) {
        if (!section["key_wrapping"].is_boolean()) {
            throw std::invalid_argument("\"key_wrapping\" must be true or false");
        }
        options.wrapping_available = section["key_wrapping"].get<bool>();
    }
    options.trng_repeat_every = number(section, "trng_repeat_every", 0);
    if (section.contains("trng_entropy_fails")) {
        if (!section["trng_entropy_fails"].is_boolean()) {
            throw std::invalid_argument("\"trng_entropy_fails\" must be true or false");
        }
        options.trng_entropy_fails = section["trng_entropy_fails"].get<bool>();
    }
    return options;
}

// The key-store region with the listed keys appended to their partitions.
std::vector<uint8_t> key_store_image(const nlohmann::json& keys) {
    // Starts fully erased (0xFF) and covers both partitions.
    std::vector<uint8_t> image(kPartitions[1].last + 1, 0xFF);
    // Next free offset within each partition. A slot takes 28 + data bytes, so after a 4-byte key
    // the next slot starts 32 bytes later.
    uint32_t offsets[2] = {0, 0};
    for (const auto& key : keys) {
        uint32_t partition = number(key, "partition", 0);
        if (partition > 1) {
            throw std::invalid_argument("\"partition\" must be 0 or 1");
        }
        auto data = hex_field(key, "data");
        if (data.size() > kSlotDataSize) {
            throw std::invalid_argument("key data longer than 996 bytes");
        }
        auto slot = key_slot_bytes(number(key, "type", 0), number(key, "flags", 0),
                                   number(key, "id", 0), data);
        uint32_t address = kPartitions[partition].first + offsets[partition];
        // Throws when the slot would reach the partition's last byte.
        if (address + slot.size() > kPartitions[partition].last) {
            throw std::invalid_argument("the keys do not fit their partition");
        }
        std::copy(slot.begin(), slot.end(), image.begin() + address);
        offsets[partition] += static_cast<uint32_t>(slot.size());
    }
    return image;
}

// Counts the boots of the device whose state lives here; the first boot is 1.
uint64_t next_boot_number(const std::string& path) {
    // A missing or unreadable count file reads as 0, so the first boot is numbered 1.
    unsigned long long boots = 0;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%llu", &boots) != 1) {
            boots = 0;
        }
        std::fclose(file);
    }
    ++boots;
    // The new count is written back for the next boot. If writing fails, the number is still
    // returned.
    if (FILE* file = open_state_file(path)) {
        std::fprintf(file, "%llu\n", boots);
        std::fclose(file);
    }
    return boots;
}

// When both "counter" and "data" are present, the counter wins. An entry with neither stores empty
// data.
void seed_objects(const nlohmann::json& objects) {
    for (const auto& object : objects) {
        uint32_t key = number(object, "key", 0);
        if (object.contains("counter")) {
            nvm3_store_counter(key, number(object, "counter", 0));
        } else {
            nvm3_store_data(key, hex_field(object, "data"));
        }
    }
}

}  // namespace

// Builds a 24-byte header, then a CRC over that header and the data zero-padded to 996 bytes. The
// data is appended unpadded, so the slot is 28 + data.size() bytes long.
std::vector<uint8_t> key_slot_bytes(uint32_t type, uint32_t flags, uint32_t id,
                                    std::span<const uint8_t> data) {
    std::vector<uint8_t> slot;
    put_le(slot, kSlotMagic, 4);
    // Fixed all-ones field, like the one after the id.
    put_le(slot, 0xFFFF, 2);
    put_le(slot, static_cast<uint32_t>(data.size()), 2);
    put_le(slot, type, 4);
    put_le(slot, flags, 4);
    put_le(slot, id, 4);
    put_le(slot, 0xFFFFFFFF, 4);
    std::array<uint8_t, kSlotDataSize> padded{};
    std::copy_n(data.begin(), std::min(data.size(), padded.size()), padded.begin());
    uint32_t crc = crc32(0, slot.data(), slot.size());
    crc = crc32(crc, padded.data(), padded.size());
    put_le(slot, crc, 4);
    slot.insert(slot.end(), data.begin(), data.end());
    static_assert(kSlotHeaderSize == 28);
    return slot;
}

// Each call with a directory advances its boot count. Without a directory the boot number is 0, so
// every stateless run is the same boot.
void storage_start(const std::string& state_dir) {
    flash_reset(state_dir);
    nvm3_reset(state_dir);
    crypto_reset();
    crypto_set_boot_number(state_dir.empty() ? 0 : next_boot_number(state_dir + kBootCountFile));
}

// storage_start has to come first, because the freshness checks below read the stores it loaded.
bool storage_apply_world(const nlohmann::json& section, std::string* error) {
    try {
        if (!section.is_object()) {
            // The message names the section by its key in the world file.
            throw std::invalid_argument("\"keys\" must be an object");
        }
        CryptoOptions options = crypto_options(section);
        std::optional<std::vector<uint8_t>> image;
        if (section.contains("key_store")) {
            image = key_store_image(section.at("key_store"));
        }
        // Validate the objects before anything is stored.
        nlohmann::json objects = section.value("object_store", nlohmann::json::array());
        for (const auto& object : objects) {
            // The results are discarded; the calls only throw on a bad entry.
            number(object, "key", 0);
            number(object, "counter", 0);
            hex_field(object, "data");
        }
        // Applied on every call, fresh or not, so the options follow the current section.
        crypto_reset(options);
        // A section without "key_store" leaves the flash as it is.
        if (image && flash_is_fresh()) {
            flash_store(0, *image);
        }
        if (nvm3_is_fresh()) {
            seed_objects(objects);
        }
        return true;
    } catch (const std::exception& failure) {
        if (error != nullptr) {
            *error = std::string("keys: ") + failure.what();
        }
        return false;
    }
}

}  // namespace nwp
