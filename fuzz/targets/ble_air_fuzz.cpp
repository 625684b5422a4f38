// PDUs from the air: each input is a short program of what the phone sends the advertising device
// on its own, as whole L2CAP frames (ATT, LE signalling, SMP or any channel), between its ordinary
// connections, pairings and encryptions. The phone paired with the device before the first input,
// so every input meets a device with a bond; a malformed or out-of-order PDU must get its
// protocol's answer or be dropped, and after every input the bond must be the one made at the start
// and the device must advertise again once the phone has left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "ble_bringup.h"
#include "ble_central.h"
#include "ble_inputs.h"
#include "nvm3_sim.h"

namespace {

using namespace fuzz::ble_input;

constexpr size_t kMaxSteps = 48;
constexpr uint32_t kBondKey = 0x10001;
constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

std::vector<uint8_t> g_bond;  // the firmware's bond record, made before the first input

[[noreturn]] void fail(fuzz::BootedFirmware& firmware, const char* what) {
    std::fprintf(stderr, "==== firmware log (tail) ====\n%s\n==== fuzz: %s ====\n",
                 firmware.log_tail().c_str(), what);
    std::fflush(stderr);
    std::abort();
}

nwp::BleCentral& phone(fuzz::BootedFirmware& firmware) {
    return *firmware.device().ble_central("phone");
}

std::vector<uint8_t> stored_bond() {
    const auto objects = nwp::nvm3_snapshot();
    const auto it = objects.find(kBondKey);
    return it == objects.end() ? std::vector<uint8_t>{} : it->second;
}

uint16_t handle(Program& program, const nwp::BleCentral& central) {
    const uint8_t selector = program.byte();
    const auto table = central.characteristics();
    if ((selector & kRawHandle) == kRawHandle || table.empty()) {
        return program.byte();
    }
    const auto& characteristic = table[selector % table.size()];
    if ((selector & kRawHandle) == kCccdHandle && characteristic.cccd_handle != 0) {
        return characteristic.cccd_handle;
    }
    return characteristic.value_handle;
}

uint16_t channel(Program& program) {
    static constexpr uint16_t kChannels[] = {4, 5, 6};
    const uint8_t selector = program.byte() % 4;
    return selector == kAirRawChannel ? program.byte() : kChannels[selector];
}

void step(Program& program, fuzz::BootedFirmware& firmware) {
    nwp::BleCentral& central = phone(firmware);
    switch (program.byte() % kAirActionCount) {
        case kAirConnect:
            central.connect();
            break;
        case kAirDisconnect:
            central.disconnect();
            break;
        case kAirPair:
            central.pair();
            break;
        case kAirEncrypt:
            central.encrypt();
            break;
        case kAirFrame: {
            const uint16_t on = channel(program);
            central.send_l2cap(on, program.value());
            break;
        }
        case kAirAtt: {
            std::vector<uint8_t> pdu = {program.byte()};
            const uint16_t target = handle(program, central);
            pdu.push_back(static_cast<uint8_t>(target));
            pdu.push_back(static_cast<uint8_t>(target >> 8));
            const std::vector<uint8_t> rest = program.value();
            pdu.insert(pdu.end(), rest.begin(), rest.end());
            central.send_l2cap(4, std::move(pdu));
            break;
        }
        case kAirSmp: {
            std::vector<uint8_t> pdu = {program.byte()};
            const std::vector<uint8_t> rest = program.value();
            pdu.insert(pdu.end(), rest.begin(), rest.end());
            central.send_l2cap(6, std::move(pdu));
            break;
        }
        default:
            break;
    }
    firmware.settle(peer_wait(program.byte()));
}

// The phone leaves; the device must keep its bond and advertise again.
void check_after_input(fuzz::BootedFirmware& firmware) {
    nwp::BleCentral& central = phone(firmware);
    central.disconnect();
    sim::Simulation& simulation = firmware.simulation();
    simulation.run_until(
        [&] { return !central.connected() && firmware.device().ble_controller().advertising(); },
        simulation.now() + 5000 * kMs);
    firmware.settle(10 * kMs);
    if (!firmware.device().ble_controller().advertising()) {
        fail(firmware, "the device no longer advertises after the phone left");
    }
    if (stored_bond() != g_bond) {
        fail(firmware, "the bond changed");
    }
}

// The bond the inputs meet, made once per process (the replay calls no initializer).
void prepare(fuzz::BootedFirmware& firmware) {
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    fuzz::ble_bringup(firmware);
    nwp::BleCentral& central = phone(firmware);
    sim::Simulation& simulation = firmware.simulation();
    central.connect();
    simulation.run_until([&] { return central.discovered(); }, simulation.now() + 5000 * kMs);
    central.pair();
    simulation.run_until([&] { return !stored_bond().empty(); }, simulation.now() + 10000 * kMs);
    firmware.settle(100 * kMs);
    g_bond = stored_bond();
    if (g_bond.empty() || !central.bond()) {
        fail(firmware, "the phone did not bond before the first input");
    }
    check_after_input(firmware);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    prepare(fuzz::BootedFirmware::get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedFirmware& firmware = fuzz::BootedFirmware::get();
    prepare(firmware);
    ostrel::ble::BleClient& client = fuzz::ble_bringup(firmware);
    Program program(std::span<const uint8_t>(data, size));
    for (size_t steps = 0; steps < kMaxSteps && !program.done(); ++steps) {
        step(program, firmware);
    }
    check_after_input(firmware);
    fuzz::ble_drain(client);
    phone(firmware).clear_records();
    return 0;
}
