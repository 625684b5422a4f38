// The GATT services against the main processor's frames, with the link and the worker stood in
// for: what leaves on the Ble channel and what reaches the radio side.
#include "ble_service_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_test_support.h"
#include "ble_worker.h"
#include "intercom/intercom.h"
#include "teko/core/message_queue.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"
#include "teko/testing/harness.h"

namespace {

using ble_test::Entry;
using ble_test::frame;
using ble_test::pack;
using ble_test::unpack;

// Frame types as the raw bytes the header and entries carry, for comparison with decoded fields.
constexpr uint8_t kRequest = BleIntercomFrameTypeRequest;
constexpr uint8_t kResponse = BleIntercomFrameTypeResponse;

struct Fakes {
    // Each intercom_tx call appends only the bytes it took, so a short send is recorded short.
    std::vector<std::vector<uint8_t>> sent;  // frames on the Ble channel
    bool register_ok = true;
    // Lowering this below a frame's size makes ble_service_send_data see a short send.
    size_t tx_limit = SIZE_MAX;  // bytes intercom_tx accepts
    // Each value ble_worker_send was asked to deliver. The subscription it was sent as sits at the
    // same position in to_peer_subscription.
    std::vector<std::vector<uint8_t>> to_peer;
    std::vector<uint8_t> to_peer_subscription;  // what each value was sent as
    // The return value of ble_worker_send; false makes the service mark the frame as undelivered.
    bool peer_takes = true;
    // Handles passed to ble_worker_receive_confirm, in call order.
    std::vector<uint16_t> confirmed;
    // Names passed to ble_worker_set_name, in call order.
    std::vector<std::string> names;
};

Fakes g_fakes;

}  // namespace

// ---- the link and the worker, stood in for ----

size_t intercom_tx(IntercomChannel* /*channel*/, const void* data, size_t size,
                   uint32_t /*timeout_ms*/) {
    // Takes min(size, tx_limit). With tx_limit 10, a larger frame returns 10, which
    // ble_service_send_data treats as a failure.
    const size_t taken = size < g_fakes.tx_limit ? size : g_fakes.tx_limit;
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_fakes.sent.emplace_back(bytes, bytes + taken);
    return taken;
}

// Lays the service out as the registry does: start handle, then declaration, value and CCCD.
bool ble_worker_register_service(BleServiceObject* service) {
    if (!g_fakes.register_ok) {
        return false;
    }
    // Start handles are 20 apart by service index and never 0, which execute_init reads as
    // registered. For index 1 the start is 30 and the first value handle 32. A CCCD, when the
    // property mask matches, takes 33.
    uint16_t handle = static_cast<uint16_t>(10 + 20 * service->config->index);
    service->handle = handle;
    for (size_t i = 0; i < ble_service_char_count(service); ++i) {
        BleCharacteristicObject* characteristic = service->chars[i];
        handle = static_cast<uint16_t>(handle + 2);
        ble_characteristic_set_handle(characteristic, handle);
        if ((characteristic->config->properties & 0x30) != 0) {
            handle++;
            ble_characteristic_set_cccd_handle(characteristic, handle);
        }
    }
    return true;
}

// Records the value and the subscription, then answers with peer_takes; the handle is ignored.
bool ble_worker_send(uint16_t /*handle*/, size_t size, const uint8_t* data, uint8_t cccd) {
    g_fakes.to_peer.emplace_back(data, data + size);
    g_fakes.to_peer_subscription.push_back(cccd);
    return g_fakes.peer_takes;
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t /*cccd_value*/) {
    g_fakes.confirmed.push_back(handle);
}

void ble_worker_set_name(const char* name) {
    g_fakes.names.emplace_back(name);
}

namespace {

// One service of the built-in table with its queue, driven like the BLE service thread does.
class Rig {
  public:
    explicit Rig(BleServiceIndex index) {
        queue_ = teko_message_queue_alloc(6, sizeof(BleServiceObjectMessage*));
        service = ble_service_alloc(&service_config[index], queue_, nullptr);
    }

    // The main processor's frame, through the receive path and the service thread.
    bool deliver(uint8_t frame_type, uint8_t command, const std::vector<uint8_t>& data,
                 uint8_t result = 1) {
        // Builds a frame for this service's index. result is 1 unless a test passes 0 to exercise
        // the failure report.
        auto bytes = frame(BleIntercomFrameSourceService, frame_type, command,
                           service->config->index, data, result);
        // The frame goes through the mailbox copy and then the queue is drained. The return value
        // is the last processed message's result, which may be a Run queued behind this frame.
        ble_service_process_mailbox(service, bytes.data(), bytes.size());
        return run_queued();
    }

    // Runs what the queue holds; the last message's result.
    bool run_queued() {
        bool result = false;
        BleServiceObjectMessage* message = nullptr;
        // A zero timeout stops as soon as the queue is empty; with nothing queued the result is
        // false.
        while (teko_message_queue_get(queue_, &message, 0) == TekoStatusOk) {
            result = ble_service_process(message).result;
        }
        return result;
    }

    bool init(const std::vector<Entry>& entries) {
        // An empty list still packs a zero entry count, so the data is not empty.
        return deliver(kRequest, BleServiceCommandInit, pack(entries));
    }

    BleCharacteristicObject* at(size_t index) { return service->chars[index]; }

    BleServiceObject* service;

  private:
    TekoMessageQueue* queue_;
};

// Views the first bytes of a sent frame as its header; the frame must be at least that long.
const BleIntercomFrameHeader& header_of(const std::vector<uint8_t>& bytes) {
    return *reinterpret_cast<const BleIntercomFrameHeader*>(bytes.data());
}

// Decodes the entries after the header, starting with the entry count.
std::vector<Entry> entries_of(const std::vector<uint8_t>& bytes) {
    return unpack(bytes.data() + sizeof(BleIntercomFrameHeader),
                  bytes.size() - sizeof(BleIntercomFrameHeader));
}

// Each run starts with fresh fakes. The body runs in the harness thread and must stop by its
// normal condition; otherwise the halt message and log are printed. The log is returned for text
// searches.
std::string run(const std::function<void()>& body) {
    g_fakes = Fakes{};
    auto outcome = teko::testing::run_in_thread(body);
    EXPECT_EQ(outcome.reason, sim::StopReason::kCondition) << outcome.halt_message << outcome.log;
    return outcome.log;
}

std::vector<uint8_t> bytes_of(size_t size, uint8_t fill) {
    return std::vector<uint8_t>(size, fill);
}

TEST(BleService, InitAnswersEveryCharacteristicAndRegisters) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        // "Uart Cnt" is left out: it is answered all the same.
        EXPECT_TRUE(rig.init({{BleUartCharacteristicIndexRx, kRequest, 0, bytes_of(20, 1)},
                              {BleUartCharacteristicIndexTx, kRequest, 0, bytes_of(10, 2)}}));
        EXPECT_TRUE(ble_service_is_ready(rig.service));
        EXPECT_NE(rig.service->handle, 0);
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        const auto& answer = g_fakes.sent[0];
        const auto& header = header_of(answer);
        EXPECT_EQ(header.command, BleServiceCommandInit);
        EXPECT_EQ(header.frame_type, kResponse);
        EXPECT_EQ(header.source, BleIntercomFrameSourceService);
        EXPECT_EQ(header.service_index, BleServiceIndexNordicUart);
        // num is the service's count of earlier successful sends, 0 for its first answer.
        EXPECT_EQ(header.num, 0u);
        // Counted with every entry's value size although Response entries carry none.
        EXPECT_EQ(header.data_size, 4u + 3 * 9 + 20 + 10 + 4);
        EXPECT_EQ(answer.size(), sizeof(BleIntercomFrameHeader) + header.data_size);
        auto entries = entries_of(answer);
        ASSERT_EQ(entries.size(), 3u);
        for (uint16_t i = 0; i < 3; ++i) {
            EXPECT_EQ(entries[i].index, i);
            EXPECT_EQ(entries[i].frame_type, kResponse);
            EXPECT_EQ(entries[i].seq_num, 0u);
            EXPECT_TRUE(entries[i].data.empty());
            EXPECT_EQ(rig.at(i)->state, BleCharacteristicStateIdle);
            // After the Init exchange each characteristic's number is 1, and the service's send
            // count is 1 after its one answer.
            EXPECT_EQ(rig.at(i)->sequence_num, 1u);
        }
        EXPECT_EQ(rig.service->sequence_num, 1u);
        // The Init value sets Tx's size to the 10 bytes sent.
        EXPECT_EQ(rig.at(BleUartCharacteristicIndexTx)->data_size, 10);
    });
}

TEST(BleService, InitFailuresLeaveTheServiceUnready) {
    run([] {
        Rig empty(BleServiceIndexBattery);
        // No bytes at all: refused before parsing.
        EXPECT_FALSE(empty.deliver(kRequest, BleServiceCommandInit, {}));
        EXPECT_STREQ(ble_service_get_error(empty.service), "Empty init data");

        Rig bad(BleServiceIndexBattery);
        // Entry index 5 is beyond kBleServiceMaxCharacteristics, so the pack check rejects it.
        EXPECT_FALSE(bad.init({{5, kRequest, 0, {1}}}));
        EXPECT_STREQ(ble_service_get_error(bad.service), "Failed to parse service data");

        g_fakes.register_ok = false;
        Rig unregistered(BleServiceIndexBattery);
        EXPECT_FALSE(unregistered.init({{0, kRequest, 0, {50}}}));
        EXPECT_STREQ(ble_service_get_error(unregistered.service), "Failed to register service");
        EXPECT_FALSE(ble_service_is_ready(unregistered.service));
        // A failed registration sends no answer.
        EXPECT_TRUE(g_fakes.sent.empty());
        // Nothing stays open: the main processor can try again.
        g_fakes.register_ok = true;
        // The retry registers because the start handle is still 0 after the failure.
        EXPECT_TRUE(unregistered.init({{0, kRequest, 1, {60}}}));
        EXPECT_TRUE(ble_service_is_ready(unregistered.service));
    });
}

TEST(BleService, RepeatedInitAnswersWhatItCarriesAndLeavesOpenExchangesAlone) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        // An Init with no entries still registers and answers.
        ASSERT_TRUE(rig.init({}));
        BleCharacteristicObject* rx = rig.at(BleUartCharacteristicIndexRx);
        const uint8_t value[] = {'p'};
        // The peer's write queues a Run. Running it sends the value as a Request and leaves Rx
        // waiting for the main processor.
        ble_service_write_by_handle(rig.service, BleUartCharacteristicIndexRx, rx->handle, value,
                                    sizeof(value));
        rig.run_queued();
        ASSERT_EQ(rx->state, BleCharacteristicStateWaitResponse);
        g_fakes.sent.clear();
        // Uart Rx waits for its acknowledgement and Uart Cnt was settled by the first Init.
        EXPECT_TRUE(rig.init({{BleUartCharacteristicIndexTx, kRequest, 1, bytes_of(3, 7)}}));
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        auto entries = entries_of(g_fakes.sent[0]);
        ASSERT_EQ(entries.size(), 1u);
        // Only Tx, the characteristic this Init carried, appears in the answer.
        EXPECT_EQ(entries[0].index, BleUartCharacteristicIndexTx);
        EXPECT_EQ(entries[0].frame_type, kResponse);
        EXPECT_EQ(rx->state, BleCharacteristicStateWaitResponse);
        EXPECT_EQ(rig.at(BleUartCharacteristicIndexSession)->state, BleCharacteristicStateIdle);
        // The main processor's acknowledgement of Rx closes that exchange, and the worker is asked
        // to confirm Rx's handle.
        EXPECT_TRUE(rig.deliver(kResponse, BleServiceCommandUpdate,
                                pack({{BleUartCharacteristicIndexRx, kResponse, 1, {}}})));
        EXPECT_EQ(g_fakes.confirmed, (std::vector<uint16_t>{rx->handle}));
    });
}

TEST(BleService, UpdateReachesThePeerAndIsAcknowledged) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        g_fakes.sent.clear();
        // A Request for Tx is passed to the peer through the update hook and answered by a
        // Response listing Tx.
        EXPECT_TRUE(rig.deliver(kRequest, BleServiceCommandUpdate,
                                pack({{BleUartCharacteristicIndexTx, kRequest, 1, {'h', 'i'}}})));
        ASSERT_EQ(g_fakes.to_peer.size(), 1u);
        EXPECT_EQ(g_fakes.to_peer[0], (std::vector<uint8_t>{'h', 'i'}));
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        EXPECT_EQ(header_of(g_fakes.sent[0]).command, BleServiceCommandUpdate);
        EXPECT_EQ(header_of(g_fakes.sent[0]).frame_type, kResponse);
        auto entries = entries_of(g_fakes.sent[0]);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].index, BleUartCharacteristicIndexTx);
        // The entry carries the number the main processor sent, and Tx's own number moves to 2.
        EXPECT_EQ(entries[0].seq_num, 1u);
        EXPECT_EQ(rig.at(BleUartCharacteristicIndexTx)->sequence_num, 2u);
        // Tx's semaphore is free again once the exchange completes.
        EXPECT_EQ(teko_semaphore_get_count(rig.at(BleUartCharacteristicIndexTx)->lock), 1u);
    });
}

// The peer gets a value only in a way it subscribed to and the characteristic offers: Uart Tx
// indicates only, HM10 Tx notifies only.
TEST(BleService, UpdateGoesOutOnlyAsThePeerSubscribed) {
    struct Case {
        BleServiceIndex service;
        uint16_t characteristic;
        uint8_t cccd;
        uint8_t sent_as;
    };
    // Each case gives the subscription written to the CCCD and the one the value must go out with.
    // Nordic Tx drops 0x01 and reduces 0x03 to 0x02; HM10 Tx drops 0x02.
    const Case cases[] = {
        {BleServiceIndexNordicUart, BleUartCharacteristicIndexTx, 0x00, 0x00},
        {BleServiceIndexNordicUart, BleUartCharacteristicIndexTx, 0x01, 0x00},
        {BleServiceIndexNordicUart, BleUartCharacteristicIndexTx, 0x02, 0x02},
        {BleServiceIndexNordicUart, BleUartCharacteristicIndexTx, 0x03, 0x02},
        {BleServiceIndexHm10Uart, BleUartCharacteristicIndexTx, 0x01, 0x01},
        {BleServiceIndexHm10Uart, BleUartCharacteristicIndexTx, 0x02, 0x00},
    };
    for (const Case& c : cases) {
        run([&] {
            Rig rig(c.service);
            ASSERT_TRUE(rig.init({}));
            // The subscription is set directly, without a peer write, before the value arrives.
            ble_characteristic_set_cccd_value(rig.at(c.characteristic), c.cccd);
            ASSERT_TRUE(rig.deliver(kRequest, BleServiceCommandUpdate,
                                    pack({{c.characteristic, kRequest, 1, {'v'}}})));
            ASSERT_EQ(g_fakes.to_peer_subscription.size(), 1u);
            EXPECT_EQ(g_fakes.to_peer_subscription[0], c.sent_as)
                << "service " << c.service << " cccd " << int(c.cccd);
        });
    }
}

// A value that should have reached the peer and did not is not acknowledged as a success; the
// exchange still completes, so both counts stay in step.
TEST(BleService, UpdateThatMissesThePeerIsAnsweredWithFailure) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        const auto update = pack({{BleUartCharacteristicIndexTx, kRequest, 1, {'a'}}});
        // The peer refuses, so forward_update marks the frame as undelivered.
        g_fakes.peer_takes = false;
        g_fakes.sent.clear();
        EXPECT_TRUE(rig.deliver(kRequest, BleServiceCommandUpdate, update));
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        // result 0 reports the miss; the entry is still answered and Tx's number still moves to 2.
        EXPECT_EQ(header_of(g_fakes.sent[0]).result, 0);
        ASSERT_EQ(entries_of(g_fakes.sent[0]).size(), 1u);
        EXPECT_EQ(rig.at(BleUartCharacteristicIndexTx)->sequence_num, 2u);

        g_fakes.peer_takes = true;
        g_fakes.sent.clear();
        // ble_service_process cleared the mark for this frame, so a delivered value answers with
        // result 1.
        EXPECT_TRUE(rig.deliver(kRequest, BleServiceCommandUpdate,
                                pack({{BleUartCharacteristicIndexTx, kRequest, 2, {'b'}}})));
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        EXPECT_EQ(header_of(g_fakes.sent[0]).result, 1);
    });
}

TEST(BleService, UpdateRefusals) {
    std::string log = run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        g_fakes.sent.clear();
        // 238 bytes do not fit "Uart Tx".
        EXPECT_FALSE(
            rig.deliver(kRequest, BleServiceCommandUpdate,
                        pack({{BleUartCharacteristicIndexTx, kRequest, 1, bytes_of(238, 7)}})));
        // The refused value leaves Tx Idle with its semaphore free.
        EXPECT_EQ(rig.at(BleUartCharacteristicIndexTx)->state, BleCharacteristicStateIdle);
        EXPECT_EQ(teko_semaphore_get_count(rig.at(BleUartCharacteristicIndexTx)->lock), 1u);
        // An entry beyond the service's characteristics, and one whose value runs past the frame.
        EXPECT_FALSE(rig.deliver(kRequest, BleServiceCommandUpdate, pack({{3, kRequest, 1, {1}}})));
        auto truncated = pack({{BleUartCharacteristicIndexTx, kRequest, 1, {1, 2, 3}}});
        // Dropping the last two bytes leaves an entry that declares 3 value bytes with only 1
        // present.
        truncated.resize(truncated.size() - 2);
        EXPECT_FALSE(rig.deliver(kRequest, BleServiceCommandUpdate, truncated));
        // An acknowledgement nobody waits for.
        EXPECT_FALSE(rig.deliver(kResponse, BleServiceCommandUpdate,
                                 pack({{BleUartCharacteristicIndexTx, kResponse, 1, {}}})));
        // A command outside the protocol, and a frame that reports failure.
        EXPECT_FALSE(rig.deliver(kRequest, 9, pack({})));
        // result 0 in the header: the frame is not executed, only recorded as the error string
        // checked next.
        EXPECT_FALSE(rig.deliver(kRequest, BleServiceCommandUpdate, pack({}), 0));
        EXPECT_STREQ(ble_service_get_error(rig.service), "Error, frame_type: 1, cmd: 4");
        // None of the refusals sent a frame or a value to the peer.
        EXPECT_TRUE(g_fakes.sent.empty());
        EXPECT_TRUE(g_fakes.to_peer.empty());
    });
    // Each refusal leaves its own log line: the size check, the two decode failures and the
    // service's update failure.
    EXPECT_NE(log.find("Uart Tx - Unable to set data, wrong size!"), std::string::npos);
    EXPECT_NE(log.find("Uart Tx - remote set data failed!"), std::string::npos);
    EXPECT_NE(log.find("Nordic UART - update decode error"), std::string::npos);
    EXPECT_NE(log.find("Uart Tx - DECODE_ERROR!"), std::string::npos);
}

TEST(BleService, PeerWriteWaitsForTheMainProcessor) {
    std::string log = run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        g_fakes.sent.clear();
        BleCharacteristicObject* rx = rig.at(BleUartCharacteristicIndexRx);
        const std::vector<uint8_t> value = {'p', 'e', 'e', 'r'};
        // Stored locally and marked ModifiedLocal; the Run it queued has not run yet.
        EXPECT_EQ(ble_service_write_by_handle(rig.service, BleUartCharacteristicIndexRx, rx->handle,
                                              value.data(), value.size()),
                  BleServiceWriteResultValue);
        EXPECT_EQ(rx->state, BleCharacteristicStateModifiedLocal);
        rig.run_queued();  // the Run the write queued
        ASSERT_EQ(g_fakes.sent.size(), 1u);
        EXPECT_EQ(header_of(g_fakes.sent[0]).command, BleServiceCommandUpdate);
        EXPECT_EQ(header_of(g_fakes.sent[0]).frame_type, kRequest);
        auto entries = entries_of(g_fakes.sent[0]);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].frame_type, kRequest);
        // The peer's value goes out as a Request entry carrying Rx's number, 1.
        EXPECT_EQ(entries[0].seq_num, 1u);
        EXPECT_EQ(entries[0].data, value);
        EXPECT_EQ(rx->state, BleCharacteristicStateWaitResponse);
        // The peer's write is not confirmed until the main processor answers.
        EXPECT_TRUE(g_fakes.confirmed.empty());

        // While the exchange is open the main processor may not change the value.
        EXPECT_FALSE(rig.deliver(kRequest, BleServiceCommandUpdate,
                                 pack({{BleUartCharacteristicIndexRx, kRequest, 1, {1}}})));
        // The Response closes the exchange: Rx returns to Idle, its number moves to 2, the worker
        // confirms its handle and the semaphore is released.
        EXPECT_TRUE(rig.deliver(kResponse, BleServiceCommandUpdate,
                                pack({{BleUartCharacteristicIndexRx, kResponse, 1, {}}})));
        EXPECT_EQ(rx->state, BleCharacteristicStateIdle);
        EXPECT_EQ(rx->sequence_num, 2u);
        EXPECT_EQ(g_fakes.confirmed, (std::vector<uint16_t>{rx->handle}));
        EXPECT_EQ(teko_semaphore_get_count(rx->lock), 1u);
    });
    // The Request refused during the open exchange is logged as a decode error.
    EXPECT_NE(log.find("Uart Rx - DECODE_ERROR!"), std::string::npos);
}

TEST(BleService, PeerWritesThatAreRefusedOrOnlySubscribe) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        g_fakes.sent.clear();
        BleCharacteristicObject* tx = rig.at(BleUartCharacteristicIndexTx);
        const uint8_t one = 1;
        // A CCCD write changes only the subscription and leaves the value state Idle.
        EXPECT_EQ(ble_service_write_by_handle(rig.service, BleUartCharacteristicIndexTx,
                                              tx->cccd_handle, &one, 1),
                  BleServiceWriteResultCccd);
        EXPECT_EQ(tx->cccd_value, 1);
        EXPECT_EQ(tx->state, BleCharacteristicStateIdle);
        EXPECT_TRUE(ble_service_write_char_data_or_cccd_by_handle(
            rig.service, BleUartCharacteristicIndexTx, tx->cccd_handle, &one, 1));

        struct Case {
            const char* name;
            uint16_t index;
            uint16_t handle;
            const uint8_t* data;
            size_t size;
        };
        // Each case is refused before the lock. "start handle" fails because a write must target a
        // handle above the service's start handle.
        const Case cases[] = {
            {"index beyond", 3, tx->handle, &one, 1},
            {"no data", BleUartCharacteristicIndexTx, tx->handle, nullptr, 1},
            {"empty", BleUartCharacteristicIndexTx, tx->handle, &one, 0},
            {"start handle", BleUartCharacteristicIndexTx, rig.service->handle, &one, 1},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(ble_service_write_by_handle(rig.service, c.index, c.handle, c.data, c.size),
                      BleServiceWriteResultRefused)
                << c.name;
        }
        // Neither the refused writes nor the CCCD writes queued a Run.
        rig.run_queued();
        EXPECT_TRUE(g_fakes.sent.empty());  // the main processor is told nothing
    });
}

TEST(BleService, DeviceNameTakesItsFirstSizeForGood) {
    run([] {
        Rig rig(BleServiceIndexGenericAccess);
        // The first Device Name value passes the name to the worker without its terminator and
        // fixes the maximum size at its 5 bytes.
        ASSERT_TRUE(rig.init(
            {{BleGenericAccessCharacterDeviceName, kRequest, 0, {'D', 'e', 's', 'k', 0}}}));
        ASSERT_EQ(g_fakes.names.size(), 1u);
        EXPECT_EQ(g_fakes.names[0], "Desk");
        BleCharacteristicObject* name = rig.at(BleGenericAccessCharacterDeviceName);
        EXPECT_EQ(name->max_data_size, 5);
        // A 7-byte name exceeds that maximum and is refused.
        EXPECT_FALSE(rig.deliver(kRequest, BleServiceCommandUpdate,
                                 pack({{BleGenericAccessCharacterDeviceName,
                                        kRequest,
                                        1,
                                        {'L', 'o', 'n', 'g', 'e', 'r', 0}}})));
        // A value without its terminator is still read within its bytes.
        EXPECT_TRUE(rig.deliver(
            kRequest, BleServiceCommandUpdate,
            pack({{BleGenericAccessCharacterDeviceName, kRequest, 1, {'A', 'B', 'C', 'D', 'E'}}})));
        ASSERT_EQ(g_fakes.names.size(), 2u);
        EXPECT_EQ(g_fakes.names[1], "ABCDE");
    });
}

TEST(BleService, SequenceMismatchIsOnlyLogged) {
    std::string log = run([] {
        Rig rig(BleServiceIndexBattery);
        ASSERT_TRUE(rig.init({}));
        // The entry carries 7 where 1 is expected; the value is still applied and only a log line
        // marks the mismatch.
        EXPECT_TRUE(
            rig.deliver(kRequest, BleServiceCommandUpdate,
                        pack({{BleSrvBatteryCharacterIndexBatteryLevel, kRequest, 7, {42}}})));
        EXPECT_EQ(rig.at(BleSrvBatteryCharacterIndexBatteryLevel)->data[0], 42);
    });
    EXPECT_NE(log.find("Battery Level - sequence mismatch 7 != 1"), std::string::npos);
}

TEST(BleService, ShortSendAndDeinit) {
    run([] {
        Rig rig(BleServiceIndexNordicUart);
        ASSERT_TRUE(rig.init({}));
        BleCharacteristicObject* rx = rig.at(BleUartCharacteristicIndexRx);
        const uint8_t value = 9;
        ble_service_write_by_handle(rig.service, BleUartCharacteristicIndexRx, rx->handle, &value,
                                    1);
        // The Run's frame is longer than 10 bytes, so the send comes up short.
        g_fakes.tx_limit = 10;
        rig.run_queued();
        EXPECT_STREQ(ble_service_get_error(rig.service), "Unable to send data via intercom");
        EXPECT_FALSE(ble_service_is_ready(rig.service));
        EXPECT_EQ(rig.service->sequence_num, 1u);  // only complete sends count
        // Rx's semaphore stays taken after the short send.
        EXPECT_EQ(teko_semaphore_get_count(rx->lock), 0u);
        // Deinit releases the semaphore and resets Rx's number to 0, while Rx stays in
        // WaitResponse.
        ble_service_deinit(rig.service);
        EXPECT_EQ(teko_semaphore_get_count(rx->lock), 1u);
        EXPECT_EQ(rx->sequence_num, 0u);
        EXPECT_EQ(rx->state, BleCharacteristicStateWaitResponse);
    });
}

}  // namespace
