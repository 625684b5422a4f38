/*
 * A test rig that owns a simulation, the simulated device running the firmware, the main
 * processor's chip link with its BLE client, and a BLE controller holding at least one central.
 * Helpers run the simulation until a condition holds, send system commands and collect the next
 * system frame, and drive the init, enable and connect sequences with gtest assertions.
 * ble_test_probe_srv runs as a firmware thread and polls g_probe_request every 5 ms, which is how
 * on_firmware runs test code on the firmware side. Tests call boot, then init_all, enable and
 * connect_and_secure in that order.
 */
#include "ble_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "flash_world.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"
#include "test_support/boot.h"

namespace {

// Set by on_firmware and taken by the probe thread; g_probe_done turns true only after the taken
// request has returned.
std::function<void()> g_probe_request;
std::atomic<bool> g_probe_done{false};

}  // namespace

// ---- entries of system_applications.list that the test supplies ----

void ble_test_nwp_up() {
    // Static, so the address registered as the "wifi" record stays valid after this function
    // returns.
    static int nwp_up = 0;
    teko_record_create("wifi", &nwp_up);
}

int32_t ble_test_probe_srv(void* /*context*/) {
    for (;;) {
        if (g_probe_request) {
            std::function<void()> request;
            // Swapping empties g_probe_request before the call, so each request runs exactly once.
            request.swap(g_probe_request);
            request();
            g_probe_done = true;
        }
        teko_delay_ms(5);
    }
}

namespace ble_test {

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> initial_values() {
    std::vector<uint8_t> name = bytes("Desk Q2");
    // The name carries a terminating zero, so "Desk Q2" is stored as 8 bytes.
    name.push_back(0);
    // Keyed by service index, then by characteristic index; an empty vector starts that
    // characteristic with no value.
    return {
        {0, {{0, name}, {1, {0x80, 0x08}}}},
        {1, {{0, {0, 0, 0, 0}}}},
        {2, {{0, bytes("SN-0001")}, {1, bytes("Q2-B")}, {2, bytes("1.4.2")}}},
        {3, {{0, {87}}, {1, {1, 0, 0}}}},
        {4, {{0, {}}, {1, bytes("ready")}, {2, {0, 0, 0, 0}}}},
        {5, {{0, {}}, {1, {}}}},
    };
}

namespace {

device::DeviceOptions device_options(const std::string& state_dir) {
    // Runs inside the device member's initializer, so NWP storage is started before the Device is
    // constructed.
    nwp::storage_start(state_dir);
    device::DeviceOptions options;
    options.state_dir = state_dir;
    return options;
}

}  // namespace

BleRig::BleRig(const std::string& state_dir)
    : device(simulation, device_options(state_dir)), host(simulation, device.chip().usart0()) {
    // Cleared so that a request or done flag left by an earlier rig in the same process does not
    // leak into this test.
    g_probe_request = nullptr;
    g_probe_done = false;
    // An existing current controller is reused; this rig creates and owns one only when there is
    // none, and controller() prefers the current one in the same way.
    if (nwp::BleController::current() == nullptr) {
        own_controller_ = std::make_unique<nwp::BleController>(simulation, nwp::WorldBle{});
    }
    // Guarantees a central at index 0 for central().
    if (controller().central_count() == 0) {
        controller().add_central(nwp::WorldBleCentral{});
    }
}

BleRig::~BleRig() = default;

nwp::BleController& BleRig::controller() {
    nwp::BleController* current = nwp::BleController::current();
    return current != nullptr ? *current : *own_controller_;
}

void BleRig::boot() {
    client.open();
    // Boot counts as finished only once the client sees the firmware ready and the log shows the
    // object store open.
    auto up = [&] {
        return client.firmware_ready() &&
               device.log().find(test_support::kObjectStoreOpenLine) != std::string::npos;
    };
    ASSERT_TRUE(test_support::boot_and_wait(simulation, device, host.link, up, 10'000 * kMs))
        << test_support::stop_report(simulation, device);
}

bool BleRig::run_until(const std::function<bool()>& condition, sim::Nanoseconds wait) {
    // The condition may take what it finds: its last answer counts, it is not asked again.
    bool last = false;
    // The lambda stores each answer in last, so on timeout the function returns the final false.
    simulation.run_until([&] { return last = condition(); }, simulation.now() + wait);
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
    return last;
}

void BleRig::run_for(sim::Nanoseconds duration) {
    simulation.run_for(duration);
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
}

std::optional<ble::Frame> BleRig::next_system_frame(sim::Nanoseconds wait) {
    // The run's result is ignored here; the caller learns about a timeout from the optional that
    // take_system returns.
    run_until([&] { return client.pending_system() > 0; }, wait);
    return client.take_system();
}

std::optional<ble::Frame> BleRig::command(ble::SystemCommand command, sim::Nanoseconds wait) {
    client.send_system(command);
    return next_system_frame(wait);
}

void BleRig::init_all() {
    auto answer = command(ble::SystemCommand::kInit);
    ASSERT_TRUE(answer) << log();
    ASSERT_EQ(answer->command, static_cast<uint8_t>(ble::SystemCommand::kInit));
    for (const auto& [service, values] : initial_values()) {
        client.init_service(service, values);
    }
    auto all_ready = [&] {
        for (uint16_t service = 0; service < ble::kServiceCount; ++service) {
            if (!client.service_ready(service)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(run_until(all_ready)) << log();
    ASSERT_TRUE(run_until([&] { return log_has("All services ready"); })) << log();
    // Drains the answers to the service inits so that later checks see only new service frames.
    while (client.take_service_frame()) {
    }
}

uint8_t BleRig::enable() {
    auto answer = command(ble::SystemCommand::kEnable);
    EXPECT_TRUE(answer) << log();
    if (!answer) {
        // 0xFF stands for no status byte, both when there is no answer and when the answer's data
        // is empty.
        return 0xFF;
    }
    EXPECT_EQ(answer->command, static_cast<uint8_t>(ble::SystemCommand::kEnable));
    EXPECT_EQ(answer->type, ble::FrameType::kResponse);
    EXPECT_TRUE(answer->result);
    EXPECT_EQ(answer->data.size(), 1u);
    return answer->data.empty() ? 0xFF : answer->data[0];
}

void BleRig::connect_and_secure(nwp::BleCentral& central, bool with_bond) {
    // Connecting waits for advertising to start.
    ASSERT_TRUE(run_until([&] { return controller().advertising(); })) << log();
    ASSERT_TRUE(central.connect());
    ASSERT_TRUE(run_until([&] { return central.connected(); })) << log();
    // A central with a bond only encrypts; otherwise it pairs from scratch.
    if (with_bond) {
        ASSERT_TRUE(central.encrypt());
    } else {
        ASSERT_TRUE(central.pair());
    }
    // The first system frame after securing the link must be the firmware's SetStatus request
    // reporting Connected.
    auto report = next_system_frame(10'000 * kMs);
    ASSERT_TRUE(report) << log();
    EXPECT_EQ(report->command, static_cast<uint8_t>(ble::SystemCommand::kSetStatus));
    EXPECT_EQ(report->type, ble::FrameType::kRequest);
    auto state = ble::decode_state(report->data);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, ble::Status::kConnected);
}

void BleRig::on_firmware(std::function<void()> request, sim::Nanoseconds wait) {
    // The done flag is cleared before the request is published, so a stale true cannot count as
    // this request's completion.
    g_probe_done = false;
    g_probe_request = std::move(request);
    ASSERT_TRUE(run_until([] { return g_probe_done.load(); }, wait)) << log();
}

std::optional<nwp::BleDiscoveredCharacteristic> BleRig::characteristic(const std::string& name) {
    auto ref = nwp::parse_ble_characteristic(name);
    EXPECT_TRUE(ref && !ref->uuid.empty()) << name;
    // A connected phone knows the table once its discovery on this connection is over.
    nwp::BleCentral& phone = central();
    // Waits for discovery only on a connected phone that has not finished it; otherwise the
    // phone's table is searched as it stands.
    if (phone.connected() && !phone.discovered()) {
        EXPECT_TRUE(run_until([&] { return phone.discovered(); })) << log();
    }
    auto found = ref ? phone.find(ref->uuid) : std::nullopt;
    EXPECT_TRUE(found) << name;
    return found;
}

uint16_t BleRig::value_handle(const std::string& name) {
    auto found = characteristic(name);
    // Returns 0 when the characteristic was not found.
    return found ? found->value_handle : 0;
}

uint16_t BleRig::cccd_handle(const std::string& name) {
    auto found = characteristic(name);
    return found ? found->cccd_handle : 0;
}

bool BleRig::log_has(const std::string& text, size_t from) const {
    // The from offset lets callers search only the part of the log written after a saved mark.
    return device.log().find(text, from) != std::string::npos;
}

}  // namespace ble_test
