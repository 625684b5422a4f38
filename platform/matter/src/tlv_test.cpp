/*
 * Exercises the TLV writer and reader in pairs. Each test writes into a fixed stack buffer, gives
 * a reader exactly GetLengthWritten() bytes, then walks the elements back with Next, Get and
 * container entry and exit. The cases cover scalar and string round trips inside one structure,
 * skipping a container that is never entered, the writer refusing oversized data and wrongly
 * tagged members, reader errors on truncated or malformed bytes, and a cluster command's generated
 * Encode and Decode.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "matter/app-common/cluster-objects.h"
#include "matter/core/TLV.h"

namespace {

using namespace chip::TLV;

TEST(TlvTest, ScalarsAndStringsRoundTripInAStructure) {
    uint8_t buffer[128];
    TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLVType outer;
    // `outer` receives the enclosing container type and must be passed back to EndContainer.
    // Members of a structure need context tags; the third test shows an anonymous member being
    // refused.
    ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    // 200 fits one unsigned byte, so the writer uses the narrowest width, which the byte checks
    // after Finalize pin down.
    ASSERT_EQ(writer.Put(ContextTag(0), static_cast<uint8_t>(200)), CHIP_NO_ERROR);
    // -70000 lies outside the 16-bit signed range, so it cannot take a narrower form.
    ASSERT_EQ(writer.Put(ContextTag(1), static_cast<int32_t>(-70000)), CHIP_NO_ERROR);
    ASSERT_EQ(writer.Put(ContextTag(2), static_cast<uint64_t>(0x1122334455667788ull)),
              CHIP_NO_ERROR);
    ASSERT_EQ(writer.PutBoolean(ContextTag(3), true), CHIP_NO_ERROR);
    ASSERT_EQ(writer.PutString(ContextTag(4), "label"), CHIP_NO_ERROR);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(writer.PutBytes(ContextTag(5), bytes, sizeof(bytes)), CHIP_NO_ERROR);
    ASSERT_EQ(writer.PutNull(ContextTag(6)), CHIP_NO_ERROR);
    ASSERT_EQ(writer.EndContainer(outer), CHIP_NO_ERROR);
    // Finalize fails while a container is still open, as the third test shows, so EndContainer
    // must come first.
    ASSERT_EQ(writer.Finalize(), CHIP_NO_ERROR);
    // Control byte, tag, one value byte: the minimal width is used.
    EXPECT_EQ(buffer[0], 0x15);
    EXPECT_EQ(buffer[1], 0x24);
    EXPECT_EQ(buffer[2], 0x00);
    EXPECT_EQ(buffer[3], 200);

    TLVReader reader;
    // The reader is bounded by the written length, so bytes after it in `buffer` are never read.
    reader.Init(buffer, writer.GetLengthWritten());
    // This form of Next fails unless the first element matches both the expected type and the
    // expected tag.
    ASSERT_EQ(reader.Next(kTLVType_Structure, AnonymousTag()), CHIP_NO_ERROR);
    ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
    uint8_t u8 = 0;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetTag(), ContextTag(0));
    ASSERT_EQ(reader.Get(u8), CHIP_NO_ERROR);
    EXPECT_EQ(u8, 200);
    int8_t narrow = 0;
    // 200 exceeds int8_t's maximum of 127, so the value is refused rather than truncated. Get does
    // not advance the reader, so the next Next still lands on tag 1.
    EXPECT_EQ(reader.Get(narrow), CHIP_ERROR_INVALID_INTEGER_VALUE);
    int32_t i32 = 0;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Get(i32), CHIP_NO_ERROR);
    EXPECT_EQ(i32, -70000);
    uint64_t u64 = 0;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Get(u64), CHIP_NO_ERROR);
    EXPECT_EQ(u64, 0x1122334455667788ull);
    bool flag = false;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Get(flag), CHIP_NO_ERROR);
    EXPECT_TRUE(flag);
    char text[6];
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    // The size given counts the terminating NUL, so "label" needs 6 bytes and 5 fails. The element
    // stays current, so the retry with 6 succeeds.
    EXPECT_EQ(reader.GetString(text, 5), CHIP_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(reader.GetString(text, sizeof(text)), CHIP_NO_ERROR);
    EXPECT_STREQ(text, "label");
    chip::ByteSpan span;
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Get(span), CHIP_NO_ERROR);
    EXPECT_TRUE(span.data_equal(chip::ByteSpan(bytes)));
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(reader.GetType(), kTLVType_Null);
    // Inside an entered container, END_OF_TLV marks its end; the end-of-container marker is never
    // returned as an element.
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);
    // Exiting with the saved type returns to the top level, where nothing follows the structure.
    EXPECT_EQ(reader.ExitContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(reader.Next(), CHIP_ERROR_END_OF_TLV);
}

TEST(TlvTest, UnenteredContainersAreSkippedWhole) {
    uint8_t buffer[64];
    TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    TLVType outer, inner, list;
    // Return codes go unchecked here; the 64-byte buffer holds the whole nesting.
    writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    writer.StartContainer(ContextTag(0), kTLVType_Structure, inner);
    writer.StartContainer(ContextTag(0), kTLVType_Array, list);
    writer.Put(AnonymousTag(), static_cast<uint16_t>(1000));
    writer.EndContainer(list);
    writer.EndContainer(inner);
    writer.Put(ContextTag(1), static_cast<uint8_t>(9));
    writer.EndContainer(outer);

    TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);  // the nested structure, not entered
    // Calling Next on a container that was not entered jumps past all its contents, including the
    // inner array, to the sibling tagged 1.
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    uint8_t value = 0;
    ASSERT_EQ(reader.Get(value), CHIP_NO_ERROR);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(reader.GetTag(), ContextTag(1));
}

TEST(TlvTest, WriterRefusesWhatDoesNotFitAndMisplacedTags) {
    uint8_t buffer[4];
    TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    // An 8-character string cannot fit in 4 bytes. Nothing is written partially, so the written
    // length stays 0.
    EXPECT_EQ(writer.PutString(AnonymousTag(), "too long"), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(writer.GetLengthWritten(), 0u);
    TLVType outer;
    ASSERT_EQ(writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    // Structure members need non-anonymous tags, so this Put is refused even though the value
    // would fit.
    EXPECT_EQ(writer.Put(AnonymousTag(), static_cast<uint8_t>(1)), CHIP_ERROR_INVALID_TLV_TAG);
    EXPECT_EQ(writer.Finalize(), CHIP_ERROR_TLV_CONTAINER_OPEN);
}

TEST(TlvTest, MalformedInputGivesErrorsNotCrashes) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x0C, 0x05, 'a'},   // string longer than the data
        {0x15, 0x24, 0x00},  // structure whose member lacks its value
        {0x15},              // structure without end
        {0x44, 0x01, 0x02},  // profile tag form
        {0x1F},              // reserved element type
        {0x18},              // end of container at the top
        {0x06, 0x01},        // 4-byte integer with 1 byte
    };
    for (const auto& bytes : cases) {
        TLVReader reader;
        reader.Init(bytes.data(), bytes.size());
        // For a scalar, the fault shows on the first Next. For a container, the loop reads on
        // until an error, so a missing end marker or a truncated member surfaces inside it.
        CHIP_ERROR err = reader.Next();
        if (err == CHIP_NO_ERROR && TLVTypeIsContainer(reader.GetType())) {
            TLVType outer;
            reader.EnterContainer(outer);
            // Any non-success ends the loop, END_OF_TLV included, and the expectation below only
            // requires that some error was reached.
            while ((err = reader.Next()) == CHIP_NO_ERROR) {
            }
        }
        EXPECT_NE(err, CHIP_NO_ERROR);
    }
}

TEST(TlvTest, CommandFieldsRoundTrip) {
    namespace OnOff = chip::app::Clusters::OnOff::Commands;
    OnOff::OnWithTimedOff::Type sent;
    sent.onOffControl = 1;
    sent.onTime = 300;
    // 65535 checks a value that needs the full two bytes.
    sent.offWaitTime = 65535;
    uint8_t buffer[32];
    TLVWriter writer;
    writer.Init(buffer, sizeof(buffer));
    ASSERT_EQ(sent.Encode(writer, AnonymousTag()), CHIP_NO_ERROR);
    TLVReader reader;
    reader.Init(buffer, writer.GetLengthWritten());
    // Decode expects the reader to be positioned on the structure itself, so Next must run first.
    ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
    OnOff::OnWithTimedOff::DecodableType received;
    ASSERT_EQ(received.Decode(reader), CHIP_NO_ERROR);
    EXPECT_EQ(received.onOffControl, 1);
    EXPECT_EQ(received.onTime, 300);
    EXPECT_EQ(received.offWaitTime, 65535);

    // A field of the wrong type fails the decode.
    writer.Init(buffer, sizeof(buffer));
    TLVType outer;
    writer.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
    // Context tag 1 carries a string; Decode fails when a field's TLV type does not match its
    // member.
    writer.PutString(ContextTag(1), "x");
    writer.EndContainer(outer);
    reader.Init(buffer, writer.GetLengthWritten());
    reader.Next();
    EXPECT_NE(received.Decode(reader), CHIP_NO_ERROR);
}

}  // namespace
