// The seed corpus of every fuzz target: a few valid messages per input and the near misses that
// matter, made with the main processor's own encoders so that they follow the protocols.
//
//   fuzz_seed_corpus <corpus dir>           writes <dir>/<target>/seed-<name>
//   fuzz_seed_corpus --check <corpus dir>   fails when a committed seed differs or is missing
//
// Files not named seed-* (regression inputs of fixed faults) are the developers' and are left
// alone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <mbedtls/sha256.h>

#include "ble_controller.h"
#include "ble_inputs.h"
#include "controller/hci.h"
#include "flash_world.h"
#include "matter_network_seeds.h"
#include "nwp/ble.h"
#include "ostrel/link/ble_client.h"
#include "ostrel/link/frame.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/lights_client.h"
#include "ostrel/link/matter_client.h"
#include "ostrel/link/tls_client.h"
#include "ostrel/link/wifi_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Corpus = std::map<std::string, std::map<std::string, Bytes>>;

// The string's bytes, with no terminating zero.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A file that cannot be opened yields no bytes rather than an error.
Bytes read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Joins the parts in order; an empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A complete link frame for the channel, copied out of the fixed-size frame type.
Bytes frame_bytes(uint8_t channel, const Bytes& payload) {
    const ostrel::link::FrameBytes frame = ostrel::link::build_frame(channel, payload);
    return Bytes(frame.begin(), frame.end());
}

void intercom_frame(Corpus& corpus) {
    auto& seeds = corpus["intercom_frame"];
    const auto beat = ostrel::link::encode_meta({ostrel::link::MetaType::kHeartbeat, 0});
    // The heartbeat meta message is framed on channel 11.
    seeds["heartbeat"] = frame_bytes(11, Bytes(beat.begin(), beat.end()));
    seeds["cli-spawn"] = frame_bytes(4, Bytes{0x00});
    // 1019 bytes of payload; the size-1020 seed below claims one more.
    seeds["full"] = frame_bytes(2, Bytes(1019, 0x5A));
    Bytes oversize = frame_bytes(3, Bytes(6, 1));
    // Bytes 1 and 2 hold the payload size little-endian: 0x03FC is 1020, while the frame still
    // carries six bytes.
    oversize[1] = 0xFC;  // 1020 bytes claimed
    oversize[2] = 0x03;
    seeds["size-1020"] = oversize;
    Bytes flipped = frame_bytes(1, Bytes(100, 0));
    // One bit of byte 1022 is flipped, so the frame's check no longer agrees with its contents.
    flipped[1022] ^= 0x01;
    seeds["bad-check"] = flipped;
}

void intercom_meta(Corpus& corpus) {
    auto& seeds = corpus["intercom_meta"];
    // First byte: channel 11 + byte % 245.
    seeds["channel-ready"] = Bytes{0, 0, 4};
    seeds["heartbeat"] = Bytes{0, 1, 0};
    // The second byte is the meta type, 0 for channel ready and 1 for heartbeat as the seeds above
    // use, so 2 is a type with no name; channel-12 puts a heartbeat on channel 11 + 1.
    seeds["unknown-type"] = Bytes{0, 2, 0};
    seeds["ready-channel-11"] = Bytes{0, 0, 11};
    // long-meta adds one byte past the three bytes of a meta message.
    seeds["long-meta"] = Bytes{0, 0, 4, 0};
    seeds["channel-12"] = Bytes{1, 1, 0};
}

void wifi_control(Corpus& corpus) {
    using namespace ostrel::wifi;
    auto& seeds = corpus["wifi_control"];
    seeds["init"] = encode_request(RequestType::kInit);
    seeds["scan"] = encode_request(RequestType::kScan);
    seeds["connect-home"] = *encode_connect("Home", "correct horse battery", Security::kWpa2);
    seeds["connect-open"] = *encode_connect("Cafe Downstairs", "", Security::kOpen);
    seeds["disconnect"] = encode_request(RequestType::kDisconnect);
    seeds["forget"] = encode_request(RequestType::kForget);
    Bytes bad_security = *encode_connect("Home", "correct horse battery", Security::kWpa2);
    // Byte 99 becomes 9; the seed is named for a security value of 9.
    bad_security[99] = 9;
    seeds["connect-security-9"] = bad_security;
    Bytes shorter = encode_request(RequestType::kInit);
    // One byte short of a whole request, which the seed's name puts at 100 bytes.
    shorter.pop_back();
    seeds["init-99-bytes"] = shorter;
}

void wifi_data(Corpus& corpus) {
    auto& seeds = corpus["wifi_data"];
    const Bytes broadcast(6, 0xFF);
    // The host's MAC is a locally administered address; it is the source of each seed frame here
    // and the ARP sender.
    const Bytes host_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    // ARP who-has 192.168.1.1 from 192.168.1.20.
    seeds["arp"] = concat({broadcast,
                           host_mac,
                           {0x08, 0x06},
                           {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01},
                           host_mac,
                           {192, 168, 1, 20},
                           Bytes(6, 0),
                           {192, 168, 1, 1}});
    // IPv6 neighbour solicitation header only.
    seeds["ipv6"] = concat({{0x33, 0x33, 0xFF, 0x00, 0x00, 0x01},
                            host_mac,
                            {0x86, 0xDD},
                            {0x60, 0, 0, 0, 0, 0, 58, 255},
                            Bytes(32, 0)});
    // Three bytes, shorter than the 14-byte Ethernet header.
    seeds["short"] = Bytes{1, 2, 3};
    // A 14-byte header with the IPv4 ethertype and 1005 bytes of payload make 1019 bytes in all.
    seeds["mtu"] = concat({broadcast, host_mac, {0x08, 0x00}, Bytes(1005, 0x45)});
}

void status_lights(Corpus& corpus) {
    using namespace ostrel::lights;
    auto& seeds = corpus["status_lights"];
    const Rgb colour{200, 100, 255, 255};
    // One seed for each preset below kPresetCount, all with the same colour.
    for (uint8_t preset = 0; preset < kPresetCount; ++preset) {
        const Command command = encode_run_preset(static_cast<Preset>(preset), colour);
        seeds["preset-" + std::to_string(preset)] = Bytes(command.begin(), command.end());
    }
    const Command brightness = *encode_set_brightness(40);
    seeds["brightness-40"] = Bytes(brightness.begin(), brightness.end());
    // The hand-made near misses keep the six-byte shape of an encoded command, with the command
    // first and its argument second: preset 9, brightness 200 and command 2; five-bytes is one
    // byte short.
    seeds["preset-9"] = Bytes{0, 9, 1, 2, 3, 255};
    seeds["brightness-200"] = Bytes{1, 200, 0, 0, 0, 0};
    seeds["command-2"] = Bytes{2, 0, 0, 0, 0, 0};
    seeds["five-bytes"] = Bytes{0, 1, 1, 2, 3};
}

// The first byte's top two bits give the message type (0x80 for data) and the low six the length,
// so keys must stay under 64 bytes: free plus a carriage return is five bytes and gives 0x85.
Bytes cli_data(const std::string& keys) {
    return concat({{static_cast<uint8_t>(0x80 | keys.size())}, text(keys)});
}

void cli(Corpus& corpus) {
    auto& seeds = corpus["cli"];
    // 0x00 and 0x40 are the spawn and disconnect types with a length of zero; 0xC0 below sets both
    // type bits, type 3.
    seeds["spawn"] = Bytes{0x00};
    seeds["disconnect"] = Bytes{0x40};
    seeds["data-free"] = cli_data("free\r");
    seeds["data-uptime"] = cli_data("uptime\r");
    seeds["data-echo"] = cli_data("echo hello \x1b[A\t\r");
    seeds["data-exit"] = cli_data("exit\r");
    seeds["type-3"] = Bytes{0xC0};
    // Near misses: a spawn carrying a byte, and a data header claiming five bytes with two
    // present.
    seeds["spawn-with-length"] = Bytes{0x01, 'x'};
    seeds["data-length-mismatch"] = Bytes{0x85, 'a', 'b'};
}

void crypto_backup(Corpus& corpus) {
    using namespace ostrel::keys;
    auto& seeds = corpus["crypto_backup"];
    // Requests follow CryptoBackupEvent: cmd, address and data_size, each a little-endian u32,
    // form the 12-byte header.
    seeds["nwp-init"] = encode_request(Command::kNwpInit);
    seeds["nwp-deinit"] = encode_request(Command::kNwpDeinit);
    seeds["read"] = encode_request(Command::kRead);
    // Into the erased end of the User partition, where no key lives.
    seeds["write"] = encode_request(Command::kWrite, 0x4F00, Bytes(16, 0xA5));
    // 9 is past CryptoBackupCmdMax.
    seeds["unknown-9"] = encode_request(static_cast<Command>(9));
    // One byte short of kCryptoBackupHeaderSize.
    seeds["header-only-11"] = Bytes(11, 0);
    Bytes oversize = encode_request(Command::kWrite, 0x4F00, Bytes(16, 0));
    // Bytes 8 and 9 are the low half of data_size: 0x0201 is 513, one over kCryptoBackupDataSize,
    // while only 16 bytes follow.
    oversize[8] = 0x01;  // data_size 513
    oversize[9] = 0x02;
    seeds["data-size-513"] = oversize;
}

void tls_crypto(Corpus& corpus) {
    using namespace ostrel::tls;
    auto& seeds = corpus["tls_crypto"];
    seeds["certificate-device"] = encode_get_certificate(1, KeyId::kDevice);
    seeds["certificate-intermediate"] = encode_get_certificate(2, KeyId::kIntermediate);
    seeds["sign-device"] = *encode_sign_message(3, KeyId::kDevice, text("hello"));
    Bytes long_message = *encode_sign_message(4, KeyId::kDevice, text("x"));
    // Bytes 808 and 809 hold the message length little-endian: 0x07D0 claims 2000 bytes where one
    // is present.
    long_message[808] = 0xD0;  // 2000 bytes claimed
    long_message[809] = 0x07;
    seeds["sign-length-2000"] = long_message;
    Bytes unknown_key = encode_get_certificate(5, KeyId::kDevice);
    // Byte 4 becomes 7, the key id going by the seed's name; in type-2, byte 0 becomes 2.
    unknown_key[4] = 7;
    seeds["certificate-key-7"] = unknown_key;
    Bytes type_2 = encode_get_certificate(6, KeyId::kDevice);
    type_2[0] = 2;
    seeds["type-2"] = type_2;
    seeds["short"] = Bytes(811, 0);
}

void key_store(Corpus& corpus) {
    auto& seeds = corpus["key_store"];
    // First byte: partition (bit 0), key type (bits 1..4), id (bits 5..7).
    const uint8_t main_aes = static_cast<uint8_t>((0 << 0) | (2 << 1) | (1 << 5));
    const uint8_t user_aes = static_cast<uint8_t>((1 << 0) | (2 << 1) | (1 << 5));
    const Bytes one = nwp::key_slot_bytes(2, 0, 1, Bytes(32, 0x11));
    const Bytes two = nwp::key_slot_bytes(8, 1, 17, Bytes(32, 0x22));
    seeds["erased"] = Bytes{main_aes};
    seeds["one-key"] = concat({{main_aes}, one});
    seeds["two-keys"] = concat({{main_aes}, one, two});
    seeds["user-one-key"] = concat({{user_aes}, one});
    Bytes bad_crc = concat({{main_aes}, one, two});
    // Bit 7 of the last byte of the second slot is flipped.
    bad_crc.back() ^= 0x80;
    seeds["bad-crc"] = bad_crc;
    Bytes oversize = concat({{main_aes}, one});
    // Slot bytes 6 and 7 (seed bytes 7 and 8, after the header byte) hold the size little-endian:
    // 0x03E5 is 997.
    oversize[1 + 6] = 0xE5;  // size 997
    oversize[1 + 7] = 0x03;
    seeds["size-997"] = oversize;
    Bytes foreign = concat({{main_aes}, one});
    foreign[1] = 0x00;  // neither the slot magic nor erased
    seeds["foreign-magic"] = foreign;
}

void world(Corpus& corpus) {
    auto& seeds = corpus["world"];
    // Both world files come from paths set at build time; a file that is missing yields an empty
    // seed.
    seeds["default"] = read_file(OSTREL_DEFAULT_WORLD_FILE);
    seeds["provisioned"] = read_file(OSTREL_FUZZ_WORLD_FILE);
    // Two timed events, 60 s and 150 s in, so that the world's event list is exercised along with
    // its access points.
    seeds["events"] =
        text(R"({"wifi": {"access_points": [{"ssid": "Home", "bssid": "0a:00:00:00:00:01",
 "channel": 6, "security": "wpa2", "passphrase": "secret-passphrase"}],
 "events": [{"at_ms": 60000, "action": "drop", "ssid": "Home"},
            {"at_ms": 150000, "action": "module_state", "state": 144, "reason": 16}]}})");
    seeds["object-store"] = text(
        R"({"keys": {"object_store": [{"key": 65538, "counter": 1}, {"key": 65537, "data": "0102"}]}})");
    seeds["unknown-section"] = text(R"({"weather": {}})");
    // JSON cut off inside the array.
    seeds["not-json"] = text("{\"wifi\": [");
}

Bytes matter_frame(const ostrel::matter::Frame& frame) {
    return Bytes(frame.begin(), frame.end());
}

void matter(Corpus& corpus) {
    using namespace ostrel::matter;
    auto& seeds = corpus["matter"];
    // 300 bytes cycling through the ASCII digits 0 to 6 as 0x30 + i % 7, so byte 7 is 0x30 again.
    Bytes declaration(300);
    for (size_t i = 0; i < declaration.size(); ++i) {
        declaration[i] = static_cast<uint8_t>(0x30 + i % 7);
    }
    seeds["init"] = matter_frame(*encode_initialization(1, "Q2 rev 1", {}));
    seeds["init-cd"] = matter_frame(*encode_initialization(2, "Q2 rev 2", declaration));
    // The limits at once: number 255, a 19-character version and a declaration of exactly
    // kMaxCertificationDeclaration bytes.
    seeds["init-cd-512-version-19"] = matter_frame(*encode_initialization(
        255, "0123456789012345678", Bytes(kMaxCertificationDeclaration, 0xCD)));
    Bytes long_cd = matter_frame(*encode_initialization(1, "Q2 rev 1", declaration));
    // Bytes 536 and 537 hold the declaration length little-endian: 0x0201 claims 513, one past the
    // 512 of init-cd-512.
    long_cd[536] = 0x01;  // 513 bytes claimed
    long_cd[537] = 0x02;
    seeds["init-cd-513"] = long_cd;
    Bytes unterminated = matter_frame(*encode_initialization(1, "Q2 rev 1", {}));
    std::memset(unterminated.data() + 3, 'v', 21);  // version text and padding without a NUL
    seeds["init-version-unterminated"] = unterminated;
    seeds["switch-on"] = matter_frame(encode_switch_state(SwitchState::kOn));
    seeds["switch-off"] = matter_frame(encode_switch_state(SwitchState::kOff));
    seeds["switch-unknown"] = matter_frame(encode_switch_state(SwitchState::kUnknown));
    Bytes switch_3 = matter_frame(encode_switch_state(SwitchState::kOn));
    // Byte 2 carries the state, set here to 3.
    switch_3[2] = 3;
    seeds["switch-3"] = switch_3;
    // One seed for each of the four startup modes.
    for (const auto& [name, mode] :
         {std::pair{"off", StartupMode::kOff}, std::pair{"on", StartupMode::kOn},
          std::pair{"toggle", StartupMode::kToggle}, std::pair{"last", StartupMode::kLast}}) {
        seeds[std::string("startup-") + name] = matter_frame(encode_startup_mode(mode));
    }
    Bytes startup_200 = matter_frame(encode_startup_mode(StartupMode::kOn));
    // The startup mode byte, byte 2 as in switch-3, becomes 200.
    startup_200[2] = 200;
    seeds["startup-200"] = startup_200;
    seeds["commission"] = matter_frame(encode_commission());
    seeds["reset"] = matter_frame(encode_reset());
    // Near misses: the sizes around the frame's, and the types only the firmware sends.
    Bytes shorter = matter_frame(encode_commission());
    // Going by the names, a frame is 538 bytes, so these two are one byte short and one over.
    shorter.pop_back();
    seeds["commission-537-bytes"] = shorter;
    Bytes longer = matter_frame(encode_switch_state(SwitchState::kOn));
    longer.push_back(0);
    seeds["switch-539-bytes"] = longer;
    // Empty and one-byte inputs, shorter than any frame header.
    seeds["empty"] = Bytes{};
    seeds["one-byte"] = Bytes{5};
    // Each of these type bytes replaces that of a switch-state frame, and the rest is kept.
    for (uint8_t type : std::initializer_list<uint8_t>{1, 6, 7, 8, 9, 255}) {
        Bytes frame = matter_frame(encode_switch_state(SwitchState::kOn));
        frame[0] = type;
        seeds["type-" + std::to_string(type)] = frame;
    }
}

// ---- the object store of the Matter platform ----
// Records: key (u16, offset from 0x87000), kind (u16: bit 15 a counter with a 4-byte value, else
// the data's length), bytes. Two operation bytes come first (see targets/matter_storage_fuzz.cpp).

constexpr uint16_t kMigrationCounter = 0x403;
// The map of key hashes sits at 0x500, and value slot n sits at 0x501 + n.
constexpr uint16_t kKeyMap = 0x500;
constexpr uint16_t kFirstSlot = 0x501;

// Little-endian, as every field of the records is.
Bytes u16_bytes(uint16_t value) {
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

Bytes u32_bytes(uint32_t value) {
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The kind is the data's length, so data must stay under 0x8000 bytes, or bit 15 would make it
// read as a counter.
Bytes object(uint16_t key, const Bytes& data) {
    return concat({u16_bytes(key), u16_bytes(static_cast<uint16_t>(data.size())), data});
}

Bytes counter_object(uint16_t key, uint32_t value) {
    // Kind 0x8000 marks a counter; its value follows as 4 bytes.
    return concat({u16_bytes(key), u16_bytes(0x8000), u32_bytes(value)});
}

// The store's 16-bit key hash: the first non-zero little-endian window of SHA-256(key).
uint16_t kvs_hash(const std::string& key) {
    uint8_t digest[32];
    // The last argument 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest, 0);
    // Windows overlap by one byte, with i from 0 to 30: a digest starting 00 00 3A gives 0 at i =
    // 0 and 0x3A00 at i = 1.
    for (int i = 0; i < 31; ++i) {
        const uint16_t hash = static_cast<uint16_t>(digest[i] | (digest[i + 1] << 8));
        if (hash != 0) {
            return hash;
        }
    }
    return 0;
}

// Key-value entries in slots 0, 1, ... with the map that names them.
Bytes kvs_entries(const std::vector<std::pair<std::string, Bytes>>& entries) {
    // 510 bytes hold 255 two-byte hashes, slot n's at bytes 2n and 2n + 1, so at most 255 entries
    // fit; unused slots keep hash 0.
    Bytes map(510, 0);
    Bytes all;
    for (size_t slot = 0; slot < entries.size(); ++slot) {
        const auto& [key, value] = entries[slot];
        const uint16_t hash = kvs_hash(key);
        map[2 * slot] = static_cast<uint8_t>(hash);
        map[2 * slot + 1] = static_cast<uint8_t>(hash >> 8);
        // Slot n holds the key's text followed directly by its value, with no separator or length
        // between them.
        all = concat(
            {all, object(static_cast<uint16_t>(kFirstSlot + slot), concat({text(key), value}))});
    }
    // The map object comes before the slots.
    return concat({object(kKeyMap, map), all});
}

// The old map: 120 records of 33 bytes, each a NUL-terminated key.
Bytes old_map(const std::vector<std::string>& keys) {
    // Each 33-byte record is zero-filled, so a key of up to 32 characters ends with a zero; keys
    // beyond the 120th record have no room.
    Bytes map(120 * 33, 0);
    for (size_t record = 0; record < keys.size(); ++record) {
        // Only the key's characters are copied; the terminating zero comes from the fill.
        std::memcpy(map.data() + record * 33, keys[record].data(), keys[record].size());
    }
    return map;
}

void matter_storage(Corpus& corpus) {
    auto& seeds = corpus["matter_storage"];
    const Bytes ops{0x54, 0x34};  // put "g/fuzz/put" (185 bytes), delete "f/1/o"
    const Bytes fabric_index{0x15, 0x24, 0x00, 0x01, 0x18};
    const Bytes fabric(120, 0x2A);
    const Bytes operational_key(97, 0x04);
    // Only the two operation bytes: an empty store.
    seeds["empty"] = ops;
    // As the firmware leaves the store after commissioning into one fabric.
    seeds["commissioned"] = concat({Bytes{0x96, 0x27}, object(kMigrationCounter, u32_bytes(4)),
                                    object(0x321, u32_bytes(3)),  // boot count
                                    object(0x322, u32_bytes(1)),  // operational hours
                                    object(0x218, u16_bytes(1)),  // hardware version
                                    object(0x200, text("Q2-000123")),
                                    kvs_entries({{"g/fidx", fabric_index},
                                                 {"f/1/m", fabric},
                                                 {"f/1/o", operational_key},
                                                 {"g/a/1/6/0", Bytes{1}},
                                                 {"g/a/0/28/5", text("Desk")}})});
    // Migration 1: the old map and values without their keys.
    seeds["old-map"] = concat({ops, object(kKeyMap, old_map({"g/fidx", "f/1/m", "", "g/a/1/6/0"})),
                               object(kFirstSlot + 0, fabric_index), object(kFirstSlot + 1, fabric),
                               object(kFirstSlot + 3, Bytes{1})});
    // Record 0 keeps a terminated key; record 1, filled by the next line, has no zero at all.
    Bytes full_key_map = old_map({"g/a/1/6/0"});
    std::memset(full_key_map.data() + 33, 'k', 33);  // a 33-character key without its NUL
    seeds["old-map-unterminated"] =
        concat({ops, object(kKeyMap, full_key_map), object(kFirstSlot + 0, Bytes{0}),
                object(kFirstSlot + 1, Bytes(40, 0x77))});
    // The map is cut to 20 bytes, less than one 33-byte record, though the five-character key and
    // its zero still fit.
    Bytes short_map = old_map({"f/1/o"});
    short_map.resize(20);
    seeds["old-map-short"] =
        concat({ops, object(kKeyMap, short_map), object(kFirstSlot + 0, operational_key)});
    // Migration 2: the eight values before the boot count.
    Bytes dac;
    // Keys 0x321 to 0x328 with values 0x1000 to 0x1007, stored after migration counter 1.
    for (uint16_t i = 0; i < 8; ++i) {
        dac = concat({dac, object(static_cast<uint16_t>(0x321 + i), u32_bytes(0x1000 + i))});
    }
    seeds["dac-values"] = concat({ops, object(kMigrationCounter, u32_bytes(1)), dac});
    // Migration 3 (counters as counter objects and as data) and 4 (the old hardware version).
    seeds["old-counters"] =
        concat({ops, object(kMigrationCounter, u32_bytes(2)), counter_object(0x400, 41),
                counter_object(0x401, 9), object(0x308, u16_bytes(7))});
    seeds["old-counters-as-data"] =
        concat({ops, object(kMigrationCounter, u32_bytes(2)), object(0x400, u32_bytes(41)),
                object(0x401, Bytes{9, 0}), object(0x308, u32_bytes(7))});
    // Near misses: a map of the wrong size, a migration number of the wrong size or kind.
    seeds["map-short"] =
        concat({Bytes{0x13, 0x1F}, object(kMigrationCounter, u32_bytes(4)),
                object(kKeyMap, u16_bytes(kvs_hash("g/fidx"))), object(kFirstSlot, text("g/fi"))});
    // The migration number as a two-byte value here, and as a counter object in the next seed,
    // instead of four bytes of data.
    seeds["migration-number-u16"] =
        concat({ops, object(kMigrationCounter, u16_bytes(4)),
                kvs_entries({{"g/fidx", fabric_index}, {"f/1/o", operational_key}})});
    seeds["migration-number-counter"] =
        concat({ops, counter_object(kMigrationCounter, 4),
                kvs_entries({{"g/fidx", fabric_index}, {"f/1/o", operational_key}})});
}

// ---- Bluetooth LE ----

// The values a main processor starts the six services with.
std::map<uint16_t, std::vector<ostrel::ble::Entry>> ble_initial_entries() {
    // The device name keeps its terminating zero.
    Bytes name = text("Desk Q2");
    name.push_back(0);
    const std::map<uint16_t, std::vector<Bytes>> values = {
        {0, {name, {0x80, 0x08}}},
        {1, {{0, 0, 0, 0}}},
        {2, {text("SN-0001"), text("Q2-B"), text("1.4.2")}},
        {3, {{87}, {1, 0, 0}}},
        {4, {{}, text("ready"), {0, 0, 0, 0}}},
        {5, {{}, {}}},
    };
    std::map<uint16_t, std::vector<ostrel::ble::Entry>> entries;
    // Each value becomes an entry with its position as index, the request type and 0 in the third
    // field.
    for (const auto& [service, list] : values) {
        for (uint16_t index = 0; index < list.size(); ++index) {
            entries[service].push_back({index, ostrel::ble::FrameType::kRequest, 0, list[index]});
        }
    }
    return entries;
}

Bytes ble_system(ostrel::ble::SystemCommand command,
                 ostrel::ble::FrameType type = ostrel::ble::FrameType::kRequest, Bytes data = {}) {
    // A system-source frame that sets no service index or number beyond the Frame defaults.
    ostrel::ble::Frame frame;
    frame.command = static_cast<uint8_t>(command);
    frame.source = ostrel::ble::Source::kSystem;
    frame.type = type;
    frame.data = std::move(data);
    return ostrel::ble::encode_frame(frame);
}

Bytes ble_service(uint16_t service, ostrel::ble::ServiceCommand command,
                  ostrel::ble::FrameType type, const std::vector<ostrel::ble::Entry>& entries,
                  uint32_t num = 0) {
    ostrel::ble::Frame frame;
    frame.command = static_cast<uint8_t>(command);
    frame.service_index = service;
    frame.num = num;
    frame.source = ostrel::ble::Source::kService;
    frame.type = type;
    // The entries are packed into the frame's data.
    frame.data = ostrel::ble::encode_pack(entries);
    return ostrel::ble::encode_frame(frame);
}

void ble(Corpus& corpus) {
    using namespace ostrel::ble;
    auto& seeds = corpus["ble"];
    seeds["init"] = ble_system(SystemCommand::kInit);
    seeds["enable"] = ble_system(SystemCommand::kEnable);
    seeds["disable"] = ble_system(SystemCommand::kDisable);
    seeds["status"] = ble_system(SystemCommand::kGetStatus);
    seeds["forget-pairing"] = ble_system(SystemCommand::kForgetPairing);
    seeds["deinit"] = ble_system(SystemCommand::kDeinit);
    seeds["init-response"] = ble_system(SystemCommand::kInit, FrameType::kResponse);
    // Only the firmware sends these two: a request has a local handler, a response none.
    seeds["set-status-request"] =
        ble_system(SystemCommand::kSetStatus, FrameType::kRequest, Bytes(kStateSize, 0x35));
    seeds["set-status-response"] = ble_system(SystemCommand::kSetStatus, FrameType::kResponse);
    // One init seed per service, 0 to 5.
    for (const auto& [service, entries] : ble_initial_entries()) {
        seeds["service-" + std::to_string(service) + "-init"] =
            ble_service(service, ServiceCommand::kInit, FrameType::kRequest, entries);
    }
    seeds["update-uart-tx"] = ble_service(4, ServiceCommand::kUpdate, FrameType::kRequest,
                                          {{1, FrameType::kRequest, 1, text("hello")}}, 1);
    seeds["update-battery"] = ble_service(3, ServiceCommand::kUpdate, FrameType::kRequest,
                                          {{0, FrameType::kRequest, 1, {42}}}, 1);
    seeds["update-device-name"] = ble_service(0, ServiceCommand::kUpdate, FrameType::kRequest,
                                              {{0, FrameType::kRequest, 1, text("Desk")}}, 1);
    seeds["acknowledge-uart-rx"] = ble_service(4, ServiceCommand::kUpdate, FrameType::kResponse,
                                               {{0, FrameType::kResponse, 0, {}}}, 2);
    // 238 bytes of value in a single entry.
    seeds["uart-tx-238"] = ble_service(4, ServiceCommand::kUpdate, FrameType::kRequest,
                                       {{1, FrameType::kRequest, 1, Bytes(238, 0x55)}}, 3);
    seeds["service-deinit"] = ble_service(5, ServiceCommand::kDeinit, FrameType::kRequest, {});
    seeds["service-run"] = ble_service(2, ServiceCommand::kRun, FrameType::kRequest, {});
    // Near misses.
    Bytes source_0 = ble_system(SystemCommand::kGetStatus);
    // Byte 8 holds the source and byte 9 the type, going by the seed names; each is set to 0, and
    // the source also to 3.
    source_0[8] = 0;
    seeds["source-0"] = source_0;
    Bytes type_0 = ble_system(SystemCommand::kGetStatus);
    type_0[9] = 0;
    seeds["type-0"] = type_0;
    Bytes source_3 = ble_system(SystemCommand::kGetStatus);
    source_3[8] = 3;
    seeds["source-3"] = source_3;
    Bytes past_bytes = ble_service(4, ServiceCommand::kUpdate, FrameType::kRequest,
                                   {{1, FrameType::kRequest, 1, text("hi")}});
    // Bytes 10 to 13 hold data_size little-endian; writing 0xF0 and 0x03 into the low two gives
    // 0x03F0, 1008, with only a few bytes following.
    past_bytes[10] = 0xF0;  // data_size 1000 over a few bytes
    past_bytes[11] = 0x03;
    seeds["data-size-past-bytes"] = past_bytes;
    Bytes system_past_bytes = ble_system(SystemCommand::kForgetPairing, FrameType::kRequest, {1});
    // With one data byte, data_size is 1; a 1 in byte 12 makes it 0x00010001, 65537.
    system_past_bytes[12] = 0x01;  // data_size 65537
    seeds["system-data-size-past-bytes"] = system_past_bytes;
    // Service 6 is one past the six services 0 to 5, and 0xFFFF is the largest index.
    seeds["service-6"] = ble_service(6, ServiceCommand::kInit, FrameType::kRequest, {});
    seeds["service-65535"] = ble_service(0xFFFF, ServiceCommand::kUpdate, FrameType::kRequest, {});
    seeds["command-0"] = ble_system(SystemCommand::kUnknown);
    seeds["command-8"] = ble_system(static_cast<SystemCommand>(8));
    seeds["command-255"] = ble_system(static_cast<SystemCommand>(255), FrameType::kResponse);
    seeds["service-command-0"] = ble_service(4, ServiceCommand::kUnknown, FrameType::kRequest, {});
    seeds["service-command-9"] =
        ble_service(4, static_cast<ServiceCommand>(9), FrameType::kResponse, {});
    Bytes pack_past = ble_service(4, ServiceCommand::kUpdate, FrameType::kRequest,
                                  {{1, FrameType::kRequest, 1, text("abc")}});
    // Going by these two seeds, the pack's entry count sits at kHeaderSize and the first entry's
    // length at kHeaderSize + 6; each is raised to 255 with far fewer bytes present.
    pack_past[kHeaderSize + 4 + 2] = 0xFF;  // the entry claims 255 bytes
    seeds["pack-past-bytes"] = pack_past;
    Bytes count_past = ble_service(3, ServiceCommand::kUpdate, FrameType::kRequest,
                                   {{0, FrameType::kRequest, 1, {50}}});
    count_past[kHeaderSize] = 0xFF;  // 255 entries announced, one present
    seeds["pack-count-past-bytes"] = count_past;
    // Entry index 9 is past service 3's two characteristics.
    seeds["entry-index-9"] = ble_service(3, ServiceCommand::kUpdate, FrameType::kRequest,
                                         {{9, FrameType::kRequest, 0, {1}}});
    seeds["entry-type-0"] = ble_service(3, ServiceCommand::kUpdate, FrameType::kRequest,
                                        {{0, FrameType::kUnknown, 0, {1}}});
    // Four bytes, shorter than a frame header.
    seeds["short-header"] = Bytes{1, 1, 0, 0};
    // The data is sized so that the encoded frame is one byte over kMaxFrameSize.
    seeds["oversize-1005"] = concat({ble_system(SystemCommand::kGetStatus, FrameType::kRequest,
                                                Bytes(kMaxFrameSize + 1 - kHeaderSize, 0))});
}

// One step of a ble_peer program.
Bytes peer(uint8_t action, Bytes arguments = {}, uint8_t wait = 40) {
    return concat({{action}, arguments, {wait}});
}

void ble_peer(Corpus& corpus) {
    using namespace fuzz::ble_input;
    auto& seeds = corpus["ble_peer"];
    // Characteristics in discovery order: Device Name, Appearance, Service Changed, the three
    // device information strings, Battery Level and Status, Uart Rx, Tx, Cnt, HM10 Rx, Tx.
    constexpr uint8_t kUartRx = 8;
    constexpr uint8_t kUartTx = 9;
    constexpr uint8_t kBattery = 6;
    constexpr uint8_t kUartTxValue = 9;  // in the set-value numbering: services in order
    // connect is a connect step followed by an MTU exchange with argument bytes 0, 0; paired adds
    // a pair step with a wait of 200.
    const Bytes connect = concat({peer(kConnect), peer(kExchangeMtu, {0, 0}, 100)});
    const Bytes paired = concat({connect, peer(kPair, {}, 200)});
    const Bytes disconnect = peer(kDisconnect, {}, 100);
    // A write's arguments are the characteristic, the value length and the value: 8, 5, then
    // hello.
    seeds["connect-write-uart-rx"] =
        concat({connect, peer(kWrite, concat({{kUartRx, 5}, text("hello")}), 100), disconnect});
    seeds["pair"] = concat({paired, peer(kRead, {kBattery}), disconnect});
    seeds["subscribe-notify"] =
        concat({paired, peer(kSubscribe, {kUartTx, 0}, 100),
                peer(kSetValue, concat({{kUartTxValue, 200}, Bytes(200, 0x61)}), 200),
                peer(kUnsubscribe, {kUartTx}), disconnect});
    seeds["subscribe-indicate-unconfirmed"] =
        concat({paired, peer(kSubscribe, {kUartTx, 1}, 100),
                peer(kSetValue, {kUartTxValue, 3, 1, 2, 3}), peer(kConfirmIndication), disconnect});
    seeds["disconnect-mid-write"] =
        concat({paired, peer(kAutoAcknowledge | kTablet),
                peer(kWrite, concat({{kUartRx, 4}, text("half")}), 2), disconnect,
                peer(kAcknowledge), peer(kAutoAcknowledge)});
    seeds["write-unacknowledged-10s"] = concat(
        {paired, peer(kAutoAcknowledge | kTablet), peer(kWrite, concat({{kUartRx, 1}, {1}}), 2),
         peer(kWrite, concat({{kUartRx, 1}, {2}}), 0xF8), peer(kAutoAcknowledge),
         peer(kAcknowledge), disconnect});
    seeds["second-central-pairs"] =
        concat({paired, disconnect, peer(kConnect | kTablet), peer(kPair | kTablet, {}, 200),
                peer(kDisconnect | kTablet)});
    seeds["reconnect-encrypt"] =
        concat({paired, disconnect, connect, peer(kEncrypt, {}, 200), disconnect});
    seeds["forget-while-connected"] =
        concat({paired, peer(kForgetPairing, {}, 200), peer(kForgetBond)});
    seeds["abort-pairing"] = concat({connect, peer(kPair, {}, 0), peer(kAbortPairing, {0x08})});
    seeds["vanish"] = concat({paired, peer(kVanish, {}, 0xF8)});
    seeds["tuning"] = concat({paired, peer(kUpdatePhy, {2, 2}), peer(kUpdateDataLength, {251, 0}),
                              peer(kUpdateConnection, {6, 0, 0, 0, 100, 0}), disconnect});
    seeds["raw-handles"] =
        concat({connect, peer(kWrite, {kRawHandle, 0, 1, 1}), peer(kRead, {kRawHandle, 0xFF}),
                peer(kWriteCommand, {kRawHandle, 3, 2, 0xAB, 0xCD}),
                peer(kWrite, {kCccdHandle | kUartTx, 2, 3, 0}), disconnect});
}

// One step of a ble_air program.
Bytes air(uint8_t action, Bytes arguments = {}, uint8_t wait = 20) {
    // The same step layout as peer, with a default wait of 20.
    return concat({{action}, arguments, {wait}});
}

void ble_air(Corpus& corpus) {
    using namespace fuzz::ble_input;
    auto& seeds = corpus["ble_air"];
    // Wraps a PDU as a frame on the ATT channel with a one-byte length, so PDUs must stay under
    // 256 bytes; the 250-byte PDU further down is near that limit.
    auto att = [](Bytes pdu, uint8_t wait = 20) {
        return air(kAirFrame, concat({{kAirAttChannel, static_cast<uint8_t>(pdu.size())}, pdu}),
                   wait);
    };
    auto smp = [](Bytes pdu) {
        return air(kAirFrame, concat({{kAirSmpChannel, static_cast<uint8_t>(pdu.size())}, pdu}));
    };
    const Bytes connect = air(kAirConnect, {}, 240);  // long enough for the phone's discovery
    const Bytes disconnect = air(kAirDisconnect, {}, 100);
    Bytes prepares;
    // 33 prepare-write requests (ATT opcode 0x16) for handle 0x0016 at offsets 0 to 32, each of
    // one byte, fill the queue before the execute write 0x18 01.
    for (uint8_t part = 0; part < 33; ++part) {
        prepares = concat({prepares, att({0x16, 0x16, 0x00, part, 0x00, 'x'}, 4)});
    }
    // ATT requests cut short, with an unknown opcode (0x3F), for handle 0 or 0xFFFF, with reversed
    // or zero-based ranges, two confirmations (0x1E) that nothing asked for, and an execute write
    // with flag 2.
    seeds["att-malformed"] = concat(
        {connect, att({0x02, 0x05}), att({}), att({0x3F, 1, 2}), att({0x0A, 0x00, 0x00}),
         att({0x0A, 0xFF, 0xFF}), att({0x0C, 0x01, 0x00, 0xFF, 0xFF}),
         att({0x10, 0x05, 0x00, 0x01, 0x00, 0x00, 0x28}), att({0x08, 0x01, 0x00, 0xFF, 0xFF, 1}),
         att({0x04, 0x00, 0x00, 0xFF, 0xFF}), att({0x12, 0x00, 0x00, 1}), att({0x52, 0x01}),
         att({0xD2, 0x03, 0x00, 1, 2}), att({0x1E}), att({0x1E}), att({0x18, 0x02}), disconnect});
    seeds["att-queue-full"] = concat({connect, prepares, att({0x18, 0x01}), disconnect});
    seeds["att-requests-by-handle"] =
        concat({connect, air(kAirAtt, {0x0A, 6, 0}), air(kAirAtt, {0x12, kCccdHandle | 9, 2, 1, 0}),
                air(kAirAtt, {0x0C, 2, 2, 0xFF, 0x00}), air(kAirAtt, {0x52, 8, 3, 'a', 'b', 'c'}),
                air(kAirAtt, {0x16, 8, 3, 0, 0, 'p'}), air(kAirAtt, {0x18, 0, 0}), disconnect});
    // SMP codes before any pairing request: a public key (0x0C), a random (0x04) and a DHKey check
    // (0x0D), then a short pairing request, a security request (0x0B), the unassigned code 0x0F
    // and an empty PDU.
    seeds["smp-out-of-order"] = concat(
        {connect, smp(concat({{0x0C}, Bytes(64, 0x11)})), smp(concat({{0x04}, Bytes(16, 0x22)})),
         smp(concat({{0x0D}, Bytes(16, 0x33)})), smp({0x01, 0x03, 0x00}), smp({0x0B, 0x0D}),
         smp({0x0F}), smp({}), smp(concat({{0x08}, Bytes(16, 0x44)})), disconnect});
    // A pairing request, a pairing failed with reason 8, then the kAirSmp step's own pairing
    // request.
    seeds["smp-pairing-again-while-bonded"] =
        concat({connect, smp({0x01, 0x03, 0x00, 0x09, 0x10, 0x02, 0x02}), smp({0x05, 0x08}),
                air(kAirSmp, {0x01, 6, 0x03, 0x00, 0x09, 0x10, 0x02, 0x02}, 200), disconnect});
    seeds["smp-abandoned-midway"] =
        concat({connect, smp({0x01, 0x03, 0x00, 0x09, 0x06, 0x02, 0x02}),
                smp(concat({{0x0C}, Bytes(64, 0x01)})), air(kAirDisconnect, {}, 2)});
    seeds["encrypt-then-read"] =
        concat({connect, air(kAirEncrypt, {}, 100), air(kAirAtt, {0x0A, 8, 0}),
                att({0x02, 0x17, 0x00}), air(kAirPair, {}, 200), disconnect});
    // On the LE signalling channel: a connection parameter update request (0x12), an unknown code
    // 0xFF and a command reject whose length of 9 has no bytes behind it; then raw frames and a
    // 250-byte ATT PDU.
    seeds["signalling-and-other-channels"] = concat(
        {connect,
         air(kAirFrame, {kAirSignallingChannel, 12, 0x12, 1, 8, 0, 6, 0, 6, 0, 0, 0, 100, 0}),
         air(kAirFrame, {kAirSignallingChannel, 2, 0xFF, 0x01}),
         air(kAirFrame, {kAirSignallingChannel, 4, 0x01, 2, 9, 0}),
         air(kAirFrame, {kAirRawChannel, 0x03, 3, 1, 2, 3}),
         air(kAirFrame, {kAirRawChannel, 0x00, 0}), att(Bytes(250, 0x0A)), disconnect});
}

// One H4 command packet, and one ACL packet carrying a whole L2CAP frame on `channel`.
Bytes hci_command(uint16_t opcode, Bytes parameters = {}) {
    // An H4 command: type 0x01, the opcode little-endian and a one-byte parameter length, so
    // parameters must stay under 256 bytes.
    return concat({{0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                    static_cast<uint8_t>(parameters.size())},
                   parameters});
}

// An L2CAP basic header (length, channel id) inside an H4 ACL packet: type 0x02, the 12-bit handle
// with the flags in the top nibble of its second byte, and a two-byte length; flag 0x2 marks a
// first fragment.
Bytes hci_acl(uint16_t channel, Bytes payload, uint16_t handle = 0x0040, uint8_t flags = 0x2) {
    const Bytes l2cap =
        concat({{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8),
                 static_cast<uint8_t>(channel), static_cast<uint8_t>(channel >> 8)},
                payload});
    return concat(
        {{0x02, static_cast<uint8_t>(handle), static_cast<uint8_t>((handle >> 8) | (flags << 4)),
          static_cast<uint8_t>(l2cap.size()), static_cast<uint8_t>(l2cap.size() >> 8)},
         l2cap});
}

void hci_socket(Corpus& corpus) {
    using namespace nwp::ble::hci;
    auto& seeds = corpus["hci_socket"];
    // The device's public address of the fuzz world (02:4F:53:00:00:02), least significant first.
    const Bytes device = {0x02, 0x00, 0x00, 0x53, 0x4F, 0x02};
    // LE Create Connection aimed at the device's address; the bytes after the address are the rest
    // of the command's parameters.
    const Bytes create = hci_command(
        kLeCreateConnection,
        concat({{0x60, 0, 0x30, 0, 0, 0}, device, {0, 24, 0, 24, 0, 0, 0, 0xF4, 1, 0, 0, 0, 0}}));
    const Bytes start =
        concat({hci_command(kReset), hci_command(kReadBdAddr), hci_command(kLeReadBufferSize),
                hci_command(kLeReadAcceptListSize)});
    // Disconnect on handle 0x0040, the hci_acl default, with reason 0x13.
    const Bytes disconnect = hci_command(kDisconnect, {0x40, 0x00, 0x13});
    // After start, scanning is switched on and off, then ATT on channel 4 (MTU exchange, group
    // discovery, a read) and an LE signalling request on channel 5, all over handle 0x0040.
    seeds["connect-and-talk"] = concat(
        {start, hci_command(kLeSetScanParameters, {1, 0x10, 0, 0x10, 0, 0, 0}),
         hci_command(kLeSetScanEnable, {1, 1}), hci_command(kLeSetScanEnable, {0, 0}), create,
         hci_acl(4, {0x02, 0xF7, 0x00}), hci_acl(4, {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}),
         hci_acl(4, {0x0A, 0x03, 0x00}), hci_acl(5, {0x12, 1, 8, 0, 6, 0, 6, 0, 0, 0, 100, 0}),
         hci_command(kLeSetDataLength, {0x40, 0, 251, 0, 0x48, 0x08}),
         hci_command(kLeSetPhy, {0x40, 0, 0, 2, 2, 0, 0}), hci_command(kReadRssi, {0x40, 0}),
         disconnect});
    // Commands missing their parameters or with the wrong lengths, vendor and zero opcodes, Set
    // Event Mask with 200 parameter bytes, and then an H4 event packet (type 0x04), which only a
    // controller sends.
    seeds["malformed-commands"] = concat({start,
                                          hci_command(kLeCreateConnection),
                                          hci_command(kLeSetScanEnable, {1}),
                                          hci_command(0xFC01, {1, 2, 3}),
                                          hci_command(0x0000),
                                          hci_command(kDisconnect, {0x01}),
                                          hci_command(kLeStartEncryption, Bytes(28, 0)),
                                          hci_command(kLeLtkReply, Bytes(18, 0)),
                                          hci_command(kLeConnectionUpdate, Bytes(14, 0xFF)),
                                          hci_command(kSetEventMask, Bytes(200, 1)),
                                          {0x04, 0x0E, 0x00}});
    // ACL data before the reset, to the unknown handle 0x0001 and with continuation flag 0x1, a
    // packet whose three bytes cannot hold an L2CAP header, SMP on channel 6, 300 bytes at once, a
    // second connect and two disconnects.
    seeds["acl-out-of-order"] = concat(
        {hci_acl(4, {0x02, 0x17, 0x00}), start, create, hci_acl(4, {0x0A, 1, 0}, 0x0001),
         hci_acl(4, {0x0A, 1, 0}, 0x0040, 0x1),
         Bytes{0x02, 0x40, 0x20, 0x03, 0x00, 0x09, 0x00, 0x04},
         hci_acl(6, {0x01, 0x03, 0x00, 0x09, 0x10, 0x02, 0x02}), hci_acl(6, {0x0C, 1, 2}),
         hci_acl(4, Bytes(300, 0x52)), create, disconnect, disconnect, hci_acl(4, {0x0A, 1, 0})});
    // The last ACL header claims 255 bytes and only one follows.
    seeds["stream-ends-mid-packet"] =
        concat({start, create, Bytes{0x02, 0x40, 0x20, 0xFF, 0x00, 1}});
}

// One raw record for ble_events.
Bytes raw_record(nwp::BleEventRecord kind, const void* bytes, size_t size, uint8_t status = 0,
                 uint8_t wait = 10) {
    // The first byte puts kind in the low four bits and status in the high four, so both must be
    // under 16; the size is one byte, so record bodies must stay under 256 bytes.
    const auto* begin = static_cast<const uint8_t*>(bytes);
    return concat({{static_cast<uint8_t>(static_cast<uint8_t>(kind) | (status << 4)),
                    static_cast<uint8_t>(size)},
                   Bytes(begin, begin + size),
                   {wait}});
}

// Sends the struct's bytes as they lie in memory, sizeof(value) of them.
template <typename Record>
Bytes record(nwp::BleEventRecord kind, const Record& value, uint8_t status = 0) {
    return raw_record(kind, &value, sizeof(value), status);
}

void ble_events(Corpus& corpus) {
    using nwp::BleEventRecord;
    auto& seeds = corpus["ble_events"];
    // The central's address, least significant byte first.
    const uint8_t central[6] = {0x01, 0x00, 0x00, 0xEE, 0xFF, 0xC0};
    rsi_ble_event_enhance_conn_status_t connected{};
    std::memcpy(connected.dev_addr, central, 6);
    connected.conn_interval = 24;
    connected.supervision_timeout = 500;
    rsi_ble_event_disconnect_t disconnected{};
    std::memcpy(disconnected.dev_addr, central, 6);
    rsi_ble_event_mtu_t mtu{};
    std::memcpy(mtu.dev_addr, central, 6);
    rsi_ble_event_write_t write{};
    std::memcpy(write.dev_addr, central, 6);
    write.pkt_type = RSI_BLE_WRITE_REQUEST_EVENT;
    rsi_ble_read_req_t read{};
    std::memcpy(read.dev_addr, central, 6);
    rsi_bt_event_encryption_enabled_t encrypted{};
    std::memcpy(encrypted.dev_addr, central, 6);
    encrypted.enabled = 1;
    rsi_bt_event_le_security_keys_t keys{};
    std::memcpy(keys.dev_addr, central, 6);
    std::memcpy(keys.Identity_addr, central, 6);
    keys.remote_irk[0] = 0x11;
    rsi_bt_event_smp_resp_t smp{};
    std::memcpy(smp.dev_addr, central, 6);
    smp.auth_req = 0x01;
    rsi_bt_event_le_ltk_request_t ltk{};
    std::memcpy(ltk.dev_addr, central, 6);
    rsi_ble_event_remote_features_t features{};
    std::memcpy(features.remote_dev_addr, central, 6);
    features.remote_features[0] = 0x21;
    features.remote_features[1] = 0x01;
    rsi_ble_event_phy_update_t phy{};
    std::memcpy(phy.dev_addr, central, 6);
    phy.TxPhy = 2;
    phy.RxPhy = 2;
    rsi_ble_event_data_length_update_t length{};
    std::memcpy(length.dev_addr, central, 6);
    length.MaxTxOctets = 251;
    rsi_ble_event_conn_update_t update{};
    std::memcpy(update.dev_addr, central, 6);
    update.conn_interval = 6;
    update.timeout = 100;
    rsi_bt_event_smp_failed_t failed{};
    std::memcpy(failed.dev_addr, central, 6);

    // The seeds below wrap their records between this connect and a disconnect with status 3,
    // except the signal, short-record and duplicate seeds.
    const Bytes connect = record(BleEventRecord::kEnhanceConnect, connected);
    const Bytes disconnect = record(BleEventRecord::kDisconnect, disconnected, 3);
    seeds["connect-disconnect"] = concat({connect, disconnect});
    // One seed per MTU size, from 0 up to 0xFFFF.
    for (uint16_t size : {0, 23, 247, 0xFFFF}) {
        mtu.mtu_size = size;
        seeds["mtu-" + std::to_string(size)] =
            concat({connect, record(BleEventRecord::kMtu, mtu), disconnect});
    }
    // write is reused, and each seed copies its bytes at that moment, so the order of the changes
    // below decides what each seed carries; the type loop starts from handle 0x001E with length 2.
    write.handle[0] = 0x1E;
    write.length = 5;
    std::memcpy(write.att_value, "hello", 5);
    seeds["write"] = concat({connect, record(BleEventRecord::kWrite, write), disconnect});
    write.length = 0xFF;  // past the record's value
    seeds["write-length-255"] =
        concat({connect, record(BleEventRecord::kWrite, write), disconnect});
    write.length = 0;
    seeds["write-length-0"] = concat({connect, record(BleEventRecord::kWrite, write), disconnect});
    write.handle[0] = 0xFF;
    write.handle[1] = 0xFF;
    write.length = 2;
    seeds["write-handle-ffff"] =
        concat({connect, record(BleEventRecord::kWrite, write), disconnect});
    // Write events other than a write request: a write command, a notification and the unnamed
    // type 9.
    for (uint8_t type : {RSI_BLE_WRITE_CMD_EVENT, RSI_BLE_NOTIFICATION_EVENT, uint8_t{9}}) {
        write.pkt_type = type;
        write.handle[0] = 0x1E;
        write.handle[1] = 0;
        seeds["write-type-" + std::to_string(type)] =
            concat({connect, record(BleEventRecord::kWrite, write), disconnect});
    }
    read.handle = 0x03;
    seeds["read"] = concat({connect, record(BleEventRecord::kReadRequest, read), disconnect});
    read.offset = 0xFFFF;
    seeds["read-offset-ffff"] =
        concat({connect, record(BleEventRecord::kReadRequest, read), disconnect});
    seeds["pairing"] = concat({connect, record(BleEventRecord::kSmpResponse, smp),
                               record(BleEventRecord::kEncryptStarted, encrypted),
                               record(BleEventRecord::kSecurityKeys, keys),
                               record(BleEventRecord::kRemoteFeatures, features),
                               record(BleEventRecord::kPhyUpdate, phy),
                               record(BleEventRecord::kDataLengthUpdate, length), disconnect});
    seeds["ltk-request"] = concat({connect, record(BleEventRecord::kLtkRequest, ltk), disconnect});
    seeds["pairing-failed"] = concat({connect, record(BleEventRecord::kSmpResponse, smp),
                                      record(BleEventRecord::kSmpFailed, failed, 5), disconnect});
    seeds["connection-update"] =
        concat({connect, record(BleEventRecord::kConnUpdateComplete, update), disconnect});
    // Records without a body; the second has status 1.
    seeds["signals"] = concat({raw_record(BleEventRecord::kMoreDataRequest, nullptr, 0),
                               raw_record(BleEventRecord::kIndicationConfirmation, nullptr, 0, 1)});
    seeds["disconnect-not-connected"] = disconnect;
    seeds["connect-twice"] = concat({connect, connect, disconnect});
    // Bodies of 3, 6 and 1 bytes, shorter than the records' structs.
    seeds["short-records"] = concat({raw_record(BleEventRecord::kEnhanceConnect, central, 3),
                                     raw_record(BleEventRecord::kSecurityKeys, central, 6),
                                     raw_record(BleEventRecord::kDisconnect, central, 1)});
}

// Each builder fills only its own target's map, keyed by the directory name under the corpus root.
Corpus make_corpus() {
    Corpus corpus;
    intercom_frame(corpus);
    intercom_meta(corpus);
    wifi_control(corpus);
    wifi_data(corpus);
    status_lights(corpus);
    cli(corpus);
    crypto_backup(corpus);
    tls_crypto(corpus);
    key_store(corpus);
    world(corpus);
    matter(corpus);
    matter_storage(corpus);
    corpus["matter_network"] = matter_network_seeds();
    ble(corpus);
    ble_peer(corpus);
    ble_events(corpus);
    ble_air(corpus);
    hci_socket(corpus);
    return corpus;
}

}  // namespace

int main(int argc, char** argv) {
    // --check applies only with exactly two arguments after the program name; a lone argument
    // means write.
    const bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (!(argc == 2 || check)) {
        std::fprintf(stderr, "usage: fuzz_seed_corpus [--check] <corpus dir>\n");
        return 2;
    }
    // The corpus directory is the last argument in both forms.
    const std::filesystem::path root(argv[argc - 1]);
    int stale = 0;
    size_t seeds = 0;
    for (const auto& [target, files] : make_corpus()) {
        const std::filesystem::path dir = root / target;
        if (!check) {
            // Only writing creates directories; a check leaves the tree untouched.
            std::filesystem::create_directories(dir);
        }
        for (const auto& [name, bytes] : files) {
            const std::filesystem::path path = dir / ("seed-" + name);
            ++seeds;
            if (check) {
                // Missing and differing seeds both count as stale; files not named seed-* are
                // never looked at.
                if (!std::filesystem::exists(path) || read_file(path) != bytes) {
                    std::fprintf(stderr, "out of date: %s\n", path.c_str());
                    ++stale;
                }
                continue;
            }
            // Overwrites an existing seed file whole; the stream closes at the end of the
            // statement.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
    }
    // stale grows only in check mode, so writing always ends with 0; a stale check exits with 1,
    // and wrong usage exits with 2.
    if (stale != 0) {
        std::fprintf(stderr, "%d seed(s) out of date: run fuzz_seed_corpus %s\n", stale,
                     root.c_str());
        return 1;
    }
    std::printf("%zu seeds %s\n", seeds, check ? "current" : "written");
    return 0;
}
