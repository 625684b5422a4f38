// The simulated NWP's common flash: the 20 KiB region behind the two common-flash commands,
// persisted as one file of the device's state directory.
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "flash_sim.h"
#include "nwp/flash.h"
#include "state_file.h"

namespace nwp {
namespace {

// Appended to the state directory given to flash_reset.
constexpr char kStateFile[] = "/nwp_common_flash.bin";

// Lets `after` more commands of one kind pass, then makes the next `count` fail. After that, every
// command passes again.
struct Fault {
    uint32_t after = 0;
    uint32_t count = 0;
};

// One process-wide region that starts erased to 0xFF. faults and served are indexed by
// FlashCommand: kRead is 0 and kWrite is 1.
struct CommonFlash {
    std::mutex mutex;
    std::array<uint8_t, SL_SI91X_COMMON_FLASH_SIZE> bytes;
    std::string path;
    bool fresh = true;
    Fault faults[2];
    uint32_t served[2] = {0, 0};

    CommonFlash() { bytes.fill(0xFF); }

    // Rewrites the whole region on every change. An empty path means no backing file, and open or
    // write errors are ignored.
    void persist() {
        if (path.empty()) {
            return;
        }
        FILE* file = open_state_file(path);
        if (file == nullptr) {
            return;
        }
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    // True only when the file supplies the whole region. A short file leaves partly loaded bytes,
    // which flash_reset then erases.
    bool load() {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return false;
        }
        bool complete = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
        std::fclose(file);
        return complete;
    }

    // True when this command is to fail.
    bool take_fault(FlashCommand command) {
        // With after 2 and count 1, commands one and two pass, the third fails, and later ones
        // pass. Every call is counted in served, including faulted ones and ones later rejected
        // for bad parameters.
        auto index = static_cast<size_t>(command);
        Fault& fault = faults[index];
        served[index]++;
        if (fault.count == 0) {
            return false;
        }
        if (fault.after > 0) {
            fault.after--;
            return false;
        }
        fault.count--;
        return true;
    }
};

CommonFlash& flash() {
    static CommonFlash instance;
    return instance;
}

// Checking the address first keeps the subtraction from wrapping. An address equal to the region
// size passes only with length 0.
bool in_region(uint32_t address, size_t length) {
    return address <= SL_SI91X_COMMON_FLASH_SIZE && length <= SL_SI91X_COMMON_FLASH_SIZE - address;
}

}  // namespace

void flash_reset(const std::string& state_dir) {
    CommonFlash& f = flash();
    std::lock_guard lock(f.mutex);
    f.bytes.fill(0xFF);
    f.faults[0] = f.faults[1] = {};
    f.served[0] = f.served[1] = 0;
    f.path = state_dir.empty() ? std::string() : state_dir + kStateFile;
    // A missing or short file counts as fresh. The region is erased again and written out at once,
    // so the next reset finds a full file.
    f.fresh = f.path.empty() || !f.load();
    if (f.fresh) {
        f.bytes.fill(0xFF);
        f.persist();
    }
}

bool flash_is_fresh() {
    std::lock_guard lock(flash().mutex);
    return flash().fresh;
}

std::vector<uint8_t> flash_contents() {
    CommonFlash& f = flash();
    std::lock_guard lock(f.mutex);
    return {f.bytes.begin(), f.bytes.end()};
}

void flash_store(uint32_t address, std::span<const uint8_t> bytes) {
    CommonFlash& f = flash();
    std::lock_guard lock(f.mutex);
    if (!in_region(address, bytes.size())) {
        return;
    }
    // Copies directly, with no bit clearing, no injected faults and no command count.
    std::copy(bytes.begin(), bytes.end(), f.bytes.begin() + address);
    f.persist();
}

void flash_fail(FlashCommand command, uint32_t after, uint32_t count) {
    CommonFlash& f = flash();
    std::lock_guard lock(f.mutex);
    f.faults[static_cast<size_t>(command)] = {after, count};
}

uint32_t flash_command_count(FlashCommand command) {
    CommonFlash& f = flash();
    std::lock_guard lock(f.mutex);
    return f.served[static_cast<size_t>(command)];
}

}  // namespace nwp

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                  uint8_t* output_buffer) {
    nwp::CommonFlash& f = nwp::flash();
    std::lock_guard lock(f.mutex);
    // Injected faults come before the parameter checks, so an invalid command can still use up a
    // fault.
    if (f.take_fault(nwp::FlashCommand::kRead)) {
        return SL_STATUS_FAIL;
    }
    if (output_buffer == nullptr || !nwp::in_region(address, length)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    std::copy_n(f.bytes.begin() + address, length, output_buffer);
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                   const uint8_t* write_data,
                                                   uint32_t write_data_length,
                                                   uint8_t flash_sector_erase_enable) {
    nwp::CommonFlash& f = nwp::flash();
    std::lock_guard lock(f.mutex);
    if (f.take_fault(nwp::FlashCommand::kWrite)) {
        return SL_STATUS_FAIL;
    }
    if (!nwp::in_region(write_address, write_data_length)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    auto target = f.bytes.begin() + write_address;
    if (flash_sector_erase_enable != 0) {
        // Erase works on whole sectors only, and both the address and the length must be aligned.
        if (write_address % SL_SI91X_COMMON_FLASH_SECTOR_SIZE != 0 ||
            write_data_length % SL_SI91X_COMMON_FLASH_SECTOR_SIZE != 0) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        std::fill_n(target, write_data_length, 0xFF);
    } else {
        if (write_data == nullptr) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        // Programming only clears bits.
        for (uint32_t i = 0; i < write_data_length; ++i) {
            // AND-ing means a 1 bit can only return through an erase. For example, programming
            // 0x3C over 0xF0 leaves 0x30.
            target[i] &= write_data[i];
        }
    }
    // Persisted after each successful erase or program.
    f.persist();
    return SL_STATUS_OK;
}
