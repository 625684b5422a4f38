// Helpers for the HAL's tests: the chip model of the running simulation and a serial peer that
// records what a UART sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "kernel/sim.h"

namespace hal_test {

inline chip::Chip& chip() {
    return *chip::Chip::current();
}

inline sim::Nanoseconds now() {
    return sim::Simulation::current()->now();
}

class PeerRecorder : public chip::SerialPeer {
  public:
    void on_uart_byte(uint8_t byte) override {
        bytes.push_back(byte);
        times.push_back(now());
    }
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }

    std::vector<uint8_t> bytes;
    std::vector<sim::Nanoseconds> times;
};

}  // namespace hal_test
