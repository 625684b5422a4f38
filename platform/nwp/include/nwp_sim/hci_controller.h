// A virtual Bluetooth LE controller for an outside host stack: HCI packets in the UART transport
// (H4) format, each with its packet-type byte. The host is a central on the simulated air: it scans
// the device's advertising, connects, and its ACL data carries L2CAP frames to the device's ATT
// server, in connection events of virtual time.
//
// Simulation context only: feed it whole packets from simulation events; it answers through the
// output it was given, also from simulation events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace nwp {

class BleController;

class HciController {
  public:
    using Output = std::function<void(std::vector<uint8_t> packet)>;
    HciController(BleController& controller, Output output);
    ~HciController();
    HciController(const HciController&) = delete;
    HciController& operator=(const HciController&) = delete;

    // One whole H4 packet from the host (command or ACL data).
    void receive(std::span<const uint8_t> packet);
    // The host went away: its connection and scan end as after a Reset, without events.
    void host_gone();
    // Packets from the host that could not be taken (malformed, for no link, too long).
    uint64_t dropped() const;

    // Length of the H4 packet at the start of `bytes` once its header is there, or 0 while it is
    // not; -1 for a packet type the host may not send (the stream is lost).
    static long packet_length(std::span<const uint8_t> bytes);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nwp
