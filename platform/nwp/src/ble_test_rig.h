// A small rig for the BLE controller's tests: a simulation with the controller, a kernel task that
// plays the firmware (runs jobs that call the SDK, keeps every event the SDK's callbacks deliver,
// and optionally answers the peer the way a simple firmware would), and helpers for the usual
// attribute table and advertising.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ble_central.h"
#include "ble_controller.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"
#include "nwp/ble.h"

namespace nwp::testing {

// The rig's own interrupt line. It is pended to wake the host task when jobs are queued; its
// handler only gives the jobs semaphore.
inline constexpr uint32_t kRigIrq = 126;

// One callback as the firmware received it.
struct RigEvent {
    std::string kind;
    uint16_t status = 0;
    std::vector<uint8_t> record;

    // Reinterprets the kept bytes as Record. A size mismatch is reported with the event's kind,
    // and the copy is clamped to the smaller size, so a short record leaves the rest of out
    // zeroed.
    template <typename Record>
    Record as() const {
        Record out{};
        EXPECT_EQ(record.size(), sizeof(Record)) << kind;
        std::memcpy(&out, record.data(), std::min(record.size(), sizeof(Record)));
        return out;
    }
};

// Handles of the rig's table: a battery-like service and a UART-like one.
struct RigTable {
    uint16_t level_value = 0;  // read | notify, value held by the firmware
    uint16_t level_cccd = 0;
    uint16_t rx_value = 0;  // write
    uint16_t tx_value = 0;  // read | indicate
    uint16_t tx_cccd = 0;
    uint16_t name_value = 0;  // read, answered by the NWP itself
};

class BleRig {
  public:
    // The controller is built with at least one central. Boot creates the jobs semaphore, the host
    // task at priority 10 and the rig interrupt, then starts the scheduler. The constructor runs
    // the simulation for up to one simulated second until host_task has set started_. current_ is
    // set first because the static callbacks and irq reach the rig through it, so only one rig may
    // exist at a time.
    explicit BleRig(WorldBle world = WorldBle{})
        : controller(simulation, with_central(std::move(world))) {
        current_ = this;
        simulation.boot([this] {
            jobs_semaphore_ = kernel_semaphore_create_binary_static(&jobs_block_);
            kernel_task_create_static(&task_block_, &BleRig::host_task, "Host", 1024, this, 10,
                                      stack_);
            cpu_irq_set_handler(kRigIrq, &BleRig::irq);
            cpu_irq_set_priority(kRigIrq, 0xE0);
            cpu_irq_enable(kRigIrq);
            kernel_scheduler_start();
        });
        simulation.run_until([this] { return started_; }, sim::kNsPerSecond);
    }
    ~BleRig() { current_ = nullptr; }

    // Runs `job` on the firmware task and lets the simulation run until it has returned.
    void firmware(std::function<void()> job) {
        // done lives on this frame and is set by the wrapped job on the host task. kick pends the
        // rig interrupt from inside the simulation, and the run stops once done is set or after 60
        // simulated seconds.
        bool done = false;
        jobs_.push_back([job, &done] {
            job();
            done = true;
        });
        kick();
        simulation.run_until([&done] { return done; }, simulation.now() + 60 * sim::kNsPerSecond);
        // On timeout this assertion fails and returns from firmware only; the caller carries on.
        ASSERT_TRUE(done) << "the firmware job did not finish";
    }
    int32_t call(std::function<int32_t()> operation) {
        // This initial value is what call returns when the operation never ran, for example after
        // firmware timed out.
        int32_t status = -12345;
        firmware([&] { status = operation(); });
        return status;
    }

    bool run_until(const std::function<bool()>& condition,
                   sim::Nanoseconds within = 10 * sim::kNsPerSecond) {
        // The deadline is relative to now. The condition is checked once more after the run, so
        // the result reflects the state at the end even if the run stopped at the deadline.
        simulation.run_until(condition, simulation.now() + within);
        return condition();
    }
    void run_for(sim::Nanoseconds duration) { simulation.run_for(duration); }
    // Waits for the firmware to have received `count` events of `kind`.
    bool wait_event(const std::string& kind, size_t count = 1,
                    sim::Nanoseconds within = 10 * sim::kNsPerSecond) {
        // Counts every event of the kind since the rig began, not only new ones; to see a second
        // write, wait for count 2.
        return run_until([&] { return events_of(kind).size() >= count; }, within);
    }
    // Returns copies in arrival order; events only grows for the rig's life.
    std::vector<RigEvent> events_of(const std::string& kind) const {
        std::vector<RigEvent> out;
        for (const RigEvent& e : events) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The callbacks a firmware registers, recording every event.
    void register_callbacks() {
        // Null slots leave those SDK callbacks unregistered, so their events are never kept. Each
        // registered callback is a static that records into current_.
        firmware([] {
            EXPECT_EQ(rsi_ble_gap_register_callbacks(nullptr, nullptr, on_disconnect, nullptr,
                                                     on_phy, on_data_length, on_connect, nullptr,
                                                     on_conn_update, nullptr),
                      RSI_SUCCESS);
            EXPECT_EQ(rsi_ble_gap_extended_register_callbacks(on_features, on_more_data),
                      RSI_SUCCESS);
            EXPECT_EQ(rsi_ble_gatt_register_callbacks(
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, on_write,
                          nullptr, nullptr, on_read, on_mtu, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, on_confirmation, nullptr),
                      RSI_SUCCESS);
            EXPECT_EQ(rsi_ble_smp_register_callbacks(nullptr, on_smp_response, nullptr,
                                                     on_smp_failed, on_encrypted, nullptr, nullptr,
                                                     on_ltk_request, on_keys, nullptr, nullptr),
                      RSI_SUCCESS);
        });
    }

    // The table a firmware registers: a service with a notifying value and its CCCD, a service
    // with a writable value and an indicating one, and a read-only value the NWP answers itself.
    RigTable build_table() {
        // An ASSERT failure inside the job returns from the lambda only, so a failed service add
        // leaves the remaining handles at zero.
        RigTable table;
        firmware([&] {
            rsi_ble_resp_add_serv_t battery{};
            ASSERT_EQ(rsi_ble_add_service(uuid16(0x180F), &battery), RSI_SUCCESS);
            // handle starts at the service's start handle and moves past each characteristic. With
            // start s, level takes declaration s+1, value s+2 and CCCD s+3, and the name takes s+4
            // and s+5.
            uint16_t handle = battery.start_handle;
            table.level_value = add_characteristic(battery, handle, uuid16(0x2A19), 0x12, {0x64});
            table.level_cccd = static_cast<uint16_t>(table.level_value + 1);
            // Unlike the other values it passes config 0x00 rather than the default 0x11; RigTable
            // marks it as the value the NWP answers itself.
            table.name_value =
                add_characteristic(battery, handle, uuid16(0x2A00), 0x02, {'R', 'i', 'g'}, 0x00);
            rsi_ble_resp_add_serv_t uart{};
            ASSERT_EQ(rsi_ble_add_service(uuid128({0x6E, 0x40, 0x00, 0x01, 0xB5, 0xA3, 0xF3, 0x93,
                                                   0xE0, 0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E}),
                                          &uart),
                      RSI_SUCCESS);
            // In the uart service with start u, rx takes declaration u+1 and value u+2 with no
            // CCCD, and tx takes u+3, value u+4 and CCCD u+5.
            handle = uart.start_handle;
            table.rx_value =
                add_characteristic(uart, handle,
                                   uuid128({0x6E, 0x40, 0x00, 0x02, 0xB5, 0xA3, 0xF3, 0x93, 0xE0,
                                            0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E}),
                                   0x08, std::vector<uint8_t>(4, 0));
            table.tx_value =
                add_characteristic(uart, handle,
                                   uuid128({0x6E, 0x40, 0x00, 0x03, 0xB5, 0xA3, 0xF3, 0x93, 0xE0,
                                            0xA9, 0xE5, 0x0E, 0x24, 0xDC, 0xCA, 0x9E}),
                                   0x22, std::vector<uint8_t>(4, 0));
            table.tx_cccd = static_cast<uint16_t>(table.tx_value + 1);
        });
        return table;
    }

    // Advertising as the firmware starts it for everyone (or, with `peer`, only for that
    // identity, from a resolvable private address).
    void advertise(const char* name = "Rig", const BleAddress* peer = nullptr,
                   uint8_t peer_type = LE_PUBLIC_ADDRESS) {
        firmware([&] {
            // The accept list is cleared on every call, so advertising without peer drops a filter
            // left by an earlier call.
            ASSERT_EQ(rsi_ble_clear_acceptlist(), RSI_SUCCESS);
            rsi_ble_ae_adv_params_t params = default_params();
            if (peer != nullptr) {
                // With a peer, the accept list holds only that identity, the parameters point at
                // it, and the filter policy admits only listed devices.
                ASSERT_EQ(rsi_ble_addto_acceptlist(peer->data(), peer_type), RSI_SUCCESS);
                params.own_addr_type = RSI_BLE_AE_OWN_ADDR_RESOLVABLE_OR_PUBLIC;
                params.peer_addr_type = peer_type;
                std::memcpy(params.peer_dev_addr, peer->data(), 6);
                params.adv_filter_policy = RSI_BLE_AE_FILTER_ACCEPT_LIST_ONLY;
            }
            int8_t power = 0;
            ASSERT_EQ(rsi_ble_set_ae_params(&params, &power), RSI_SUCCESS);
            static const uint8_t kAdvertising[] = {0x02, 0x01, 0x06, 0x03, 0x02, 0x8A, 0x30};
            ASSERT_EQ(set_data(RSI_BLE_AE_ADVERTISING_DATA, kAdvertising, sizeof(kAdvertising)),
                      RSI_SUCCESS);
            // The scan response is one AD structure whose length byte counts the type byte plus
            // the name, so "Rig" gives {4, 0x09, 'R', 'i', 'g'}.
            std::vector<uint8_t> response = {static_cast<uint8_t>(std::strlen(name) + 1), 0x09};
            response.insert(response.end(), name, name + std::strlen(name));
            ASSERT_EQ(set_data(RSI_BLE_AE_SCAN_RESPONSE_DATA, response.data(), response.size()),
                      RSI_SUCCESS);
            ASSERT_EQ(enable_advertising(1), RSI_SUCCESS);
        });
    }

    // Connects the central and waits for the firmware's connection event (and the MTU
    // exchange when the central makes one, and its discovery of the table).
    void connect(BleCentral& central) {
        // Each step must succeed before the next, and discovery is awaited too, so a test can use
        // the table's handles right after. The MTU wait applies only above 23, since the central
        // makes the exchange only then.
        ASSERT_TRUE(central.connect());
        ASSERT_TRUE(run_until([&] { return central.connected(); }));
        if (central.configuration().mtu > 23) {
            ASSERT_TRUE(run_until([&] { return central.count(BleCentralEvent::kMtu) > 0; }));
        }
        ASSERT_TRUE(run_until([&] { return central.discovered(); }));
        ASSERT_TRUE(run_until([&] { return !events_of("connect").empty(); }));
    }
    // The peer's address as the firmware was told.
    BleAddress peer() const {
        // Uses the latest connect event; with none, the address is all zeros.
        auto connects = events_of("connect");
        BleAddress address{};
        if (!connects.empty()) {
            auto record = connects.back().as<rsi_ble_event_enhance_conn_status_t>();
            std::memcpy(address.data(), record.dev_addr, 6);
        }
        return address;
    }

    // Base parameters for every advertise call; only the peer fields, own address type and filter
    // policy are changed there.
    static rsi_ble_ae_adv_params_t default_params() {
        rsi_ble_ae_adv_params_t params{};
        params.adv_event_prop = 0x0013;
        params.primary_adv_intterval_min = 256;
        params.primary_adv_intterval_max = 512;
        params.primary_adv_chnl_map = 7;
        params.adv_tx_power = RSI_BLE_AE_TX_POWER_NO_PREFERENCE;
        params.primary_adv_phy = RSI_BLE_PHY_1M;
        params.sec_adv_phy = RSI_BLE_PHY_1M;
        return params;
    }
    // Sends the bytes as one complete fragment. data_len is a single byte, so length must fit both
    // in it and in data.
    static int32_t set_data(uint8_t type, const uint8_t* bytes, size_t length) {
        rsi_ble_ae_data_t data{};
        data.type = type;
        data.operation = RSI_BLE_AE_DATA_OPERATION_COMPLETE;
        data.frag_pref = 1;
        data.data_len = static_cast<uint8_t>(length);
        std::memcpy(data.data, bytes, length);
        return rsi_ble_set_ae_data(&data);
    }
    // no_of_sets is 1, so the request acts on a single advertising set.
    static int32_t enable_advertising(uint8_t enable) {
        rsi_ble_ae_adv_enable_t request{};
        request.enable = enable;
        request.no_of_sets = 1;
        return rsi_ble_start_ae_advertising(&request);
    }
    // A 16-bit UUID such as 0x2A19, held as a number in val16.
    static uuid_t uuid16(uint16_t value) {
        uuid_t uuid{};
        uuid.size = 2;
        uuid.val.val16 = value;
        return uuid;
    }
    // From text order, as the firmware converts it.
    static uuid_t uuid128(const std::array<uint8_t, 16>& b) {
        uuid_t uuid{};
        uuid.size = 16;
        uuid.val.val128.data1 =
            (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        uuid.val.val128.data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
        uuid.val.val128.data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
        const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
        for (int i = 0; i < 8; ++i) {
            uuid.val.val128.data4[i] = b[order[i]];
        }
        return uuid;
    }
    // The UUID as a characteristic declaration carries it: least significant byte first.
    static std::vector<uint8_t> air_order(const uuid_t& uuid) {
        if (uuid.size == 2) {
            return {static_cast<uint8_t>(uuid.val.val16),
                    static_cast<uint8_t>(uuid.val.val16 >> 8)};
        }
        std::array<uint8_t, 16> text{};
        const uint32_t d1 = uuid.val.val128.data1;
        text = {static_cast<uint8_t>(d1 >> 24),
                static_cast<uint8_t>(d1 >> 16),
                static_cast<uint8_t>(d1 >> 8),
                static_cast<uint8_t>(d1),
                static_cast<uint8_t>(uuid.val.val128.data2 >> 8),
                static_cast<uint8_t>(uuid.val.val128.data2),
                static_cast<uint8_t>(uuid.val.val128.data3 >> 8),
                static_cast<uint8_t>(uuid.val.val128.data3)};
        const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
        for (int i = 0; i < 8; ++i) {
            text[order[i]] = uuid.val.val128.data4[i];
        }
        return std::vector<uint8_t>(text.rbegin(), text.rend());
    }
    // The firmware's walk: declaration, value (and a CCCD for notify or indicate). Returns the
    // value handle; `handle` becomes the last handle used.
    static uint16_t add_characteristic(const rsi_ble_resp_add_serv_t& service, uint16_t& handle,
                                       const uuid_t& uuid, uint8_t properties,
                                       const std::vector<uint8_t>& value, uint8_t config = 0x11) {
        // The value always sits two past the last used handle, leaving handle+1 for the
        // declaration.
        const uint16_t value_handle = static_cast<uint16_t>(handle + 2);
        rsi_ble_req_add_att_t declaration{};
        declaration.serv_handler = service.serv_handler;
        declaration.handle = static_cast<uint16_t>(handle + 1);
        declaration.att_uuid = uuid16(RSI_BLE_CHAR_SERV_UUID);
        declaration.property = RSI_BLE_ATT_PROPERTY_READ;
        // The declaration's value is the properties, the value handle low byte then high byte,
        // then the UUID in air order: 5 bytes for a 16-bit UUID, 19 for a 128-bit one.
        declaration.data[0] = properties;
        declaration.data[1] = static_cast<uint8_t>(value_handle);
        declaration.data[2] = static_cast<uint8_t>(value_handle >> 8);
        const std::vector<uint8_t> air = air_order(uuid);
        std::copy(air.begin(), air.end(), declaration.data + 3);
        declaration.data_len = static_cast<uint16_t>(3 + air.size());
        EXPECT_EQ(rsi_ble_add_attribute(&declaration), RSI_SUCCESS);
        rsi_ble_req_add_att_t attribute{};
        attribute.serv_handler = service.serv_handler;
        attribute.handle = value_handle;
        attribute.att_uuid = uuid;
        attribute.property = properties;
        attribute.data_len = static_cast<uint16_t>(value.size());
        std::memcpy(attribute.data, value.data(), value.size());
        attribute.config_bitmap = config;
        EXPECT_EQ(rsi_ble_add_attribute(&attribute), RSI_SUCCESS);
        handle = value_handle;
        // 0x30 covers the notify and indicate property bits. Either one adds a CCCD at value+1
        // holding two zero bytes, and handle then ends on the CCCD.
        if ((properties & 0x30) != 0) {
            rsi_ble_req_add_att_t cccd{};
            cccd.serv_handler = service.serv_handler;
            cccd.handle = static_cast<uint16_t>(value_handle + 1);
            cccd.att_uuid = uuid16(RSI_BLE_CLIENT_CHAR_UUID);
            cccd.property = 0x0A;
            cccd.data_len = 2;
            cccd.config_bitmap = 0x11;
            EXPECT_EQ(rsi_ble_add_attribute(&cccd), RSI_SUCCESS);
            handle = cccd.handle;
        }
        return value_handle;
    }

    // When set, the firmware task answers as a simple firmware does: pairing requests with its
    // capabilities, write requests with a response.
    bool auto_answer = false;

    // Declared before controller, which is constructed from it, so the simulation exists first.
    sim::Simulation simulation;
    BleController controller;
    // Every kept callback in arrival order, appended by keep through current_.
    std::vector<RigEvent> events;

  private:
    // Adds a default central when the world names none, so a rig always has a central to connect.
    static WorldBle with_central(WorldBle world) {
        if (world.centrals.empty()) {
            world.centrals.emplace_back();
        }
        return world;
    }

    template <typename Record>
    static void keep(const char* kind, const Record* record, uint16_t status = 0) {
        RigEvent event{kind, status, {}};
        event.record.resize(sizeof(Record));
        std::memcpy(event.record.data(), record, sizeof(Record));
        current_->events.push_back(event);
    }
    // Queues the answer as a job for the host task and pends the rig interrupt to wake it. Without
    // auto_answer the request is left unanswered.
    void answer_later(std::function<void()> answer) {
        if (auto_answer) {
            jobs_.push_back(std::move(answer));
            cpu_irq_set_pending(kRigIrq);
        }
    }

    static void on_connect(rsi_ble_event_enhance_conn_status_t* r) { keep("connect", r); }
    static void on_disconnect(rsi_ble_event_disconnect_t* r, uint16_t reason) {
        keep("disconnect", r, reason);
    }
    static void on_phy(uint16_t status, rsi_ble_event_phy_update_t* r) { keep("phy", r, status); }
    static void on_data_length(uint16_t status, rsi_ble_event_data_length_update_t* r) {
        keep("data_length", r, status);
    }
    static void on_conn_update(rsi_ble_event_conn_update_t* r, uint16_t status) {
        keep("conn_update", r, status);
    }
    static void on_features(rsi_ble_event_remote_features_t* r) { keep("features", r); }
    static void on_more_data(rsi_ble_event_le_dev_buf_ind_t* r) { keep("more_data", r); }
    static void on_write(uint16_t, rsi_ble_event_write_t* r) {
        keep("write", r);
        // Only write requests get a response; other kinds of write are just kept.
        if (r->pkt_type == RSI_BLE_WRITE_REQUEST_EVENT) {
            BleAddress peer;
            std::memcpy(peer.data(), r->dev_addr, 6);
            // peer is captured by value because the answer runs later, on the host task.
            current_->answer_later([peer] { rsi_ble_gatt_write_response(peer.data(), 0); });
        }
    }
    static void on_read(uint16_t, rsi_ble_read_req_t* r) { keep("read", r); }
    static void on_mtu(rsi_ble_event_mtu_t* r) { keep("mtu", r); }
    static void on_confirmation(uint16_t status, rsi_ble_set_att_resp_t* r) {
        keep("confirmation", r, status);
    }
    static void on_smp_response(rsi_bt_event_smp_resp_t* r) {
        keep("smp_response", r);
        BleAddress peer;
        std::memcpy(peer.data(), r->dev_addr, 6);
        current_->answer_later([peer] {
            // Every pairing request is answered with no input and no output capabilities.
            rsi_ble_smp_pair_response(peer.data(), RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, 1);
        });
    }
    static void on_smp_failed(uint16_t status, rsi_bt_event_smp_failed_t* r) {
        keep("smp_failed", r, status);
    }
    static void on_encrypted(uint16_t status, rsi_bt_event_encryption_enabled_t* r) {
        keep("encrypted", r, status);
    }
    static void on_ltk_request(rsi_bt_event_le_ltk_request_t* r) { keep("ltk_request", r); }
    static void on_keys(rsi_bt_event_le_security_keys_t* r) { keep("keys", r); }

    void kick() {
        // Scheduled with zero delay, so the pend happens once the simulation runs, inside
        // firmware's run_until.
        simulation.schedule_after(0, [] { cpu_irq_set_pending(kRigIrq); });
    }
    static void irq() {
        bool woken = false;
        // One give can stand for several pends; host_task drains the whole queue after each take.
        kernel_semaphore_give_from_isr(current_->jobs_semaphore_, &woken);
        kernel_yield_from_isr(woken);
    }
    static void host_task(void* parameter) {
        auto* rig = static_cast<BleRig*>(parameter);
        // Set on the task's first run; the constructor waits for this before returning.
        rig->started_ = true;
        for (;;) {
            kernel_semaphore_take(rig->jobs_semaphore_, kKernelWaitForever);
            // Loops until the queue is empty, so jobs added while one runs are taken in the same
            // pass; the extra give from their pend only wakes an empty round.
            while (!rig->jobs_.empty()) {
                // The job is moved out and popped before it runs, so a job that queues more does
                // not disturb the front.
                auto job = std::move(rig->jobs_.front());
                rig->jobs_.pop_front();
                job();
            }
        }
    }

    // Points at the one live rig: the constructor sets it and the destructor clears it.
    static inline BleRig* current_ = nullptr;
    KernelSemaphore jobs_block_{};
    KernelSemaphore* jobs_semaphore_ = nullptr;
    KernelTask task_block_{};
    // The host task's stack of 1024 words, matching the size passed at task creation.
    uint32_t stack_[1024] = {};
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

}  // namespace nwp::testing
