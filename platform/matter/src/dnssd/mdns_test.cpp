/*
 * Tests MdnsResponder by building raw DNS queries, passing them to Answer or Announce, and
 * decoding the replies with small readers kept here. The fixture advertises one commissionable
 * node before each test, and Ask stores the last reply in `last` so that a test can follow name
 * pointers into it. The readers handle label compression, so they can check names inside record
 * data as well as owner names. Record types are plain DNS numbers: 12 PTR, 33 SRV, 16 TXT, 28
 * AAAA, 1 A, 255 ANY.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnssd/mdns_responder.h"

namespace matter_net {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes a dotted name as length-prefixed labels ending in a zero byte, with no compression;
// "a.bc" becomes 1 'a' 2 'b' 'c' 0.
void put_name(Bytes& out, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            dot = dotted.size();
        }
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start),
                   dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

Bytes query(const std::string& name, uint16_t type, uint16_t id = 0) {
    // Header: the id, flags 0 (a standard query), one question, and no answer, authority or
    // additional records.
    Bytes out = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    put_name(out, name);
    // Type, then class 1 with the unicast-response bit clear, so the reply is multicast-style with
    // id 0.
    out.insert(out.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return out;
}

// One resource record from a reply; dataOffset locates its data inside the whole packet, so
// compressed names in SRV and PTR data can be read with read_name.
struct Record {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    Bytes data;
    size_t dataOffset = 0;
    bool additional = false;
};

// `offset` moves past the name as stored: past the terminating zero, or past the first two-byte
// pointer if one was followed, never past the jumped-to bytes. The 64-step guard turns a pointer
// loop into a test failure instead of a hang.
std::string read_name(const Bytes& packet, size_t& offset) {
    std::string name;
    size_t cursor = offset;
    bool jumped = false;
    for (int guard = 0; guard < 64; ++guard) {
        const uint8_t length = packet.at(cursor);
        if (length == 0) {
            if (!jumped) {
                offset = cursor + 1;
            }
            return name;
        }
        if ((length & 0xC0) == 0xC0) {
            if (!jumped) {
                offset = cursor + 2;
            }
            jumped = true;
            // The low six bits of the first byte and all of the second form a 14-bit offset from
            // the start of the packet.
            cursor = static_cast<size_t>(length & 0x3F) << 8 | packet.at(cursor + 1);
            continue;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(packet.begin() + static_cast<long>(cursor) + 1,
                    packet.begin() + static_cast<long>(cursor) + 1 + length);
        cursor += 1 + length;
    }
    ADD_FAILURE() << "name loop";
    return name;
}

uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// Skips the questions, each a name plus four bytes of type and class, then reads answers and
// additional records in order; the authority count is not read.
std::vector<Record> parse(const Bytes& packet) {
    std::vector<Record> records;
    const uint16_t questions = be16(packet, 4);
    const uint16_t answers = be16(packet, 6);
    const uint16_t additional = be16(packet, 10);
    size_t offset = 12;
    for (uint16_t i = 0; i < questions; ++i) {
        read_name(packet, offset);
        offset += 4;
    }
    for (uint16_t i = 0; i < answers + additional; ++i) {
        Record record;
        record.name = read_name(packet, offset);
        record.type = be16(packet, offset);
        record.klass = be16(packet, offset + 2);
        record.ttl =
            static_cast<uint32_t>(be16(packet, offset + 4)) << 16 | be16(packet, offset + 6);
        const uint16_t length = be16(packet, offset + 8);
        record.dataOffset = offset + 10;
        record.data.assign(packet.begin() + static_cast<long>(offset) + 10,
                           packet.begin() + static_cast<long>(offset) + 10 + length);
        // Additional records follow the answers, so the index alone decides the section.
        record.additional = i >= answers;
        offset += 10 + length;
        records.push_back(record);
    }
    // Every byte must belong to a parsed record, so any extra or misparsed data fails the test.
    EXPECT_EQ(offset, packet.size());
    return records;
}

// TXT data is a run of length-prefixed strings; each becomes one entry.
std::vector<std::string> txt_entries(const Bytes& data) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < data.size(); i += 1 + data[i]) {
        entries.emplace_back(data.begin() + static_cast<long>(i) + 1,
                             data.begin() + static_cast<long>(i) + 1 + data[i]);
    }
    return entries;
}

CommissionableNode test_node() {
    CommissionableNode node;
    std::snprintf(node.instanceName, sizeof(node.instanceName), "0123456789ABCDEF");
    std::snprintf(node.hostName, sizeof(node.hostName), "02AABBCCDDEE");
    std::snprintf(node.deviceName, sizeof(node.deviceName), "Desk light");
    node.longDiscriminator = 3840;
    // These give the TXT entry VP=65521+32769, as 0xFFF1 is 65521 and 0x8001 is 32769.
    node.vendorId = 0xFFF1;
    node.productId = 0x8001;
    node.addressCount = 2;
    node.addresses[0][0] = 0xFE;
    node.addresses[0][1] = 0x80;
    node.addresses[1][0] = 0x20;
    return node;
}

struct MdnsTest : ::testing::Test {
    MdnsTest() { responder.Advertise(test_node()); }
    std::vector<Record> Ask(const Bytes& q, bool legacy = false) {
        uint8_t out[1500];
        const size_t size = responder.Answer(chip::ByteSpan(q.data(), q.size()),
                                             chip::MutableByteSpan(out), legacy);
        last.assign(out, out + size);
        // An empty reply means the responder stayed silent, so it is not parsed.
        return size == 0 ? std::vector<Record>() : parse(last);
    }
    MdnsResponder responder;
    Bytes last;
};

TEST_F(MdnsTest, ADiscriminatorSubtypeQueryResolvesToTheServiceWithItsTxtAndAddresses) {
    const std::vector<Record> records = Ask(query("_L3840._sub._matterc._udp.local", 12));
    ASSERT_FALSE(records.empty());
    const std::string instance = "0123456789ABCDEF._matterc._udp.local";
    ASSERT_EQ(records[0].type, 12);
    EXPECT_FALSE(records[0].additional);
    size_t at = records[0].dataOffset;
    EXPECT_EQ(read_name(last, at), instance);
    // 0x8400 in the flags word is a response with the authoritative bit set.
    EXPECT_EQ(be16(last, 0), 0) << "multicast answers carry id 0";
    EXPECT_EQ(be16(last, 2), 0x8400);

    int srv = 0, txt = 0, aaaa = 0;
    for (const Record& record : records) {
        if (record.type == 33) {
            ++srv;
            EXPECT_EQ(record.name, instance);
            // Class 0x8001 is IN with the cache-flush bit set.
            EXPECT_EQ(record.klass, 0x8001) << "unique records flush caches";
            // SRV data is priority, weight, port and then the target name, so the port is at 4 and
            // the host name at 6.
            EXPECT_EQ(be16(record.data, 4), 5540);
            size_t host = record.dataOffset + 6;
            EXPECT_EQ(read_name(last, host), "02AABBCCDDEE.local");
        } else if (record.type == 16) {
            ++txt;
            const std::vector<std::string> expected = {"D=3840",        "CM=1",    "VP=65521+32769",
                                                       "DN=Desk light", "SII=500", "SAI=300",
                                                       "SAT=4000",      "PH=33"};
            EXPECT_EQ(txt_entries(record.data), expected);
        } else if (record.type == 28) {
            ++aaaa;
            EXPECT_EQ(record.data.size(), 16u);
            EXPECT_EQ(record.ttl, MdnsResponder::kHostTtl);
        }
    }
    EXPECT_EQ(srv, 1);
    EXPECT_EQ(txt, 1);
    EXPECT_EQ(aaaa, 2);
}

TEST_F(MdnsTest, AnswersOnlyTheNamesItOwns) {
    struct Case {
        std::string name;
        uint16_t type;
        bool answered;
    };
    // 3840 is 0xF00, whose top four of twelve bits are 15, so _S15 is answered and _S14 is not.
    const Case cases[] = {
        {"_matterc._udp.local", 12, true},
        {"_S15._sub._matterc._udp.local", 12, true},
        {"_CM._sub._matterc._udp.local", 12, true},
        {"_V65521._sub._matterc._udp.local", 12, true},
        {"_services._dns-sd._udp.local", 12, true},
        {"0123456789abcdef._MATTERC._udp.local", 33, true},  // names compare without case
        {"0123456789ABCDEF._matterc._udp.local", 255, true},
        {"02AABBCCDDEE.local", 28, true},
        {"_L3841._sub._matterc._udp.local", 12, false},
        {"_S14._sub._matterc._udp.local", 12, false},
        {"_matter._tcp.local", 12, false},
        {"02AABBCCDDEE.local", 1, false},  // no IPv4
        {"_matterc._udp.local", 33, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!Ask(query(c.name, c.type)).empty(), c.answered) << c.name << " type " << c.type;
    }
}

TEST_F(MdnsTest, LegacyUnicastQueriesGetTheirIdAndQuestionBack) {
    const std::vector<Record> records = Ask(query("_matterc._udp.local", 12, 0x4242), true);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(be16(last, 0), 0x4242);
    EXPECT_EQ(be16(last, 4), 1);
}

TEST_F(MdnsTest, CompressedQuestionsAreReadAndBrokenOnesIgnored) {
    // Two questions; the second points into the first for "_matterc._udp.local".
    Bytes twoQuestions = query("_L1._sub._matterc._udp.local", 12);
    // Raises the question count to two; the added name is two labels followed by a pointer to
    // offset 21, which is 12 header bytes plus "_L1" (4) plus "_sub" (5), where
    // "_matterc._udp.local" begins.
    twoQuestions[5] = 2;
    twoQuestions.insert(twoQuestions.end(), {4, '_', 'S', '1', '5', 4, '_', 's', 'u', 'b', 0xC0,
                                             12 + 4 + 5, 0, 12, 0, 1});
    EXPECT_FALSE(Ask(twoQuestions).empty());

    // This question's name is a pointer to offset 12, which is the pointer itself, so following it
    // never ends.
    Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
    EXPECT_TRUE(Ask(loop).empty());
    Bytes truncated = query("_matterc._udp.local", 12);
    // Drops the last three bytes, cutting into the question's type and class.
    truncated.resize(truncated.size() - 3);
    EXPECT_TRUE(Ask(truncated).empty());
    Bytes response = query("_matterc._udp.local", 12);
    // 0x84 sets the response bit, so this packet must be ignored as a query.
    response[2] = 0x84;
    EXPECT_TRUE(Ask(response).empty()) << "responses are not queries";
}

TEST_F(MdnsTest, WithdrawingStopsAnswersAndTheGoodbyeZeroesEveryTtl) {
    uint8_t out[1500];
    // The goodbye is built while the node is still advertised, and each record in it must carry
    // TTL 0.
    const size_t size = responder.Announce(chip::MutableByteSpan(out), true);
    last.assign(out, out + size);
    const std::vector<Record> goodbye = parse(last);
    ASSERT_GE(goodbye.size(), 8u);
    for (const Record& record : goodbye) {
        EXPECT_EQ(record.ttl, 0u) << record.name;
    }
    responder.Withdraw();
    EXPECT_TRUE(Ask(query("_matterc._udp.local", 12)).empty());
}

TEST_F(MdnsTest, OperationalInstancesResolveWithAndWithoutTheWindow) {
    OperationalInstance instance;
    std::snprintf(instance.compressedFabricId, sizeof(instance.compressedFabricId),
                  "87E1B004E235A130");
    std::snprintf(instance.nodeId, sizeof(instance.nodeId), "00000000000000AB");
    responder.AdvertiseOperational(test_node(), &instance, 1);
    const std::string name = "87E1B004E235A130-00000000000000AB._matter._tcp.local";
    // The operational service must answer the same way whether or not the commissioning window is
    // open.
    for (bool windowOpen : {true, false}) {
        if (!windowOpen) {
            responder.Withdraw();
            EXPECT_TRUE(Ask(query("_matterc._udp.local", 12)).empty());
        }
        for (const char* asked :
             {"_matter._tcp.local", "_I87E1B004E235A130._sub._matter._tcp.local"}) {
            const std::vector<Record> records = Ask(query(asked, 12));
            ASSERT_FALSE(records.empty()) << asked;
            size_t at = records[0].dataOffset;
            EXPECT_EQ(read_name(last, at), name);
            int srv = 0, txt = 0, aaaa = 0;
            for (const Record& record : records) {
                if (record.type == 33) {
                    ++srv;
                    EXPECT_EQ(record.name, name);
                    EXPECT_EQ(be16(record.data, 4), 5540);
                } else if (record.type == 16) {
                    ++txt;
                    // The operational TXT record has only the session keys, not the commissioning
                    // keys.
                    const std::vector<std::string> expected = {"SII=500", "SAI=300", "SAT=4000"};
                    EXPECT_EQ(txt_entries(record.data), expected);
                } else if (record.type == 28) {
                    ++aaaa;
                }
            }
            EXPECT_EQ(srv, 1) << asked;
            EXPECT_EQ(txt, 1) << asked;
            EXPECT_EQ(aaaa, 2) << asked;
        }
        // A compressed fabric id subtype that no advertised fabric has gets no answer.
        EXPECT_TRUE(Ask(query("_I0000000000000000._sub._matter._tcp.local", 12)).empty());
    }
    // A count of zero removes the operational records, so the service query goes silent.
    responder.AdvertiseOperational(test_node(), nullptr, 0);
    EXPECT_TRUE(Ask(query("_matter._tcp.local", 12)).empty());
}

}  // namespace
}  // namespace matter_net
