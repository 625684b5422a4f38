#include "discovery.h"

#include <gtest/gtest.h>

#include <numeric>

#include "att.h"
#include "server.h"

namespace nwp::ble::att {
namespace {

using Bytes = std::vector<uint8_t>;

struct NoClock : Clock {
    uint64_t schedule(uint64_t, std::function<void()>) override { return 1; }
    void cancel(uint64_t) override {}
};

struct NoHost : ServerHost {
    void host_read(uint16_t, uint16_t) override {}
    void host_write(uint16_t, std::span<const uint8_t>, bool) override {}
    void mtu_exchanged(uint16_t) override {}
    void indication_confirmed() override {}
    void transaction_timed_out() override {}
};

constexpr Access kReadable{.read = true};

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Uuid custom() {
    Bytes bytes(16);
    std::iota(bytes.begin(), bytes.end(), 0x40);
    return *Uuid::from_air(bytes);
}

// Battery (1-4: level with its CCCD), a 128-bit service (5-13: a 128-bit characteristic with a
// user description and a CCCD, then two 16-bit ones) and a device information service (14-16)
// whose last characteristic has no descriptor.
struct AttDiscovery : ::testing::Test {
    AttDiscovery() {
        const Uuid service = Uuid::from16(kPrimaryServiceType);
        const Uuid declaration = Uuid::from16(kCharacteristicType);
        table.add(1, {service, {0x0F, 0x18}, kReadable});
        table.add(2, {declaration, {0x12, 3, 0, 0x19, 0x2A}, kReadable});
        table.add(3, {Uuid::from16(0x2A19), {50}, kReadable});
        table.add(4, {Uuid::from16(kCccdType), {0, 0}, kReadable});
        table.add(5, {service, custom().air(), kReadable});
        table.add(6, {declaration, cat({0x1A, 7, 0}, custom().air()), kReadable});
        table.add(7, {custom(), {}, kReadable});
        table.add(8, {Uuid::from16(0x2901), {'x'}, kReadable});
        table.add(9, {Uuid::from16(kCccdType), {0, 0}, kReadable});
        table.add(10, {declaration, {0x02, 11, 0, 0x00, 0x2A}, kReadable});
        table.add(11, {Uuid::from16(0x2A00), {'n'}, kReadable});
        table.add(12, {declaration, {0x04, 13, 0, 0x01, 0x2A}, kReadable});
        table.add(13, {Uuid::from16(0x2A01), {0, 0}, kReadable});
        table.add(14, {service, {0x0A, 0x18}, kReadable});
        table.add(15, {declaration, {0x02, 16, 0, 0x29, 0x2A}, kReadable});
        table.add(16, {Uuid::from16(0x2A29), {'o'}, kReadable});
    }

    // Runs the discovery against the server; the number of requests it took.
    size_t discover() {
        Bytes request = discovery.start();
        size_t requests = 0;
        while (!request.empty() && requests < 100) {
            ++requests;
            answer.clear();
            server.receive(request);
            request = discovery.on_response(answer);
        }
        return requests;
    }

    Table table;
    NoHost host;
    NoClock clock;
    Bytes answer;
    Server server{table, host, clock, [this](Bytes pdu) { answer = std::move(pdu); }, 240};
    Discovery discovery;
};

TEST_F(AttDiscovery, FindsEveryServiceCharacteristicAndCccdAtTheSmallestMtu) {
    const size_t requests = discover();
    ASSERT_TRUE(discovery.done());
    EXPECT_FALSE(discovery.malformed());
    const auto& services = discovery.services();
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].uuid, Uuid::from16(0x180F));
    EXPECT_EQ(services[1].uuid, custom());
    EXPECT_EQ(services[1].start, 5);
    EXPECT_EQ(services[1].end, 13);
    EXPECT_EQ(services[2].end, 16);

    struct Expected {
        Uuid uuid;
        uint8_t properties;
        uint16_t value;
        uint16_t cccd;
    };
    const Expected expected[] = {{Uuid::from16(0x2A19), 0x12, 3, 4},
                                 {custom(), 0x1A, 7, 9},
                                 {Uuid::from16(0x2A00), 0x02, 11, 0},
                                 {Uuid::from16(0x2A01), 0x04, 13, 0},
                                 {Uuid::from16(0x2A29), 0x02, 16, 0}};
    const auto& found = discovery.characteristics();
    ASSERT_EQ(found.size(), std::size(expected));
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].uuid, expected[i].uuid) << i;
        EXPECT_EQ(found[i].properties, expected[i].properties) << i;
        EXPECT_EQ(found[i].value_handle, expected[i].value) << i;
        EXPECT_EQ(found[i].cccd_handle, expected[i].cccd) << i;
    }
    // Services: one answer each (16-bit and 128-bit never share one) and Attribute Not Found;
    // characteristics: each service's answers and its Attribute Not Found; descriptors: only
    // the two characteristics with room for some.
    EXPECT_EQ(requests, 4u + (2u + 3u + 2u) + 2u);

    // Done for good: a late answer asks for nothing more.
    EXPECT_TRUE(discovery.on_response(Bytes{kErrorResponse, 0x10, 1, 0, 0x0A}).empty());
}

TEST_F(AttDiscovery, AMalformedOrUnaskedAnswerEndsItWithWhatItFound) {
    const Bytes answers[] = {
        {kReadResponse, 1, 2},                            // not what it asked
        {kReadByGroupTypeResponse, 6, 1, 0, 4, 0, 0x0F},  // an entry cut short
        {kReadByGroupTypeResponse, 3, 1, 0, 4},           // an entry length no list has
        {kReadByGroupTypeResponse, 6, 5, 0, 1, 0, 0x0F,
         0x18},                              // a group that ends before it starts
        {kErrorResponse, 0x08, 1, 0, 0x0A},  // an error for another request
        {},
    };
    for (const Bytes& answer : answers) {
        discovery.start();
        EXPECT_TRUE(discovery.on_response(answer).empty());
        EXPECT_TRUE(discovery.done());
        EXPECT_TRUE(discovery.malformed());
        EXPECT_TRUE(discovery.services().empty());
    }
}

}  // namespace
}  // namespace nwp::ble::att
