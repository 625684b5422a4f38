/*
 * Tests the simulated NVM3 store through the SDK calls on the default instance. The file supplies
 * the application's nvm3_defaultInit and its own lock hooks, which replace the weak ones. The
 * hooks track a nesting depth, so every operation checks that the application's lock is taken once
 * and never re-entered. Fixture tests reset the store with an empty state directory, so nothing
 * reaches disk, and then open the default instance. The instance tests do their own resets, and
 * one of them persists into a temporary directory and reloads from it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "nvm3_sim.h"
#include "nwp/nvm3.h"

// The application's default instance: the firmware's own parameters.
const nvm3_Init_t nvm3_defaultInit = {0x083F5000, 0xA000, 200, 0xFFC, 0, &nvm3_halFlashHandle};

namespace {

// How many nvm3_lockBegin calls are still open; it should be 0 between operations.
int lock_depth = 0;

}  // namespace

// Fails the test if an operation takes the lock while it is already held.
void nvm3_lockBegin() {
    EXPECT_EQ(lock_depth, 0) << "the SDK takes the application's lock once per operation";
    lock_depth++;
}
void nvm3_lockEnd() {
    lock_depth--;
}

namespace {

class Nvm3 : public testing::Test {
  protected:
    // Resetting closes the default instance, so each test opens it again.
    void SetUp() override {
        nwp::nvm3_reset("");
        ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    }
    nvm3_Handle_t* handle = nvm3_defaultHandle;
};

// 0xFFC is the instance's maximum object size: a write of exactly that size succeeds and one byte
// more is refused.
TEST_F(Nvm3, ObjectsUpToTheMaximumSize) {
    std::vector<uint8_t> data(0xFFC, 0x5A);
    EXPECT_EQ(nvm3_writeData(handle, 0x10001, data.data(), data.size()), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_writeData(handle, 0x10003, data.data(), data.size() + 1),
              ECODE_NVM3_ERR_WRITE_DATA_SIZE);
    uint32_t type = 7;
    size_t length = 0;
    ASSERT_EQ(nvm3_getObjectInfo(handle, 0x10001, &type, &length), ECODE_NVM3_OK);
    EXPECT_EQ(type, NVM3_OBJECTTYPE_DATA);
    EXPECT_EQ(length, 0xFFCu);
    std::vector<uint8_t> back(0xFFC);
    // nvm3_readData needs the stored length exactly, so one byte short fails.
    EXPECT_EQ(nvm3_readData(handle, 0x10001, back.data(), back.size() - 1),
              ECODE_NVM3_ERR_READ_DATA_SIZE);
    ASSERT_EQ(nvm3_readData(handle, 0x10001, back.data(), back.size()), ECODE_NVM3_OK);
    EXPECT_EQ(back, data);
    uint8_t part[2] = {};
    // 0xFFA plus 2 reaches the object's end exactly; starting at 0xFFB leaves 1 byte for a 2-byte
    // read.
    EXPECT_EQ(nvm3_readPartialData(handle, 0x10001, part, 0xFFA, 2), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_readPartialData(handle, 0x10001, part, 0xFFB, 2), ECODE_NVM3_ERR_READ_DATA_SIZE);
    EXPECT_EQ(nvm3_getObjectInfo(handle, 0x10003, &type, &length), ECODE_NVM3_ERR_KEY_NOT_FOUND);
}

TEST_F(Nvm3, CountersAndDataAreDistinctKinds) {
    ASSERT_EQ(nvm3_writeCounter(handle, 0x10002, 7), ECODE_NVM3_OK);
    uint32_t value = 0;
    ASSERT_EQ(nvm3_readCounter(handle, 0x10002, &value), ECODE_NVM3_OK);
    EXPECT_EQ(value, 7u);
    uint8_t byte = 0;
    // The type mismatch is found by read_partial, after nvm3_readData skips its length check for a
    // non-data object.
    EXPECT_EQ(nvm3_readData(handle, 0x10002, &byte, 1), ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA);
    ASSERT_EQ(nvm3_writeData(handle, 0x10001, &byte, 1), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_readCounter(handle, 0x10001, &value), ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER);
    EXPECT_EQ(nvm3_deleteObject(handle, 0x10002), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_deleteObject(handle, 0x10002), ECODE_NVM3_ERR_KEY_NOT_FOUND);
    // 0x100000 is one past the 20-bit key range.
    EXPECT_EQ(nvm3_writeCounter(handle, 0x100000, 1), ECODE_NVM3_ERR_KEY_INVALID);
}

// With a capacity of 32768 bytes, seven 4100-byte objects fit (28700 bytes). The remaining 4068
// bytes hold exactly 339 small 12-byte objects. At that point no replacement by anything larger
// can fit.
TEST_F(Nvm3, FillsUpAndKeepsWhatWasThere) {
    std::vector<uint8_t> data(0xFFC, 1);
    uint32_t key = 0x20000;
    while (nvm3_writeData(handle, key, data.data(), data.size()) == ECODE_NVM3_OK) {
        key++;
    }
    EXPECT_EQ(nvm3_writeData(handle, key, data.data(), data.size()), ECODE_NVM3_ERR_STORAGE_FULL);
    EXPECT_LT(key - 0x20000, 10u);  // 40 KiB with room kept for repacking
    // Replacing an object by a larger one that does not fit keeps the old one.
    std::vector<uint8_t> small(4, 2);
    uint32_t small_key = 0x30000;
    while (nvm3_writeData(handle, small_key, small.data(), small.size()) == ECODE_NVM3_OK) {
        small_key++;
    }
    EXPECT_EQ(nvm3_writeData(handle, 0x30000, data.data(), data.size()),
              ECODE_NVM3_ERR_STORAGE_FULL);
    // Reads the store directly to show that the refused write left the old 4-byte object in place.
    EXPECT_EQ(nwp::nvm3_data(0x30000), small);
}

// Not a fixture test, so the instance starts closed. Opening twice with the same parameters is
// accepted. Changing maxObjectSize while open is refused. After a reset closes the handle, 8192
// exceeds open's maximum object size limit.
TEST(Nvm3Instance, NeedsOpeningWithConsistentParameters) {
    nwp::nvm3_reset("");
    uint32_t value = 0;
    EXPECT_EQ(nvm3_readCounter(nvm3_defaultHandle, 1, &value), ECODE_NVM3_ERR_NOT_OPENED);
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    EXPECT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    nvm3_Init_t other = nvm3_defaultInit;
    other.maxObjectSize = 100;
    EXPECT_EQ(nvm3_open(nvm3_defaultHandle, &other), ECODE_NVM3_ERR_OPENED_WITH_OTHER_PARAMETERS);
    other.maxObjectSize = 8192;
    nwp::nvm3_reset("");
    EXPECT_EQ(nvm3_open(nvm3_defaultHandle, &other), ECODE_NVM3_ERR_PARAMETER);
}

// The reset to an empty directory between writing and reloading clears memory. The objects found
// afterwards therefore came from the file.
TEST(Nvm3Instance, PersistsInTheStateDirectory) {
    char pattern[] = "/tmp/nwp_nvm3_XXXXXX";
    std::string dir = mkdtemp(pattern);
    nwp::nvm3_reset(dir);
    EXPECT_TRUE(nwp::nvm3_is_fresh());
    ASSERT_EQ(nvm3_initDefault(), ECODE_NVM3_OK);
    uint8_t bond[118] = {1, 2, 3};
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x10001, bond, sizeof(bond)), ECODE_NVM3_OK);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 0x10002, 0), ECODE_NVM3_OK);
    nwp::nvm3_reset("");
    EXPECT_EQ(nwp::nvm3_object_count(), 0u);
    nwp::nvm3_reset(dir);
    EXPECT_FALSE(nwp::nvm3_is_fresh());
    EXPECT_EQ(nwp::nvm3_data(0x10001), std::vector<uint8_t>(bond, bond + sizeof(bond)));
    EXPECT_EQ(nwp::nvm3_counter(0x10002), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
