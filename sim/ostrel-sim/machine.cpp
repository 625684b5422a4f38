/*
 * Runs one boot at a time: power_on builds a fresh simulation and device, boot starts the firmware
 * and opens the posting gate, assert_reset closes it and stops the run, and power_off tears both
 * down. Actions posted while the gate is closed wait in held_ and reach the next boot's simulation
 * once boot() runs.
 */
#include "machine.h"

namespace ostrel_sim {

Machine::Machine(sim::Options options, device::DeviceOptions device_options)
    : options_(options), device_options_(std::move(device_options)) {}

Machine::~Machine() {
    power_off();
}

bool Machine::power_on() {
    simulation_ = std::make_unique<sim::Simulation>(options_);
    device_ = std::make_unique<device::Device>(*simulation_, device_options_);
    // Cleared so that the new boot does not report the previous boot's reset.
    reset_asserted_ = false;
    if (!device_->ok()) {
        error_ = device_->error();
        return false;
    }
    return true;
}

void Machine::power_off() {
    {
        std::lock_guard lock(post_mutex_);
        accepting_ = nullptr;
    }
    // The device's models schedule into the simulation: they go first.
    device_.reset();
    simulation_.reset();
}

void Machine::boot() {
    device_->boot();
    ++boots_;
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(post_mutex_);
        accepting_ = simulation_.get();
        // The swap empties held_ under the lock, so the list is not touched by post() while it is
        // replayed.
        held.swap(held_);
    }
    for (auto& action : held) {
        simulation_->post_external(std::move(action));
    }
}

void Machine::post(std::function<void()> action) {
    std::lock_guard lock(post_mutex_);
    if (accepting_ != nullptr) {
        accepting_->post_external(std::move(action));
    } else {
        held_.push_back(std::move(action));
    }
}

void Machine::assert_reset() {
    {
        std::lock_guard lock(post_mutex_);
        // Closed before the stop, so that actions posted from here on wait for the next boot
        // instead of reaching this simulation, which is destroyed.
        accepting_ = nullptr;
    }
    reset_asserted_ = true;
    simulation_->request_stop();
}

}  // namespace ostrel_sim
