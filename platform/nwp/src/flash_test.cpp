/*
 * Tests for the simulated common flash, the state directory and the "keys" world section. Each
 * test first resets storage with flash_reset or storage_start, because the simulators keep
 * process-wide state from one test to the next. The read and program helpers wrap the sl_si91x
 * common-flash commands. StateDir gives each persistence test its own temporary directory, which
 * is deleted when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "crypto_sim.h"
#include "flash_sim.h"
#include "flash_world.h"
#include "nvm3_sim.h"
#include "nwp/crypto.h"
#include "nwp/flash.h"

namespace {

// Owns a uniquely named directory under /tmp for one test and deletes it, with everything in it,
// on destruction.
class StateDir {
  public:
    StateDir() {
        char pattern[] = "/tmp/nwp_flash_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array
        // and not a string literal.
        path_ = mkdtemp(pattern);
    }
    ~StateDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A failing read status is recorded as a test failure, but the zero-filled buffer is still
// returned so the caller's comparison also runs.
std::vector<uint8_t> read(uint32_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    EXPECT_EQ(sl_si91x_command_to_read_common_flash(address, length, bytes.data()), SL_STATUS_OK);
    return bytes;
}

// The final argument 0 programs the given bytes; the tests pass 1 with no data to erase a length
// instead.
sl_status_t program(uint32_t address, std::vector<uint8_t> bytes) {
    return sl_si91x_command_to_write_common_flash(address, bytes.data(),
                                                  static_cast<uint32_t>(bytes.size()), 0);
}

// The region starts erased (0xFF). Programming can only clear bits, so a second program ANDs with
// the first, and an erase sets them all back.
TEST(NwpFlash, StartsErasedAndProgrammingOnlyClearsBits) {
    nwp::flash_reset("");
    // 0x4FFC..0x4FFF are the last four bytes of the 0x5000-byte region.
    EXPECT_EQ(read(0x4FFC, 4), std::vector<uint8_t>(4, 0xFF));
    ASSERT_EQ(program(0x10, {0xF0, 0x0F}), SL_STATUS_OK);
    ASSERT_EQ(program(0x10, {0x3C, 0xFF}), SL_STATUS_OK);
    // 0xF0 & 0x3C = 0x30 and 0x0F & 0xFF = 0x0F.
    EXPECT_EQ(read(0x10, 2), (std::vector<uint8_t>{0x30, 0x0F}));
    // Erases the first 0x1000-byte sector, which holds 0x10.
    ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x1000, 1), SL_STATUS_OK);
    EXPECT_EQ(read(0x10, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

// The region is 0x0000..0x4FFF and erases go by whole 0x1000-byte sectors.
TEST(NwpFlash, RefusesWhatLeavesTheRegionOrSplitsASector) {
    nwp::flash_reset("");
    uint8_t byte = 0;
    // Starts inside the region but its second byte is at 0x5000.
    EXPECT_NE(sl_si91x_command_to_read_common_flash(0x4FFF, 2, &byte), SL_STATUS_OK);
    // Address plus length wraps past 32 bits and still has to be refused.
    EXPECT_NE(sl_si91x_command_to_read_common_flash(0xFFFFFFFF, 1, &byte), SL_STATUS_OK);
    EXPECT_NE(program(0x5000, {0}), SL_STATUS_OK);
    // 0x800 is not at the start of a sector.
    EXPECT_NE(sl_si91x_command_to_write_common_flash(0x800, nullptr, 0x1000, 1), SL_STATUS_OK);
    // Aligned, but 0x4000 + 0x2000 runs past 0x5000.
    EXPECT_NE(sl_si91x_command_to_write_common_flash(0x4000, nullptr, 0x2000, 1), SL_STATUS_OK);
    EXPECT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x5000, 1), SL_STATUS_OK);
}

// After flash_fail(kWrite, 1, 1), one write passes, the next fails, and later writes pass again.
// The counter includes the failed call, which makes three.
TEST(NwpFlash, InjectedFailuresComeAfterTheGivenCount) {
    nwp::flash_reset("");
    nwp::flash_fail(nwp::FlashCommand::kWrite, 1, 1);
    EXPECT_EQ(program(0, {0}), SL_STATUS_OK);
    EXPECT_EQ(program(1, {0}), SL_STATUS_FAIL);
    EXPECT_EQ(program(1, {0}), SL_STATUS_OK);
    EXPECT_EQ(nwp::flash_command_count(nwp::FlashCommand::kWrite), 3u);
}

// flash_reset("") detaches the flash from the directory. Reattaching loads the saved image, so the
// flash is no longer fresh and the byte survives.
TEST(NwpFlash, PersistsInTheStateDirectory) {
    StateDir dir;
    nwp::flash_reset(dir.path());
    EXPECT_TRUE(nwp::flash_is_fresh());
    ASSERT_EQ(program(0x4001, {0x12}), SL_STATUS_OK);
    nwp::flash_reset("");
    nwp::flash_reset(dir.path());
    EXPECT_FALSE(nwp::flash_is_fresh());
    EXPECT_EQ(read(0x4001, 1)[0], 0x12);
}

// Keys are appended to their partition in list order. Partition 0 holds the id-5 slot at 0 and the
// id-17 slot right after it. Partition 1 starts at 0x4000 with a header-only slot, because its
// data is empty.
TEST(NwpWorld, SeedsAFreshDeviceOnly) {
    StateDir dir;
    auto section = nlohmann::json::parse(R"({
        "key_store": [ {"partition": 0, "type": 2, "id": 5, "data": "00112233"},
                       {"partition": 1, "type": 12, "id": 17, "flags": 1, "data": ""},
                       {"partition": 0, "type": 8, "id": 17, "data": "ff"} ],
        "object_store": [ {"key": 65538, "counter": 0}, {"key": 65537, "data": "abcd"} ] })");
    nwp::storage_start(dir.path());
    std::string error;
    ASSERT_TRUE(nwp::storage_apply_world(section, &error)) << error;
    auto first = nwp::key_slot_bytes(2, 0, 5, std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33});
    EXPECT_EQ(read(0, first.size()), first);
    auto second = nwp::key_slot_bytes(8, 0, 17, std::vector<uint8_t>{0xFF});
    EXPECT_EQ(read(static_cast<uint32_t>(first.size()), second.size()), second);
    EXPECT_EQ(read(0x4000, 28), nwp::key_slot_bytes(12, 1, 17, {}));
    EXPECT_EQ(nwp::nvm3_counter(65538), 0u);
    EXPECT_EQ(nwp::nvm3_data(65537), (std::vector<uint8_t>{0xAB, 0xCD}));

    // A device with a state keeps it.
    ASSERT_EQ(sl_si91x_command_to_write_common_flash(0, nullptr, 0x5000, 1), SL_STATUS_OK);
    nwp::nvm3_store_counter(65538, 1);
    // Restarting from the same directory finds saved stores, so applying the same section again
    // must not reseed them.
    nwp::storage_start(dir.path());
    ASSERT_TRUE(nwp::storage_apply_world(section, &error));
    // The erase persisted and the key store was not rewritten.
    EXPECT_EQ(read(0, 4), std::vector<uint8_t>(4, 0xFF));
    EXPECT_EQ(nwp::nvm3_counter(65538), 1u);
}

// Programs the same key before every draw, so two draws can differ only through the device state.
std::vector<uint8_t> trng_draw() {
    const uint32_t firmware_key[4] = {1, 2, 3, 4};
    EXPECT_EQ(sl_si91x_trng_program_key(firmware_key, 4), SL_STATUS_OK);
    std::vector<uint8_t> bytes(32);
    EXPECT_EQ(sl_si91x_trng_get_random_num(bytes.data(), 32), SL_STATUS_OK);
    return bytes;
}

// Masks st_mode to the permission bits, including setuid, setgid and sticky.
mode_t permissions(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The state holds the device's secrets: its files are the owner's alone, whatever the umask.
TEST(NwpStateDir, FilesAreReadableByTheirOwnerOnly) {
    StateDir dir;
    // With umask 0, any 0600 mode must come from the code itself and not from the process umask.
    const mode_t previous = ::umask(0);
    nwp::storage_start(dir.path());
    // Storing a counter writes the object store's file so that its mode can be checked.
    nwp::nvm3_store_counter(65538, 1);
    ::umask(previous);
    for (const char* file : {"/nwp_common_flash.bin", "/nvm3.bin", "/boot_count"}) {
        EXPECT_EQ(permissions(dir.path() + file), 0600u) << file;
    }
}

// Each boot of a device draws another stream; a boot repeats from the same world and state.
TEST(NwpStateDir, RandomStreamsDifferFromBootToBootAndRepeatFromTheSameState) {
    StateDir dir;
    nwp::storage_start(dir.path());
    // The boot count file starts absent, so the first boot is 1.
    EXPECT_EQ(nwp::crypto_boot_number(), 1u);
    const auto first_boot = trng_draw();
    nwp::storage_start(dir.path());
    EXPECT_EQ(nwp::crypto_boot_number(), 2u);
    EXPECT_NE(trng_draw(), first_boot);

    // The copy is taken after the second boot. Both directories then make their third boot from
    // identical state and must draw the same stream.
    StateDir copy;
    std::filesystem::copy(dir.path(), copy.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    nwp::storage_start(dir.path());
    const auto third_boot = trng_draw();
    nwp::storage_start(copy.path());
    EXPECT_EQ(trng_draw(), third_boot) << "the same state boots the same way";

    // Without a state directory every run is the same first boot of a fresh device.
    nwp::storage_start("");
    const auto fresh = trng_draw();
    nwp::storage_start("");
    EXPECT_EQ(trng_draw(), fresh);
}

// Applying {} returns the crypto options to their defaults, which clears the entropy fault. A
// non-boolean value is rejected.
TEST(NwpWorld, AWorldFaultFailsTheEntropyCheck) {
    nwp::storage_start("");
    std::string error;
    ASSERT_TRUE(
        nwp::storage_apply_world(nlohmann::json::parse(R"({"trng_entropy_fails": true})"), &error))
        << error;
    EXPECT_NE(sl_si91x_trng_entropy(), SL_STATUS_OK);
    ASSERT_TRUE(nwp::storage_apply_world(nlohmann::json::parse(R"({})"), &error));
    EXPECT_EQ(sl_si91x_trng_entropy(), SL_STATUS_OK);
    EXPECT_FALSE(nwp::storage_apply_world(nlohmann::json::parse(R"({"trng_entropy_fails": "yes"})"),
                                          &error));
}

// The cases are, in order: a partition beyond 1, odd-length hex, a one-byte device secret, a
// negative key, and a section that is not an object.
TEST(NwpWorld, RejectsAMalformedSection) {
    nwp::storage_start("");
    std::string error;
    const char* cases[] = {
        R"({"key_store": [ {"partition": 2, "type": 0, "id": 0} ]})",
        R"({"key_store": [ {"type": 0, "id": 0, "data": "abc"} ]})",
        R"({"device_secret": "00"})",
        R"({"object_store": [ {"key": -1} ]})",
        R"([])",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(nwp::storage_apply_world(nlohmann::json::parse(text), &error)) << text;
        EXPECT_FALSE(error.empty());
    }
    // Every member is validated before anything is stored, so the rejected object entry never
    // reaches the store.
    EXPECT_EQ(nwp::nvm3_object_count(), 0u);
}

}  // namespace
