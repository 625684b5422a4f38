/*
 * Tests the version accessors. It checks that the build's record has well-formed fields and that
 * null selects the build's own values everywhere except the dirty flag. It also checks that a
 * given record is read field by field and that the branch number is "0" for any input.
 */
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::MatchesRegex;

TEST(VersionTest, RecordHoldsTheBuildsFields) {
    const Version* own = version_get();
    ASSERT_NE(own, nullptr);
    // The magic, format numbers and target are expected to be exactly these values for this build.
    EXPECT_EQ(own->magic, 0xBE40);
    EXPECT_EQ(own->major, 1);
    EXPECT_EQ(own->minor, 1);
    EXPECT_THAT(own->git_hash, MatchesRegex("[0-9a-f]{8}"));
    EXPECT_THAT(own->build_date, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    EXPECT_THAT(own->version, MatchesRegex("r[0-9]+"));
    EXPECT_STRNE(own->git_branch, "");
    EXPECT_EQ(own->target, 2);
    EXPECT_STREQ(own->firmware_origin, "Official");
    // The origin may be empty but never null.
    EXPECT_NE(own->git_origin, nullptr);
}

TEST(VersionTest, NullGivesTheBuildsOwnValues) {
    const Version* own = version_get();
    EXPECT_STREQ(version_get_githash(nullptr), own->git_hash);
    EXPECT_STREQ(version_get_gitbranch(nullptr), own->git_branch);
    EXPECT_STREQ(version_get_builddate(nullptr), own->build_date);
    EXPECT_STREQ(version_get_version(nullptr), own->version);
    EXPECT_EQ(version_get_target(nullptr), own->target);
    EXPECT_STREQ(version_get_firmware_origin(nullptr), own->firmware_origin);
    EXPECT_STREQ(version_get_git_origin(nullptr), own->git_origin);
    // This is false for null even if this build's own flag is set.
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
}

TEST(VersionTest, AccessorsReadTheRecordTheyAreGiven) {
    // Every field differs from the build's own values, so an accessor that fell back to its own
    // record would fail here.
    const Version other = {0xBE40, 1, 1,    "0badcafe", "feature",          "2024-02-29",
                           "r7",   9, true, "Custom",   "git@example.org:x"};
    EXPECT_STREQ(version_get_githash(&other), "0badcafe");
    EXPECT_STREQ(version_get_gitbranch(&other), "feature");
    EXPECT_STREQ(version_get_builddate(&other), "2024-02-29");
    EXPECT_STREQ(version_get_version(&other), "r7");
    EXPECT_EQ(version_get_target(&other), 9);
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_STREQ(version_get_firmware_origin(&other), "Custom");
    EXPECT_STREQ(version_get_git_origin(&other), "git@example.org:x");
}

TEST(VersionTest, BranchNumberIsAlwaysZero) {
    // A zero-initialised record, with null strings, still gives "0".
    const Version other = {};
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_STREQ(version_get_gitbranchnum(version_get()), "0");
    EXPECT_STREQ(version_get_gitbranchnum(&other), "0");
}

}  // namespace
