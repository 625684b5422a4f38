// The bytes an outside host stack writes to `ostrel-sim --hci-socket`: cut into H4 packets as the
// socket cuts them, each handed to the virtual controller in turn with a little virtual time after
// it, over the booted firmware's air. Commands with short or long parameters, unknown opcodes, ACL
// data on unknown handles or before any connection, and L2CAP frames of any shape to the device
// must each get the controller's answer or be dropped; every packet the controller sends back must
// be a whole H4 event or ACL packet; and the device must keep any bond it has and advertise again
// once the host has left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble_bringup.h"
#include "ble_controller.h"
#include "nvm3_sim.h"
#include "nwp_sim/hci_controller.h"

namespace {

constexpr uint32_t kBondKey = 0x10001;
constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
constexpr size_t kMaxPackets = 64;

[[noreturn]] void fail(fuzz::BootedFirmware& firmware, const std::string& what) {
    std::fprintf(stderr, "==== firmware log (tail) ====\n%s\n==== fuzz: %s ====\n",
                 firmware.log_tail().c_str(), what.c_str());
    std::fflush(stderr);
    std::abort();
}

std::vector<uint8_t> stored_bond() {
    const auto objects = nwp::nvm3_snapshot();
    const auto it = objects.find(kBondKey);
    return it == objects.end() ? std::vector<uint8_t>{} : it->second;
}

// An event (type 4, code, length) or ACL data (type 2, handle, length) exactly as long as it says.
bool whole_packet(const std::vector<uint8_t>& packet) {
    if (packet.size() >= 3 && packet[0] == 0x04) {
        return packet.size() == 3u + packet[2];
    }
    if (packet.size() >= 5 && packet[0] == 0x02) {
        return packet.size() == 5u + (packet[3] | (packet[4] << 8));
    }
    return false;
}

struct Host {
    std::unique_ptr<nwp::HciController> controller;
    std::string bad_packet;  // the first malformed packet the controller sent
};

Host& host(fuzz::BootedFirmware& firmware) {
    static Host* made = [&firmware] {
        fuzz::ble_bringup(firmware);
        auto* h = new Host;
        h->controller = std::make_unique<nwp::HciController>(
            firmware.device().ble_controller(), [h](std::vector<uint8_t> packet) {
                if (!whole_packet(packet) && h->bad_packet.empty()) {
                    h->bad_packet = "the controller sent a malformed packet of " +
                                    std::to_string(packet.size()) + " bytes";
                }
            });
        return h;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host(fuzz::BootedFirmware::get());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::BootedFirmware& firmware = fuzz::BootedFirmware::get();
    Host& h = host(firmware);
    const std::vector<uint8_t> bond = stored_bond();
    std::span<const uint8_t> stream(data, size);
    for (size_t packets = 0; packets < kMaxPackets; ++packets) {
        const long length = nwp::HciController::packet_length(stream);
        if (length <= 0 || stream.size() < static_cast<size_t>(length)) {
            break;  // a type no host sends, or the stream ends mid-packet: the host is gone
        }
        h.controller->receive(stream.first(static_cast<size_t>(length)));
        stream = stream.subspan(static_cast<size_t>(length));
        firmware.settle(5 * kMs);
    }
    firmware.settle(200 * kMs);
    h.controller->host_gone();
    sim::Simulation& simulation = firmware.simulation();
    simulation.run_until([&] { return firmware.device().ble_controller().advertising(); },
                         simulation.now() + 5000 * kMs);
    firmware.settle(10 * kMs);
    if (!h.bad_packet.empty()) {
        fail(firmware, h.bad_packet);
    }
    if (!firmware.device().ble_controller().advertising()) {
        fail(firmware, "the device no longer advertises after the host left");
    }
    if (!bond.empty() && stored_bond() != bond) {
        fail(firmware, "the bond changed");
    }
    return 0;
}
