// The co-processor as ostrel-sim runs it: one boot of the firmware at a time, each in a
// simulation of its own, because asserting the reset line stops every firmware thread and starts
// main again. The state directory (the NWP's flash and object store) carries over from boot to
// boot, as the chip's flash does; virtual time starts again at zero, as the chip's tick does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"

namespace ostrel_sim {

class Machine {
  public:
    Machine(sim::Options options, device::DeviceOptions device_options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Builds the next boot's simulation and device (not booted yet); false when the device
    // cannot be built (error() says why).
    bool power_on();
    // Ends the current boot: the device and its simulation are destroyed.
    void power_off();
    // Boots the firmware; actions posted during a reset reach it from now on.
    void boot();

    sim::Simulation& simulation() { return *simulation_; }
    device::Device& device() { return *device_; }
    const std::string& error() const { return error_; }

    // From any thread: into the running boot's simulation; during a reset, into the next boot's.
    void post(std::function<void()> action);
    // In the simulation (an event or a command): asserts the reset line. The run ends; the
    // controller powers the machine off and on again.
    void assert_reset();
    // The current run ended for a reset, not for good.
    bool reset_asserted() const { return reset_asserted_; }
    unsigned boots() const { return boots_; }

  private:
    sim::Options options_;
    device::DeviceOptions device_options_;
    std::unique_ptr<sim::Simulation> simulation_;
    std::unique_ptr<device::Device> device_;
    std::string error_;
    bool reset_asserted_ = false;
    unsigned boots_ = 0;

    std::mutex post_mutex_;
    sim::Simulation* accepting_ = nullptr;  // null while the machine is in reset
    std::vector<std::function<void()>> held_;
};

}  // namespace ostrel_sim
