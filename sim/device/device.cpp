#include "device/device.h"

#include "ble_bonds_sim.h"
#include "ble_central.h"
#include "ble_controller.h"
#include "crypto_sim.h"
#include "flash_world.h"
#include "identity_sim.h"
#include "q2/firmware.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"
#include "world.h"

namespace device {

// Receives the log port's bytes: the firmware's log lines, banner and crash report.
class Device::LogSink : public chip::SerialPeer {
  public:
    explicit LogSink(Device& device) : device_(device) {}
    void on_uart_byte(uint8_t byte) override {
        if (device_.options_.log_output != nullptr) {
            std::fputc(byte, device_.options_.log_output);
            if (byte == '\n') {
                std::fflush(device_.options_.log_output);
            }
        }
        if (device_.options_.keep_log) {
            device_.log_.push_back(static_cast<char>(byte));
        }
    }

  private:
    Device& device_;
};

Device::Device(sim::Simulation& simulation, DeviceOptions options)
    : simulation_(simulation),
      options_(std::move(options)),
      chip_(std::make_unique<chip::Chip>(simulation)),
      log_sink_(std::make_unique<LogSink>(*this)) {
    chip_->ulp_uart().attach(log_sink_.get());
    // The log port is transmit-only; the far end is always ready to receive.
    chip_->ulp_uart().peer_set_rts(true);
    load_world();
}

void Device::load_world() {
    std::string error;
    auto world = nwp::World::load(options_.world, &error);
    if (!world) {
        error_ = error;
        return;
    }
    world_ = std::make_unique<nwp::World>(std::move(*world));
    wifi_radio_ = nwp::make_wifi_radio(simulation_, *world_, &error);
    if (!wifi_radio_) {
        error_ = error;
        return;
    }
    ble_controller_ = nwp::make_ble_controller(simulation_, *world_, &error);
    if (!ble_controller_) {
        error_ = world_->origin() + ": " + error;
        return;
    }
    // What the NWP tells about itself, and the chip's boot record.
    if (!nwp::identity_apply_world(world_->section("identity"), chip_->boot_record(), &error)) {
        error_ = world_->origin() + ": " + error;
        return;
    }
    // The NWP's flash, object store and crypto engines: what the state directory keeps, or a
    // fresh device seeded from the world's "keys" section.
    nwp::ble_bonds_attach(*ble_controller_, options_.state_dir);
    nwp::storage_start(options_.state_dir);
    chip_->rng().seed_for_boot(nwp::crypto_boot_number());
    const nlohmann::json& keys = world_->section("keys");
    if (!keys.is_null() && !nwp::storage_apply_world(keys, &error)) {
        error_ = error;
    }
}

Device::~Device() {
    chip_->ulp_uart().attach(nullptr);
    wifi_radio_.reset();
    ble_controller_.reset();
}

nwp::BleCentral& Device::ble_central(size_t index) {
    return ble_controller_->central(index);
}

nwp::BleCentral* Device::ble_central(const std::string& name) {
    return ble_controller_->find_central(name);
}

void Device::boot() {
    if (!ok()) {
        std::fprintf(stderr, "device: not booting: %s\n", error_.c_str());
        std::abort();
    }
    // The firmware heap is one region per process: every boot starts it afresh, as a reset does.
    memmgr_heap_reset();
    simulation_.boot([] { ostrel_firmware_main(); });
}

bool Device::run_until_log(const std::string& text, sim::Nanoseconds deadline, size_t from) {
    auto found = [&] { return log_.find(text, from) != std::string::npos; };
    if (found()) {
        return true;
    }
    simulation_.run_until(found, deadline);
    return found();
}

}  // namespace device
