/*
 * Tests the ATT server against a fixed attribute table, a fake host that only records the reads,
 * writes and events handed to it, and a fake clock whose timers fire only when a test advances
 * time. Most fixture tests send one PDU at a time through ask, which clears the captured sends,
 * calls Server::receive and returns the single answer or nothing. Values kept by the host are then
 * answered by calling complete_read or complete_write directly, so a test controls exactly when an
 * open request finishes. The cases cover MTU exchange, discovery lists, error responses, blob and
 * multiple reads, queued writes and the indication timeout.
 */
#include "server.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>

namespace nwp::ble::att {
namespace {

using Bytes = std::vector<uint8_t>;

// Timers live in a map keyed by an id that only grows, so advance visits due timers in the order
// they were scheduled.
class FakeClock : public Clock {
  public:
    // Ids start at 1; the deadline is the current fake time plus the delay.
    uint64_t schedule(uint64_t delay_ns, std::function<void()> action) override {
        timers_[++last_] = {now_ + delay_ns, std::move(action)};
        return last_;
    }
    void cancel(uint64_t id) override { timers_.erase(id); }
    // A timer whose deadline equals the new time fires, because the test is <= rather than <.
    void advance(uint64_t ns) {
        now_ += ns;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->second.first <= now_) {
                // The action is moved out and its entry erased before it runs, so a timer never
                // fires twice, and cancel(id) from inside the action finds nothing left to erase.
                auto action = std::move(it->second.second);
                it = timers_.erase(it);
                action();
            } else {
                ++it;
            }
        }
    }

  private:
    uint64_t now_ = 0;
    uint64_t last_ = 0;
    std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> timers_;
};

// The fake never answers on its own; a test that triggers host_read or host_write must call
// complete_read or complete_write itself.
struct FakeHost : ServerHost {
    void host_read(uint16_t handle, uint16_t offset) override { reads.push_back({handle, offset}); }
    void host_write(uint16_t handle, std::span<const uint8_t> value, bool response) override {
        writes.push_back({handle, Bytes(value.begin(), value.end()), response});
    }
    void mtu_exchanged(uint16_t mtu) override { mtus.push_back(mtu); }
    void indication_confirmed() override { confirmations++; }
    void transaction_timed_out() override { timeouts++; }

    struct Write {
        uint16_t handle;
        Bytes value;
        bool response;
    };
    std::vector<std::pair<uint16_t, uint16_t>> reads;
    std::vector<Write> writes;
    std::vector<uint16_t> mtus;
    int confirmations = 0;
    int timeouts = 0;
};

// Declarations are local and read-only; kHostValue sends both reads and writes to the host.
constexpr Access kDeclaration{.read = true};
constexpr Access kHostValue{.read = true, .write = true, .host_reads = true, .host_writes = true};

// Bytes 0, 1, 2, … so any slice shows the offset it was taken from; for example, counting(100)
// sliced from 22 starts with the byte 22.
Bytes counting(size_t length) {
    Bytes bytes(length);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Battery service (handles 1-4, value and CCCD kept by the host), a 128-bit service (5-11) with a
// writable local value, a long read-only value and an empty one.
struct AttServer : ::testing::Test {
    AttServer() {
        // The custom UUID's air form is the bytes 0..15, so counting(16) can stand for it in
        // expected responses.
        const Uuid custom = *Uuid::from_air(counting(16));
        table.add(1, {Uuid::from16(kPrimaryServiceType), {0x0F, 0x18}, kDeclaration});
        // Properties byte, value handle 3 in little-endian, then the 16-bit type 0x2A19 of the
        // value.
        table.add(2, {Uuid::from16(kCharacteristicType), {0x12, 3, 0, 0x19, 0x2A}, kDeclaration});
        table.add(3, {Uuid::from16(0x2A19), {}, kHostValue});
        table.add(4, {Uuid::from16(kCccdType), {}, kHostValue});
        table.add(5, {Uuid::from16(kPrimaryServiceType), custom.air(), kDeclaration});
        table.add(
            6, {Uuid::from16(kCharacteristicType), cat({0x0C, 7, 0}, custom.air()), kDeclaration});
        // Handle 7 can be written, by request or command, but not read, and its fourth field caps
        // the value at 40 bytes: 41 bytes draws Invalid Attribute Value Length.
        table.add(7, {custom, {}, {.write = true, .write_command = true}, 40});
        table.add(8, {Uuid::from16(kCharacteristicType), {0x02, 9, 0, 0x00, 0x2A}, kDeclaration});
        // A 100-byte read-only value, longer than any single response at the default MTU.
        table.add(9, {Uuid::from16(0x2A00), counting(100), kDeclaration});
        table.add(10, {Uuid::from16(kCharacteristicType), {0x02, 11, 0, 0x01, 0x2A}, kDeclaration});
        // An empty value, for the reads that return nothing.
        table.add(11, {Uuid::from16(0x2A01), {}, kDeclaration});
    }

    // The server's answer to one PDU, or nothing.
    std::optional<Bytes> ask(const Bytes& pdu) {
        // Cleared first so sends left over from earlier calls are not mistaken for this PDU's
        // answer.
        sent.clear();
        server.receive(pdu);
        if (sent.empty()) {
            return std::nullopt;
        }
        // Any PDU that draws more than one send fails here.
        EXPECT_EQ(sent.size(), 1u);
        return sent.back();
    }
    // The Error Response layout: its opcode, the request opcode, the handle in little-endian, then
    // the code.
    static Bytes error(uint8_t opcode, uint16_t handle, uint8_t code) {
        return {kErrorResponse, opcode, static_cast<uint8_t>(handle),
                static_cast<uint8_t>(handle >> 8), code};
    }
    // Only checks that an answer came; the agreed MTU is checked by the AttMtu test.
    void exchange(uint16_t mtu) {
        ASSERT_TRUE(
            ask({kExchangeMtuRequest, static_cast<uint8_t>(mtu), static_cast<uint8_t>(mtu >> 8)}));
    }

    Table table;
    FakeHost host;
    FakeClock clock;
    std::vector<Bytes> sent;
    // Declared last, because members are initialised in declaration order and the server takes
    // references to the table, host, clock and sent. The server's maximum MTU is 240.
    Server server{table, host, clock, [this](Bytes pdu) { sent.push_back(std::move(pdu)); }, 240};
};

// Each case traces min(client, 240) floored at 23: 517 gives 240, 100 gives 100, and 10 gives 23.
TEST(AttMtu, StartsAt23AndTheExchangeTakesTheSmallerWithTheFloorAt23) {
    struct Case {
        uint16_t client;
        uint16_t agreed;
    };
    for (const Case c : {Case{517, 240}, Case{100, 100}, Case{10, 23}}) {
        Table table;
        FakeHost host;
        FakeClock clock;
        std::vector<Bytes> sent;
        Server server(
            table, host, clock, [&](Bytes pdu) { sent.push_back(pdu); }, 240);
        EXPECT_EQ(server.mtu(), 23);
        server.receive(Bytes{kExchangeMtuRequest, static_cast<uint8_t>(c.client),
                             static_cast<uint8_t>(c.client >> 8)});
        // The response always carries the server's own 240, whatever the client asked for.
        EXPECT_EQ(sent.at(0), (Bytes{kExchangeMtuResponse, 240, 0}));
        EXPECT_EQ(server.mtu(), c.agreed);
        EXPECT_EQ(host.mtus, std::vector<uint16_t>{c.agreed});
        // A repeated exchange is answered and changes nothing.
        server.receive(Bytes{kExchangeMtuRequest, 0xFF, 0});
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_EQ(server.mtu(), c.agreed);
        EXPECT_EQ(host.mtus.size(), 1u);
    }
}

// At the default MTU of 23, the 3-byte header of opcode and handle leaves 20 value bytes. After
// the exchange to 100, all 40 bytes plus the header fit.
TEST_F(AttServer, NotificationsAreCutToTheMtuInForceAndNeverExceedIt) {
    const Bytes value = counting(40);
    ASSERT_TRUE(server.notify(3, value));
    EXPECT_EQ(sent.back(), cat({kHandleValueNotification, 3, 0}, counting(20)));
    exchange(100);
    ASSERT_TRUE(server.notify(3, value));
    EXPECT_EQ(sent.back(), cat({kHandleValueNotification, 3, 0}, value));
}

// The length byte is 2+2+2=6 for a 16-bit service and 2+2+16=20 for a 128-bit one. Service 1 ends
// at 4 because the next service starts at 5, and service 5 runs to the last handle, 11.
TEST_F(AttServer, ServicesAreDiscoveredByGroupAndListsKeepOneEntryFormat) {
    // 16-bit and 128-bit services never share a response.
    EXPECT_EQ(ask({kReadByGroupTypeRequest, 1, 0, 0xFF, 0xFF, 0x00, 0x28}),
              (Bytes{kReadByGroupTypeResponse, 6, 1, 0, 4, 0, 0x0F, 0x18}));
    EXPECT_EQ(ask({kReadByGroupTypeRequest, 5, 0, 0xFF, 0xFF, 0x00, 0x28}),
              cat({kReadByGroupTypeResponse, 20, 5, 0, 11, 0}, counting(16)));
    // Start 12 lies past every handle, so the error names 12. Type 0x2803 is not a grouping type,
    // so the next request draws Unsupported Group Type.
    EXPECT_EQ(ask({kReadByGroupTypeRequest, 12, 0, 0xFF, 0xFF, 0x00, 0x28}),
              error(kReadByGroupTypeRequest, 12, kAttributeNotFound));
    EXPECT_EQ(ask({kReadByGroupTypeRequest, 1, 0, 0xFF, 0xFF, 0x03, 0x28}),
              error(kReadByGroupTypeRequest, 1, kUnsupportedGroupType));
    EXPECT_EQ(ask({kFindByTypeValueRequest, 1, 0, 0xFF, 0xFF, 0x00, 0x28, 0x0F, 0x18}),
              (Bytes{kFindByTypeValueResponse, 1, 0, 4, 0}));

    // Characteristic declarations of one size, then the rest from where the list stopped.
    EXPECT_EQ(ask({kReadByTypeRequest, 1, 0, 0xFF, 0xFF, 0x03, 0x28}),
              (Bytes{kReadByTypeResponse, 7, 2, 0, 0x12, 3, 0, 0x19, 0x2A}));
    EXPECT_EQ(ask({kReadByTypeRequest, 3, 0, 0xFF, 0xFF, 0x03, 0x28}),
              cat(cat({kReadByTypeResponse, 21, 6, 0}, {0x0C, 7, 0}), counting(16)));
    EXPECT_EQ(ask({kReadByTypeRequest, 7, 0, 0xFF, 0xFF, 0x03, 0x28}),
              (Bytes{kReadByTypeResponse, 7, 8, 0, 0x02, 9, 0, 0x00, 0x2A, 10, 0, 0x02, 11, 0, 0x01,
                     0x2A}));

    // Format 1 carries 16-bit UUIDs for handles 3 to 6 and stops at 7, whose 128-bit UUID is then
    // returned alone under format 2.
    EXPECT_EQ(ask({kFindInformationRequest, 3, 0, 0xFF, 0xFF}),
              (Bytes{kFindInformationResponse, 1, 3, 0, 0x19, 0x2A, 4, 0, 0x02, 0x29, 5, 0, 0x00,
                     0x28, 6, 0, 0x03, 0x28}));
    EXPECT_EQ(ask({kFindInformationRequest, 7, 0, 7, 0}),
              cat({kFindInformationResponse, 2, 7, 0}, counting(16)));
}

TEST_F(AttServer, BadRequestsGetTheirErrorAndBadCommandsNothing) {
    struct Case {
        Bytes pdu;
        std::optional<Bytes> answer;
    };
    const Uuid custom = *Uuid::from_air(counting(16));
    // Unknown requests and short or overlong PDUs name handle 0. Handle 0, a missing handle, or a
    // start above the end draws Invalid Handle. A Read Multiple error names the handle that failed
    // (7). Offset 101 of a 100-byte value is invalid, and 20 bytes to handle 7 fit the default MTU
    // (3+20=23). Commands, including the unknown 0x7F, get no answer.
    const Case cases[] = {
        {{0x20, 1, 0}, error(0x20, 0, kRequestNotSupported)},
        {{kReadRequest, 1}, error(kReadRequest, 0, kInvalidPdu)},
        {{kReadRequest, 1, 0, 0}, error(kReadRequest, 0, kInvalidPdu)},
        {{kExchangeMtuRequest, 23, 0, 0}, error(kExchangeMtuRequest, 0, kInvalidPdu)},
        {{kReadByTypeRequest, 1, 0, 5, 0, 0x03}, error(kReadByTypeRequest, 0, kInvalidPdu)},
        {{kReadRequest, 0, 0}, error(kReadRequest, 0, kInvalidHandle)},
        {{kReadRequest, 99, 0}, error(kReadRequest, 99, kInvalidHandle)},
        {{kFindInformationRequest, 5, 0, 4, 0}, error(kFindInformationRequest, 5, kInvalidHandle)},
        {{kFindInformationRequest, 0, 0, 4, 0}, error(kFindInformationRequest, 0, kInvalidHandle)},
        {{kFindInformationRequest, 20, 0, 30, 0},
         error(kFindInformationRequest, 20, kAttributeNotFound)},
        {{kReadRequest, 7, 0}, error(kReadRequest, 7, kReadNotPermitted)},
        {cat({kReadByTypeRequest, 7, 0, 7, 0}, custom.air()),
         error(kReadByTypeRequest, 7, kReadNotPermitted)},
        {{kReadMultipleRequest, 9, 0, 7, 0}, error(kReadMultipleRequest, 7, kReadNotPermitted)},
        {{kReadMultipleRequest, 9, 0, 7}, error(kReadMultipleRequest, 0, kInvalidPdu)},
        {{kReadBlobRequest, 9, 0, 101, 0}, error(kReadBlobRequest, 9, kInvalidOffset)},
        {{kWriteRequest, 9, 0, 1}, error(kWriteRequest, 9, kWriteNotPermitted)},
        {{kWriteRequest, 2, 0, 1}, error(kWriteRequest, 2, kWriteNotPermitted)},
        {cat({kWriteRequest, 7, 0}, counting(20)), Bytes{kWriteResponse}},
        {{kPrepareWriteRequest, 9, 0, 0, 0, 1}, error(kPrepareWriteRequest, 9, kWriteNotPermitted)},
        {{kExecuteWriteRequest, 2}, error(kExecuteWriteRequest, 0, kInvalidPdu)},
        {{kWriteCommand, 9, 0, 1}, std::nullopt},
        {{kWriteCommand, 99, 0, 1}, std::nullopt},
        {{0x7F, 1, 2}, std::nullopt},
        {{kHandleValueConfirmation}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.pdu), c.answer) << ::testing::PrintToString(c.pdu);
    }
    // None of the cases reached the host, though handles 3 and 4 accept host writes.
    EXPECT_TRUE(host.writes.empty());
    // A value longer than the attribute takes, even within the MTU.
    exchange(100);
    EXPECT_EQ(ask(cat({kWriteRequest, 7, 0}, counting(41))),
              error(kWriteRequest, 7, kInvalidAttributeValueLength));
}

TEST_F(AttServer, LongValuesReadInBlobsAndAnOffsetAtTheEndReadsNothing) {
    // A read returns MTU−1 = 22 bytes. The blob from 22 returns bytes 22..43, and an offset equal
    // to the length returns an empty response rather than an error.
    EXPECT_EQ(ask({kReadRequest, 9, 0}), cat({kReadResponse}, Bytes(counting(22))));
    Bytes blob = counting(100);
    EXPECT_EQ(ask({kReadBlobRequest, 9, 0, 22, 0}),
              cat({kReadBlobResponse}, Bytes(blob.begin() + 22, blob.begin() + 44)));
    EXPECT_EQ(ask({kReadBlobRequest, 9, 0, 100, 0}), Bytes{kReadBlobResponse});
    EXPECT_EQ(ask({kReadRequest, 11, 0}), Bytes{kReadResponse});
    EXPECT_EQ(ask({kReadBlobRequest, 11, 0, 0, 0}), Bytes{kReadBlobResponse});
}

TEST_F(AttServer, HostValuesAreAnsweredWhenTheHostCompletesAndHoldTheBearerUntilThen) {
    // No answer yet; the host is asked for handle 3 from offset 5.
    EXPECT_EQ(ask({kReadBlobRequest, 3, 0, 5, 0}), std::nullopt);
    ASSERT_EQ(host.reads.size(), 1u);
    EXPECT_EQ(host.reads[0], (std::pair<uint16_t, uint16_t>{3, 5}));
    EXPECT_EQ(ask({kReadRequest, 9, 0}), std::nullopt) << "a second request is dropped";
    server.complete_read(Bytes{0x42});
    EXPECT_EQ(sent.back(), (Bytes{kReadBlobResponse, 0x42}));
    // Both the request dropped while one was open and this completion with nothing open add to
    // dropped, giving 2.
    server.complete_read(Bytes{0x43});
    EXPECT_EQ(server.counters().dropped, 2u) << "an answer nobody waits for";

    // Read Multiple mixes local and host values, cut to the MTU.
    EXPECT_EQ(ask({kReadMultipleRequest, 9, 0, 3, 0}), std::nullopt);
    server.complete_read(Bytes{0x42});
    EXPECT_EQ(sent.back(), cat({kReadMultipleResponse}, counting(22)));
    // Handle 11 is empty, so the response carries only the host's byte.
    EXPECT_EQ(ask({kReadMultipleRequest, 3, 0, 11, 0}), std::nullopt);
    server.complete_read(Bytes{0x42});
    EXPECT_EQ(sent.back(), (Bytes{kReadMultipleResponse, 0x42}));

    // Read By Type of a host value carries that one value.
    EXPECT_EQ(ask({kReadByTypeRequest, 1, 0, 0xFF, 0xFF, 0x19, 0x2A}), std::nullopt);
    server.complete_read(Bytes{0x55});
    EXPECT_EQ(sent.back(), (Bytes{kReadByTypeResponse, 3, 3, 0, 0x55}));

    // A host that refuses: the error names the request and the handle.
    ask({kReadRequest, 3, 0});
    server.complete_read({}, kReadNotPermitted);
    EXPECT_EQ(sent.back(), error(kReadRequest, 3, kReadNotPermitted));

    // Writes: the request waits for the host, the command does not.
    EXPECT_EQ(ask({kWriteRequest, 4, 0, 0x01, 0x00}), std::nullopt);
    server.complete_write();
    EXPECT_EQ(sent.back(), Bytes{kWriteResponse});
    // kHostValue lacks write_command, so the command is refused without reaching the host, and
    // host.writes keeps only the CCCD write.
    EXPECT_EQ(ask({kWriteCommand, 3, 0, 0x07}), std::nullopt) << "no write command on 3";
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].handle, 4);
    EXPECT_EQ(host.writes[0].value, (Bytes{0x01, 0x00}));
    EXPECT_TRUE(host.writes[0].response);
}

TEST_F(AttServer, QueuedWritesJoinOnExecuteOrVanishOnCancel) {
    const Bytes value = counting(30);
    // 18 value bytes plus the 5-byte header fill the 23-byte MTU. The response echoes the handle,
    // offset and value, and the two parts join into the 30-byte value on execute.
    EXPECT_EQ(
        ask(cat({kPrepareWriteRequest, 7, 0, 0, 0}, Bytes(value.begin(), value.begin() + 18))),
        cat({kPrepareWriteResponse, 7, 0, 0, 0}, Bytes(value.begin(), value.begin() + 18)));
    ask(cat({kPrepareWriteRequest, 7, 0, 18, 0}, Bytes(value.begin() + 18, value.end())));
    EXPECT_EQ(ask({kExecuteWriteRequest, kExecuteWrite}), Bytes{kExecuteWriteResponse});
    EXPECT_EQ(table.entry(7)->value, value);

    // Cancel discards the queued 0xEE, so handle 7 keeps the 30-byte value.
    ask({kPrepareWriteRequest, 7, 0, 0, 0, 0xEE});
    EXPECT_EQ(ask({kExecuteWriteRequest, kExecuteCancel}), Bytes{kExecuteWriteResponse});
    EXPECT_EQ(table.entry(7)->value, value);

    // A gap in the parts, a value longer than the attribute, and a full queue.
    ask({kPrepareWriteRequest, 7, 0, 5, 0, 0xEE});
    EXPECT_EQ(ask({kExecuteWriteRequest, kExecuteWrite}),
              error(kExecuteWriteRequest, 7, kInvalidOffset));
    // Three 18-byte parts at 0, 18 and 36 make 54 bytes, over the 40-byte cap, and the stored
    // value is left untouched.
    for (uint8_t part = 0; part < 3; ++part) {
        ask(cat({kPrepareWriteRequest, 7, 0, static_cast<uint8_t>(part * 18), 0}, counting(18)));
    }
    EXPECT_EQ(ask({kExecuteWriteRequest, kExecuteWrite}),
              error(kExecuteWriteRequest, 7, kInvalidAttributeValueLength));
    EXPECT_EQ(table.entry(7)->value, value);
    for (size_t i = 0; i < kPrepareQueueLimit; ++i) {
        ask({kPrepareWriteRequest, 7, 0, 0, 0, 1});
    }
    EXPECT_EQ(ask({kPrepareWriteRequest, 7, 0, 0, 0, 1}),
              error(kPrepareWriteRequest, 7, kPrepareQueueFull));

    // A host value written by execute is answered once the host completes.
    ask({kExecuteWriteRequest, kExecuteCancel});
    ask({kPrepareWriteRequest, 3, 0, 0, 0, 0xAB});
    // Execute hands the queued part to the host and holds the Execute Write Response until
    // complete_write.
    EXPECT_EQ(ask({kExecuteWriteRequest, kExecuteWrite}), std::nullopt);
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].value, Bytes{0xAB});
    server.complete_write();
    EXPECT_EQ(sent.back(), Bytes{kExecuteWriteResponse});
}

TEST_F(AttServer, OneIndicationAtATimeAndAnUnconfirmedOneClosesTheBearer) {
    // While the first indication awaits its confirmation, a second is refused.
    ASSERT_TRUE(server.indicate(3, Bytes{1}));
    EXPECT_EQ(sent.back(), (Bytes{kHandleValueIndication, 3, 0, 1}));
    EXPECT_FALSE(server.indicate(3, Bytes{2}));
    // After 29 s the timer has not fired. The confirmation draws no PDU and is passed to the host
    // once; the second confirmation matches nothing and does not reach the host.
    clock.advance(29'000'000'000);
    EXPECT_EQ(ask({kHandleValueConfirmation}), std::nullopt);
    EXPECT_EQ(host.confirmations, 1);
    ask({kHandleValueConfirmation});
    EXPECT_EQ(host.confirmations, 1) << "a confirmation of nothing";

    // This indication starts at 29 s, and advancing 30 s fires its timeout. The server then
    // reports closed, refuses notify and indicate, and leaves requests unanswered.
    ASSERT_TRUE(server.indicate(3, Bytes{3}));
    clock.advance(30'000'000'000);
    EXPECT_EQ(host.timeouts, 1);
    EXPECT_TRUE(server.closed());
    EXPECT_FALSE(server.notify(3, Bytes{4}));
    EXPECT_FALSE(server.indicate(3, Bytes{4}));
    EXPECT_EQ(ask({kReadRequest, 9, 0}), std::nullopt);
}

}  // namespace
}  // namespace nwp::ble::att
