// The BLE peer's side of the air: each input is a short program of what the world's centrals
// (the phone and the tablet) do to the advertising device, with the main processor's
// acknowledgements and value updates on the Ble channel in between, and virtual time passing
// after every step. The firmware, its bond and the centrals persist across inputs, as they would
// over a day of use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ble_bringup.h"
#include "ble_central.h"
#include "ble_inputs.h"

namespace {

namespace ble = ostrel::ble;
using namespace fuzz::ble_input;

// Enough steps for a connection, a pairing and a few exchanges; longer programs only cost time.
constexpr size_t kMaxSteps = 48;

uint16_t handle(Program& program, const nwp::BleCentral& central) {
    const uint8_t selector = program.byte();
    if ((selector & kRawHandle) == kRawHandle) {
        return program.byte();
    }
    const auto table = central.characteristics();
    if (table.empty()) {
        return selector;
    }
    const auto& characteristic = table[selector % table.size()];
    if ((selector & kRawHandle) == kCccdHandle && characteristic.cccd_handle != 0) {
        return characteristic.cccd_handle;
    }
    return characteristic.value_handle;
}

std::pair<uint16_t, uint16_t> characteristic(uint8_t selector) {
    std::vector<std::pair<uint16_t, uint16_t>> all;
    const auto& services = ble::services();
    for (uint16_t s = 0; s < services.size(); ++s) {
        for (uint16_t c = 0; c < services[s].characteristics.size(); ++c) {
            all.emplace_back(s, c);
        }
    }
    return all[selector % all.size()];
}

void step(Program& program, fuzz::BootedFirmware& firmware, ble::BleClient& client) {
    const uint8_t action = program.byte();
    nwp::BleCentral& central =
        *firmware.device().ble_central((action & kTablet) != 0 ? "tablet" : "phone");
    switch (action % kPeerActionCount) {
        case kConnect:
            central.connect();
            break;
        case kDisconnect:
            central.disconnect();
            break;
        case kVanish:
            central.vanish();
            break;
        case kExchangeMtu:
            central.exchange_mtu(program.u16());
            break;
        case kUpdatePhy: {
            const uint8_t tx = program.byte();
            central.update_phy(tx, program.byte());
            break;
        }
        case kUpdateDataLength:
            central.update_data_length(program.u16());
            break;
        case kUpdateConnection: {
            const uint16_t interval = program.u16();
            const uint16_t latency = program.u16();
            central.update_connection(interval, latency, program.u16());
            break;
        }
        case kPair:
            central.pair();
            break;
        case kEncrypt:
            central.encrypt();
            break;
        case kAbortPairing:
            central.abort_pairing(program.byte());
            break;
        case kRead:
            central.read(handle(program, central));
            break;
        case kWrite: {
            const uint16_t target = handle(program, central);
            central.write(target, program.value());
            break;
        }
        case kWriteCommand: {
            const uint16_t target = handle(program, central);
            central.write_command(target, program.value());
            break;
        }
        case kSubscribe: {
            const uint16_t target = handle(program, central);
            central.subscribe(target, (program.byte() & 1) != 0);
            break;
        }
        case kUnsubscribe:
            central.unsubscribe(handle(program, central));
            break;
        case kConfirmIndication:
            central.confirm_indication();
            break;
        case kAcknowledge:
            client.acknowledge_pending();
            break;
        case kAutoAcknowledge:
            client.set_auto_acknowledge((action & kTablet) == 0);
            break;
        case kSetValue: {
            const auto [service, index] = characteristic(program.byte());
            client.set_value(service, index, program.value());
            break;
        }
        case kForgetBond:
            central.forget_bond();
            break;
        case kForgetPairing:
            client.forget_pairing();
            break;
        default:
            break;
    }
    firmware.settle(peer_wait(program.byte()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::ble_bringup(fuzz::BootedFirmware::get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedFirmware& firmware = fuzz::BootedFirmware::get();
    ble::BleClient& client = fuzz::ble_bringup(firmware);
    Program program(std::span<const uint8_t>(data, size));
    for (size_t steps = 0; steps < kMaxSteps && !program.done(); ++steps) {
        step(program, firmware, client);
    }
    // The main processor acknowledges on its own again, so that the next input starts from a
    // main processor that answers.
    client.set_auto_acknowledge(true);
    client.acknowledge_pending();
    firmware.settle(20 * sim::kNsPerMs);
    fuzz::ble_drain(client);
    for (const char* name : {"phone", "tablet"}) {
        firmware.device().ble_central(name)->clear_records();
    }
    return 0;
}
