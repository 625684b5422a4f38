/*
 * Unit tests of the protocol helpers: hyphenation of both accepted lengths, the empty code, a
 * length that stays unchanged, and the type filter over every enum value plus 0xFF.
 */
#include "matter/matter_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Uses a 27-byte buffer like the frame field, so the input is cut to 26 characters and always
// terminated.
std::string hyphenated(const std::string& code) {
    char buffer[kMatterManualCodeSize] = {};
    std::strncpy(buffer, code.c_str(), sizeof(buffer) - 1);
    matter_hyphenate_manual_code(buffer, sizeof(buffer));
    return buffer;
}

TEST(MatterProtocol, ManualCodeGroups) {
    EXPECT_EQ(hyphenated("34970112332"), "3497-011-2332");
    EXPECT_EQ(hyphenated("749701123365521327694"), "7497-011-2336-552-1327-694");
    // The hyphenated 21-digit code plus its terminator fills the field exactly.
    EXPECT_EQ(hyphenated("749701123365521327694").size() + 1, kMatterManualCodeSize);
    EXPECT_EQ(hyphenated(""), "");
    // Lengths the stack never produces are left alone.
    EXPECT_EQ(hyphenated("12345"), "12345");
}

TEST(MatterProtocol, TypesTheMainSideMaySend) {
    // Indexed by type value from Initialization (0) through Max (9).
    const bool expected[MatterIntercomFrameTypeMax + 1] = {true, false, true,  true,  true,
                                                           true, false, false, false, false};
    for (int type = 0; type <= MatterIntercomFrameTypeMax; ++type) {
        EXPECT_EQ(matter_frame_type_from_main(static_cast<uint8_t>(type)), expected[type]) << type;
    }
    EXPECT_FALSE(matter_frame_type_from_main(0xFF));
}

}  // namespace
