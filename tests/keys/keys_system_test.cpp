// The key store, the crypto command, the backup channel and the TLS channel on the simulated
// device, driven from the main processor's side as in the product.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <string>
#include <vector>

#include "flash_sim.h"
#include "flash_world.h"
#include "keys_rig.h"
#include "nvm3_sim.h"
#include "print/libc.h"
#include "system/crypto_backup.h"

// Only pointers to these are used, so incomplete types are enough for the command's signature.
struct PipeSide;
struct TekoString;

// The command of system_applications.list that runs the key-store checks in the firmware.
void keys_test_verify_command(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    // Each check prints as 1 or 0; the tests match lines such as "keys: 1 aes: 1".
    teko_libc_printf("keys: %d aes: %d\r\n", crypto_backup_verify_keys() ? 1 : 0,
                     crypto_backup_verify_aes() ? 1 : 0);
}

namespace keys_test {
namespace {

using ostrel::keys::Command;
using ostrel::keys::encode_request;
using ::testing::HasSubstr;
using ::testing::Not;

// Byte i is first + 7 * i, wrapped to 8 bits: filled(3, 0x10) gives 10 17 1e, the pattern the read
// test checks is never printed.
std::vector<uint8_t> filled(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + 7 * i);
    }
    return bytes;
}

// The provisioned AES-256 check keys 0x00-0x04.
std::vector<uint8_t> provisioning_aes_key(int id) {
    std::string label = "ostrel provisioning aes key " + std::to_string(id);
    std::vector<uint8_t> key(32);
    // The last argument 0 selects SHA-256 rather than SHA-224, so every key is the full 32 bytes,
    // and the same id always gives the same key.
    mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(label.data()), label.size(), key.data(), 0);
    return key;
}

// A "keys" world section holding every key a provisioned device has in partition Main.
nlohmann::json provisioned_world() {
    // Every entry is in partition 0. Counting the adds below: 5 + 2 + 4 + 1 + 1 + 11 + 3 + 5 + 9 +
    // 1 = 42 keys, the count the restore test expects from parse_key_store.
    nlohmann::json keys = nlohmann::json::array();
    auto add = [&](uint32_t type, uint32_t id, const std::vector<uint8_t>& data) {
        keys.push_back({{"partition", 0}, {"type", type}, {"id", id}, {"data", to_hex(data)}});
    };
    for (int id = 0; id < 5; ++id) {
        add(2, id, provisioning_aes_key(id));
    }
    add(2, 0x05, filled(32, 1));
    add(2, 0x06, filled(32, 2));
    for (uint32_t id : {0x00, 0x01, 0x02, 0x11}) {
        add(8, id, filled(32, static_cast<uint8_t>(id + 3)));
    }
    add(10, 0x11, filled(65, 4));
    add(11, 0x11, filled(120, 5));
    for (uint32_t id : {0x00, 0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x14, 0x15, 0x16, 0x17}) {
        add(12, id, filled(300, static_cast<uint8_t>(id)));
    }
    for (uint32_t id = 0; id < 3; ++id) {
        add(13, id, filled(40, 6));
    }
    for (uint32_t id = 0; id < 5; ++id) {
        add(14, id, filled(16, 7));
    }
    for (uint32_t id = 0; id < 9; ++id) {
        add(15, id, filled(12, 8));
    }
    add(4, 0x33, filled(20, 9));  // keys outside the list do not matter
    return {{"key_store", keys}};
}

// Must run after a KeysRig is constructed, since its constructor starts the NWP stores, and before
// boot(). A failed ASSERT returns only from this helper.
void apply_world(const nlohmann::json& section) {
    std::string error;
    ASSERT_TRUE(nwp::storage_apply_world(section, &error)) << error;
}

TEST(KeysSystem, ProvisioningThroughTheShell) {
    KeysRig rig;
    rig.boot();

    std::string out = rig.shell("crypto write 0 2 5 0 32 " + to_hex(filled(32, 0x10)));
    // Writing the same partition, type and id a second time fails with RET 1 and is logged as a
    // duplicate.
    EXPECT_THAT(out, HasSubstr("Key 0:2:5 write SUCCESS\r\nRET: 0\r\n"));
    out = rig.shell("crypto write 0 2 5 0 32 " + to_hex(filled(32, 0x10)));
    EXPECT_THAT(out, HasSubstr("Key 0:2:5 write ERROR: Duplicate key\r\nRET: 1\r\n"));
    EXPECT_THAT(rig.log(), HasSubstr("Key with type 2 and id 0x00000005 already exists"));
    out = rig.shell("crypto write 0 0 1 0 15 " + to_hex(filled(15, 0)));
    EXPECT_THAT(out, HasSubstr("Invalid data length for selected key type\r\n"));
    EXPECT_THAT(out, HasSubstr("RET: 1"));

    // Secret key data is never printed; the metadata is.
    out = rig.shell("crypto read 0 2 5");
    EXPECT_THAT(out, HasSubstr("key_type_name: TekoHalCryptoKeyTypeAes256\r\n"));
    EXPECT_THAT(out, HasSubstr("key_size: 32\r\n"));
    EXPECT_THAT(out, HasSubstr("32 bytes of secret key material not shown"));
    // "10 17 1e" is how the first three bytes of filled(32, 0x10) would appear in a hex line, so
    // its absence shows that the secret bytes were not dumped.
    EXPECT_THAT(out, Not(HasSubstr("10 17 1e")));
    EXPECT_THAT(out, HasSubstr("Key 0:2:5 read SUCCESS\r\nRET: 0\r\n"));

    // With no subject given, gen_csr falls back to a default and writes three keys with the same
    // id: a public key (type 10), the CSR (11) and a private key (8). The list below shows id 11
    // as 0x00000011.
    out = rig.shell("crypto gen_csr 0 11 0");
    EXPECT_THAT(out, HasSubstr("Warning: Subject name is required for CSR generation\r\n"));
    EXPECT_THAT(out, HasSubstr("Using default subject name: CN=Default Subject, O=Default Org, "
                               "C=Default Country\r\n"));
    EXPECT_THAT(out, HasSubstr("Key 0:10:11 write pub key SUCCESS"));
    EXPECT_THAT(out, HasSubstr("Key 0:11:11 write CSR SUCCESS"));
    EXPECT_THAT(out, HasSubstr("Generated private key successfully\r\n"));
    EXPECT_THAT(out, HasSubstr("Key 0:8:11 write private key SUCCESS\r\nRET: 0\r\n"));
    out = rig.shell("crypto read 0 11 11");
    EXPECT_GT(parse_hex_lines(out).size(), 100u);  // a CSR is public: shown in full
    // 0x30 is the DER SEQUENCE tag that the CSR starts with.
    EXPECT_EQ(parse_hex_lines(out)[0], 0x30);
    out = rig.shell("crypto read 0 8 11");
    EXPECT_THAT(out, HasSubstr("key_flags: 0x00000001\r\n"));  // stored wrapped
    // The private key reports flag 1, and its bytes produce no hex lines.
    EXPECT_TRUE(parse_hex_lines(out).empty());

    out = rig.shell("crypto list 0");
    // Partition 0 is listed in the order the keys were written in this test: the AES key, then the
    // public key, the CSR and the private key.
    EXPECT_THAT(out, HasSubstr("\t<part>\t<type>\t<id>\r\nkey:\t0\t2\t0x00000005\r\n"
                               "key:\t0\t10\t0x00000011\r\nkey:\t0\t11\t0x00000011\r\n"
                               "key:\t0\t8\t0x00000011\r\nRET: 0\r\n"));
    out = rig.shell("crypto list 1");
    EXPECT_THAT(out, HasSubstr("\t<part>\t<type>\t<id>\r\nRET: 0\r\n"));
    out = rig.shell("crypto read 0 12 17");
    EXPECT_THAT(out, HasSubstr("Key 0:12:17 read ERROR: Key not found\r\nRET: 1\r\n"));

    out = rig.shell("crypto gen 1 8 11 1");
    EXPECT_THAT(out, HasSubstr("Generated public key successfully\r\n"));
    EXPECT_THAT(out, HasSubstr("Key 1:8:11 write SUCCESS"));
    // gen accepts type 8 in partition 1 but refuses type 12.
    out = rig.shell("crypto gen 1 12 1 0");
    EXPECT_THAT(out, HasSubstr("Error: Unsupported key type: 12\r\nRET: 1\r\n"));

    // The read-only lock.
    out = rig.shell("crypto protect 1");
    EXPECT_THAT(out, HasSubstr("Storage access mode is: read-only\r\nRET: 0\r\n"));
    EXPECT_EQ(nwp::nvm3_counter(0x10002), 0u);
    // While read-only, both a key write and a wipe of partition 0 fail with "Access denied";
    // protect 0 lifts the lock again.
    out = rig.shell("crypto write 0 2 6 0 32 " + to_hex(filled(32, 0x20)));
    EXPECT_THAT(out, HasSubstr("Key 0:2:6 write ERROR: Access denied\r\nRET: 1\r\n"));
    out = rig.shell("crypto wipe 0");
    EXPECT_THAT(out, HasSubstr("Error: Failed to wipe NWP flash partition_main: Access denied"));
    out = rig.shell("crypto protect 0");
    EXPECT_THAT(out, HasSubstr("Storage access mode is: read-write\r\nRET: 0\r\n"));
    out = rig.shell("crypto wipe 1");
    EXPECT_THAT(out, HasSubstr("Wipe NWP flash partition_user\r\nRET: 0\r\n"));

    // Bad arguments are usage errors, never a stop.
    out = rig.shell("crypto read 2 2 5");
    // Partition 2 is out of range, "zz" is not a valid id and an unknown subcommand prints the
    // command list; the firmware must not halt on any of them.
    EXPECT_THAT(out, HasSubstr("0-partition_main, 1-partition_user"));
    out = rig.shell("crypto write 0 2 zz 0 32 00");
    EXPECT_THAT(out, HasSubstr("usage: crypto write"));
    out = rig.shell("crypto frobnicate");
    EXPECT_THAT(out, HasSubstr("Cmd list:"));
    EXPECT_FALSE(rig.halted());
}

TEST(KeysSystem, BackupChannel) {
    KeysRig rig;
    apply_world(provisioned_world());
    rig.boot();

    auto packets = rig.backup(encode_request(Command::kRead), 2000 * kMs);
    // A full read comes back as 41 packets; the first has cmd 5 and no data, and the others feed a
    // ReadTransfer whose image must equal the simulated flash.
    ASSERT_EQ(packets.size(), 41u);
    EXPECT_EQ(packets[0].cmd, 5u);
    EXPECT_TRUE(packets[0].data.empty());
    ostrel::keys::ReadTransfer transfer;
    for (const auto& packet : packets) {
        EXPECT_TRUE(transfer.feed(packet));
    }
    ASSERT_TRUE(transfer.complete());
    EXPECT_EQ(transfer.image(), nwp::flash_contents());

    // The supervisor reads the store every second; nothing here may write it.
    uint32_t writes = nwp::flash_command_count(nwp::FlashCommand::kWrite);
    for (Command command : {Command::kNwpInit, Command::kNwpDeinit}) {
        packets = rig.backup(encode_request(command));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].cmd, 5u);
    }
    packets = rig.backup(encode_request(static_cast<Command>(9)));
    ASSERT_EQ(packets.size(), 1u);
    // An unknown command is answered with cmd 0xFFFFFFFF and logged by number.
    EXPECT_EQ(packets[0].cmd, 0xFFFFFFFFu);
    EXPECT_THAT(rig.log(), HasSubstr("Unknown command: 9"));

    // Requests that break the frame are not executed.
    packets = rig.backup(std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(packets.empty());
    auto lying = encode_request(Command::kWrite, 0x100, std::vector<uint8_t>(16, 0));
    // Bytes 8 and 9 are the little-endian data size: 0x58 + 0x02 * 256 = 600, far more than the 16
    // bytes sent.
    lying[8] = 0x58;  // data_size 600
    lying[9] = 0x02;
    EXPECT_TRUE(rig.backup(lying).empty());
    // 17 claims just one byte more than the 16 actually sent, and is still dropped without a
    // reply.
    lying[8] = 17;  // one byte more than was sent
    lying[9] = 0;
    EXPECT_TRUE(rig.backup(lying).empty());
    // A write outside the key store is refused.
    packets = rig.backup(encode_request(Command::kWrite, 0x4F00, std::vector<uint8_t>(512, 0)));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].cmd, 6u);
    EXPECT_EQ(nwp::flash_contents(), transfer.image());
    EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kWrite), writes);

    // Raw writes and the wipe do not ask the read-only lock.
    rig.shell("crypto protect 1");
    // Even with the lock set, a two-byte raw write at 0x4FF0 succeeds, leaving 0x34 at 0x4FF1; the
    // wipe then leaves 0x5000 bytes of 0xFF.
    packets = rig.backup(encode_request(Command::kWrite, 0x4FF0, std::vector<uint8_t>{0x12, 0x34}));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].cmd, 5u);
    EXPECT_EQ(nwp::flash_contents()[0x4FF1], 0x34);
    packets = rig.backup(encode_request(Command::kUserDataWipe));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].cmd, 5u);
    EXPECT_EQ(nwp::flash_contents(), std::vector<uint8_t>(0x5000, 0xFF));
    EXPECT_FALSE(rig.halted());
}

TEST(KeysSystem, BackupRestoredOntoAWipedDeviceVerifies) {
    std::vector<uint8_t> image;
    {
        KeysRig provisioned;
        apply_world(provisioned_world());
        provisioned.boot();
        EXPECT_THAT(provisioned.shell("verify_keys"), HasSubstr("keys: 1 aes: 1"));
        auto packets = provisioned.backup(encode_request(Command::kRead), 2000 * kMs);
        ostrel::keys::ReadTransfer transfer;
        for (const auto& packet : packets) {
            transfer.feed(packet);
        }
        ASSERT_TRUE(transfer.complete());
        image = transfer.image();
        // All 42 keys from provisioned_world() are found in the image.
        EXPECT_EQ(ostrel::keys::parse_key_store(image).size(), 42u);
    }

    TempDir dir;
    // A fresh state directory, so this second rig starts with an empty store instead of the first
    // rig's keys.
    KeysRig wiped(dir.path());
    wiped.boot();
    EXPECT_THAT(wiped.shell("verify_keys"), HasSubstr("keys: 0 aes: 0"));
    EXPECT_THAT(wiped.log(), HasSubstr("Key 0x05 of type 0x02 is missing."));
    // The store is wiped first, so the restore writes onto erased flash; each restore request must
    // be acknowledged with cmd 5 within 100 ms.
    ASSERT_EQ(wiped.backup(encode_request(Command::kUserDataWipe)).at(0).cmd, 5u);
    for (const auto& request : ostrel::keys::restore_requests(image)) {
        auto reply = wiped.backup(request, 100 * kMs);
        ASSERT_EQ(reply.size(), 1u);
        ASSERT_EQ(reply[0].cmd, 5u);
    }
    EXPECT_EQ(nwp::flash_contents(), image);
    EXPECT_THAT(wiped.shell("verify_keys"), HasSubstr("keys: 1 aes: 1"));

    // A duplicate, possible only through raw writes, fails the check and is named.
    auto slot = nwp::key_slot_bytes(2, 0, 0x05, filled(32, 1));
    auto slots = ostrel::keys::parse_key_store(image);
    // end is the offset + 28 + size of the last partition-0 slot in parse order, so the extra slot
    // is written right after it.
    uint32_t end = 0;
    for (const auto& s : slots) {
        if (s.partition == 0) {
            end = s.offset + 28 + s.size;
        }
    }
    ASSERT_EQ(wiped.backup(encode_request(Command::kWrite, end, slot), 100 * kMs).at(0).cmd, 5u);
    // The duplicate AES key 0x05 makes the key check fail, while the AES check still passes.
    EXPECT_THAT(wiped.shell("verify_keys"), HasSubstr("keys: 0 aes: 1"));
    EXPECT_THAT(wiped.log(), HasSubstr("Key 0x05 of type 0x02 has 1 duplicates."));
}

TEST(KeysSystem, TlsChannel) {
    KeysRig rig;
    rig.boot();
    using ostrel::tls::KeyId;
    using ostrel::tls::Status;

    auto response = rig.tls(ostrel::tls::encode_get_certificate(7, KeyId::kDevice));
    ASSERT_TRUE(response);
    // With no certificate stored, the request fails internally, and the response still echoes
    // request id 7.
    EXPECT_EQ(response->status, Status::kErrorInternal);
    EXPECT_EQ(response->id, 7);
    EXPECT_THAT(rig.log(), HasSubstr("GetCertificate (7) failed with error: 2"));

    // A 40-byte type-12 key at id 10 supplies the intermediate certificate; the two gen calls
    // create private keys at ids 10 and 11, the second with the final argument set to 1.
    rig.shell("crypto write 0 12 10 0 40 " + to_hex(filled(40, 0xA0)));
    rig.shell("crypto gen 0 8 10 0");
    rig.shell("crypto gen 0 8 11 1");
    response = rig.tls(ostrel::tls::encode_get_certificate(8, KeyId::kIntermediate));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, Status::kOk);
    EXPECT_EQ(response->body, filled(40, 0xA0));

    std::vector<uint8_t> message(800, 0x42);
    size_t warnings = 0;
    // Each signature is DER, starting with 0x30, and at most 72 bytes long. warnings counts log
    // hits from the whole log, so after both keys it is the running total.
    for (KeyId key : {KeyId::kIntermediate, KeyId::kDevice}) {
        response = rig.tls(*ostrel::tls::encode_sign_message(9, key, message));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, Status::kOk);
        EXPECT_EQ(response->body.at(0), 0x30);
        EXPECT_LE(response->body.size(), 72u);
        size_t now = 0;
        for (size_t at = rig.log().find("Using unwrapped private key"); at != std::string::npos;
             at = rig.log().find("Using unwrapped private key", at + 1)) {
            now++;
        }
        warnings = now;
    }
    EXPECT_EQ(warnings, 1u);  // the intermediate key is plain, the device key wrapped

    // Frames outside the protocol.
    auto request = *ostrel::tls::encode_sign_message(10, KeyId::kDevice, message);
    // Bytes 808 and 809 are a little-endian length: 0x21 + 0x03 * 256 = 801, one more than the
    // 800-byte message.
    request[808] = 0x21;  // 801 bytes: longer than the message field
    request[809] = 0x03;
    response = rig.tls(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, Status::kErrorInternal);
    request = ostrel::tls::encode_get_certificate(11, KeyId::kDevice);
    // Byte 4 selects the key; 5 matches no key, so the answer is an internal error.
    request[4] = 5;  // no such key
    response = rig.tls(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, Status::kErrorInternal);
    // An unknown request type, or a frame one byte short, gets no response at all within 200 ms;
    // the log records a dropped request by its length.
    request[0] = 2;  // no such request
    EXPECT_FALSE(rig.tls(request, 200 * kMs));
    request.pop_back();
    EXPECT_FALSE(rig.tls(request, 200 * kMs));
    EXPECT_THAT(rig.log(), HasSubstr("Dropped a request of 811 bytes"));
    EXPECT_FALSE(rig.halted());
}

}  // namespace
}  // namespace keys_test
