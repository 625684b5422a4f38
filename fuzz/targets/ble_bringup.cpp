/*
 * Brings up the firmware's BLE once per process, as a main processor would. It opens the Ble
 * channel, sends the system Init, then each service's Init with its starting values, waits for
 * every service to report ready, and finally sends Enable. answer() pairs each system command with
 * the next system frame the firmware returns, within 5 s of virtual time. Any step that fails ends
 * the process through give_up().
 */
#include "ble_bringup.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble_controller.h"

namespace fuzz {
namespace {

namespace ble = ostrel::ble;

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

std::vector<uint8_t> text(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A value for every characteristic, as a main processor starts them.
std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> initial_values() {
    // The trailing zero byte is part of the name value.
    std::vector<uint8_t> name = text("Desk Q2");
    name.push_back(0);
    // The outer key is the service number handed to init_service() together with that service's
    // inner map.
    return {
        {0, {{0, name}, {1, {0x80, 0x08}}}},
        {1, {{0, {0, 0, 0, 0}}}},
        {2, {{0, text("SN-0001")}, {1, text("Q2-B")}, {2, text("1.4.2")}}},
        {3, {{0, {87}}, {1, {1, 0, 0}}}},
        {4, {{0, {}}, {1, text("ready")}, {2, {0, 0, 0, 0}}}},
        {5, {{0, {}}, {1, {}}}},
    };
}

[[noreturn]] void give_up(BootedFirmware& firmware, const char* what) {
    std::fprintf(stderr, "==== firmware log (tail) ====\n%s\n==== fuzz: BLE bring-up: %s ====\n",
                 firmware.log_tail().c_str(), what);
    std::fflush(stderr);
    std::abort();
}

// Returns the first pending system frame, or nothing when none arrived within 5 s; the caller must
// check which command it answers.
std::optional<ble::Frame> answer(BootedFirmware& firmware, ble::BleClient& client,
                                 ble::SystemCommand command) {
    client.send_system(command);
    sim::Simulation& simulation = firmware.simulation();
    simulation.run_until([&] { return client.pending_system() > 0 || simulation.halted(); },
                         simulation.now() + 5000 * kMs);
    // settle() also runs the firmware's health check, so a halt during the wait aborts here
    // instead of coming back as an empty answer.
    firmware.settle(0);
    return client.take_system();
}

ble::BleClient* bring_up(BootedFirmware& firmware) {
    // Never freed: the static pointer in ble_bringup() holds it for the life of the process.
    auto* client = new ble::BleClient(firmware.link());
    client->open();
    // Lets the firmware take the channel opening before Init is sent.
    firmware.settle(10 * kMs);
    auto init = answer(firmware, *client, ble::SystemCommand::kInit);
    if (!init || init->command != static_cast<uint8_t>(ble::SystemCommand::kInit)) {
        give_up(firmware, "Init was not answered");
    }
    for (const auto& [service, values] : initial_values()) {
        client->init_service(service, values);
    }
    auto all_ready = [&] {
        // Checks every service below kServiceCount, not just those listed in initial_values().
        for (uint16_t service = 0; service < ble::kServiceCount; ++service) {
            if (!client->service_ready(service)) {
                return false;
            }
        }
        return true;
    };
    sim::Simulation& simulation = firmware.simulation();
    simulation.run_until([&] { return all_ready() || simulation.halted(); },
                         simulation.now() + 5000 * kMs);
    firmware.settle(100 * kMs);
    if (!all_ready()) {
        give_up(firmware, "the services were not initialised");
    }
    auto enable = answer(firmware, *client, ble::SystemCommand::kEnable);
    // Enable needs a true result as well as the matching command.
    if (!enable || enable->command != static_cast<uint8_t>(ble::SystemCommand::kEnable) ||
        !enable->result) {
        give_up(firmware, "Enable was not answered");
    }
    if (!firmware.device().ble_controller().advertising()) {
        give_up(firmware, "the device does not advertise");
    }
    // Drops the bring-up answers so that the first input starts from empty queues.
    ble_drain(*client);
    return client;
}

}  // namespace

ble::BleClient& ble_bringup(BootedFirmware& firmware) {
    // Never destroyed, like the firmware it talks to.
    static ble::BleClient* client = bring_up(firmware);
    return *client;
}

void ble_drain(ble::BleClient& client) {
    while (client.take_system()) {
    }
    while (client.take_service_frame()) {
    }
    while (client.take_change()) {
    }
}

}  // namespace fuzz
