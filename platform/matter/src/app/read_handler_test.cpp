/*
 * Tests ReadHandler::BuildReport against a test platform with the server started. read_request
 * encodes a ReadRequest from endpoint/cluster/optional-attribute paths. BuildReport answers it,
 * and parse_report walks the ReportData back into one Report per AttributeReportIB, plus the
 * SuppressResponse flag. The test checks the values read from cluster 0x28, the statuses for an
 * unknown attribute and an unknown endpoint, that the wildcard path yields no entry, and that a
 * malformed request is refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/read_handler.h"
#include "matter/app/server/Server.h"
#include "matter/core/TLV.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace matter_net {
namespace {

using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;

// Leaving `attribute` empty omits tag 4, which makes BuildReport treat the path as a wildcard.
struct Path {
    uint16_t endpoint;
    uint32_t cluster;
    std::optional<uint32_t> attribute;
};

// Writer return values are ignored; the 256-byte buffer is trimmed to the encoded length before it
// is returned.
std::vector<uint8_t> read_request(const std::vector<Path>& paths) {
    std::vector<uint8_t> buffer(256);
    TLVWriter writer;
    writer.Init(buffer.data(), buffer.size());
    TLVType message, list, path;
    writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message);
    writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_Array, list);
    for (const Path& p : paths) {
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_List, path);
        writer.Put(ContextTag(2), p.endpoint);
        writer.Put(ContextTag(3), p.cluster);
        if (p.attribute) {
            writer.Put(ContextTag(4), *p.attribute);
        }
        writer.EndContainer(path);
    }
    writer.EndContainer(list);
    // These fields lie outside tag 0, so parse_request skips them.
    writer.Put(ContextTag(3), false);
    writer.Put(ContextTag(0xFF), static_cast<uint8_t>(11));
    writer.EndContainer(message);
    writer.Finalize();
    buffer.resize(writer.GetLengthWritten());
    return buffer;
}

// Each AttributeReportIB as (attribute id, status or -1, the value's unsigned form or text).
struct Report {
    uint32_t attribute = 0;
    // Stays -1 for a report that carries a value.
    int status = -1;
    std::string text;
    uint64_t number = 0;
};

// ASSERT_EQ in a void helper returns only from this helper on failure; the caller goes on reading.
void enter(TLVReader& reader, TLVType& outer) {
    ASSERT_EQ(reader.EnterContainer(outer), CHIP_NO_ERROR);
}

// Returns the tag-4 attribute id of an AttributePathIB, or 0 if it is absent, and leaves the
// reader just after the list.
uint32_t path_attribute(TLVReader& reader) {
    TLVType list;
    EXPECT_EQ(reader.EnterContainer(list), CHIP_NO_ERROR);
    uint32_t attribute = 0;
    while (reader.Next() == CHIP_NO_ERROR) {
        if (reader.GetTag() == ContextTag(4)) {
            reader.Get(attribute);
        }
    }
    reader.ExitContainer(list);
    return attribute;
}

// Tag 4 of the message sets `suppress` and tag 1 is the report array. Within each
// AttributeReportIB, the first member's tag gives the kind. A tag of 0 means a status: path at 0
// and StatusIB at 1. Otherwise it is data: version at 0, path at 1, value at 2. String values fill
// `text`; any other value is read as an unsigned number.
std::vector<Report> parse_report(chip::ByteSpan report, bool& suppress) {
    std::vector<Report> out;
    TLVReader reader;
    reader.Init(report);
    TLVType message, reports, item, ib;
    EXPECT_EQ(reader.Next(), CHIP_NO_ERROR);
    enter(reader, message);
    while (reader.Next() == CHIP_NO_ERROR) {
        if (reader.GetTag() == ContextTag(4)) {
            reader.Get(suppress);
            continue;
        }
        if (reader.GetTag() != ContextTag(1)) {
            continue;
        }
        enter(reader, reports);
        while (reader.Next() == CHIP_NO_ERROR) {
            enter(reader, item);
            EXPECT_EQ(reader.Next(), CHIP_NO_ERROR);
            const bool isStatus = reader.GetTag() == ContextTag(0);
            enter(reader, ib);
            Report r;
            while (reader.Next() == CHIP_NO_ERROR) {
                const uint32_t tag = chip::TLV::TagNumFromTag(reader.GetTag());
                if (tag == (isStatus ? 0u : 1u)) {
                    r.attribute = path_attribute(reader);
                } else if (isStatus && tag == 1) {
                    TLVType status;
                    enter(reader, status);
                    EXPECT_EQ(reader.Next(), CHIP_NO_ERROR);
                    uint8_t code = 0;
                    reader.Get(code);
                    r.status = code;
                    reader.ExitContainer(status);
                } else if (!isStatus && tag == 2) {
                    if (reader.GetType() == chip::TLV::kTLVType_UTF8String) {
                        chip::CharSpan text;
                        reader.Get(text);
                        r.text.assign(text.data(), text.size());
                    } else {
                        reader.Get(r.number);
                    }
                }
            }
            reader.ExitContainer(ib);
            reader.ExitContainer(item);
            out.push_back(r);
        }
        reader.ExitContainer(reports);
    }
    return out;
}

TEST(ReadHandlerTest, ConcretePathsGetTheirValueOrTheirStatus) {
    // The body runs under teko::testing::run_in_thread. The final check expects kCondition as the
    // stop reason, and prints the halt message and log otherwise.
    const auto run = teko::testing::run_in_thread([] {
        matter_test::TestPlatform platform;
        platform.StartServer();
        const std::vector<uint8_t> request = read_request({
            {0, 0x28, 1u},            // VendorName
            {0, 0x28, 2u},            // VendorID
            {0, 0x28, 0xBEEFu},       // no such attribute
            {9, 0x28, 1u},            // no such endpoint
            {0, 0x28, std::nullopt},  // a wildcard: not expanded, reports nothing
        });
        uint8_t buffer[1024];
        chip::MutableByteSpan report(buffer);
        ASSERT_EQ(ReadHandler::BuildReport(chip::ByteSpan(request.data(), request.size()), report),
                  CHIP_NO_ERROR);
        bool suppress = false;
        const std::vector<Report> reports = parse_report(report, suppress);
        EXPECT_TRUE(suppress) << "a read's single report needs no status response";
        // Five paths give four reports, because the wildcard contributes none; the reports follow
        // request order.
        ASSERT_EQ(reports.size(), 4u);
        EXPECT_EQ(reports[0].attribute, 1u);
        EXPECT_EQ(reports[0].text, "Ostrel Labs");
        EXPECT_EQ(reports[1].number, matter_test::kVendorId);
        EXPECT_EQ(reports[2].attribute, 0xBEEFu);
        EXPECT_EQ(reports[2].status, 0x86);  // UnsupportedAttribute
        EXPECT_EQ(reports[3].status, 0x7F);  // UnsupportedEndpoint

        // These bytes do not form a valid ReadRequest, so BuildReport must return an error.
        const uint8_t garbage[] = {0x15, 0x36, 0x00, 0x17};
        chip::MutableByteSpan refused(buffer);
        EXPECT_NE(ReadHandler::BuildReport(chip::ByteSpan(garbage), refused), CHIP_NO_ERROR);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << run.log;
}

}  // namespace
}  // namespace matter_net
