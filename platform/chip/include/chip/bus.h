// The chip's address map as the simulator sees it: register blocks of the peripheral models, and
// windows onto host memory for the bus masters (the µDMA reads and writes firmware buffers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace chip {

// A block of registers. `width` is the access size in bytes: 1, 2 or 4.
class Device {
  public:
    virtual ~Device() = default;
    virtual uint32_t read(uint32_t offset, unsigned width) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
};

// A block of 32-bit registers. Narrower reads take their part of the word; narrower writes are
// merged into the word as it reads without side effects (`peek32`).
class WordDevice : public Device {
  public:
    uint32_t read(uint32_t offset, unsigned width) final;
    void write(uint32_t offset, uint32_t value, unsigned width) final;

  protected:
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
    virtual uint32_t peek32(uint32_t offset) { return read32(offset); }
};

// Registers that only hold what was written (set-up registers whose effect is not modelled).
class RegisterFile : public WordDevice {
  public:
    uint32_t value(uint32_t offset) const;
    void set(uint32_t offset, uint32_t value) { words_[offset & ~3u] = value; }

  protected:
    uint32_t read32(uint32_t offset) override { return value(offset); }
    void write32(uint32_t offset, uint32_t value) override { set(offset, value); }

  private:
    std::map<uint32_t, uint32_t> words_;
};

// Registers given by two functions; handy for small register blocks of a larger model.
class FunctionDevice : public WordDevice {
  public:
    FunctionDevice(std::function<uint32_t(uint32_t)> reader,
                   std::function<void(uint32_t, uint32_t)> writer)
        : reader_(std::move(reader)), writer_(std::move(writer)) {}

  protected:
    uint32_t read32(uint32_t offset) override { return reader_(offset); }
    void write32(uint32_t offset, uint32_t value) override { writer_(offset, value); }

  private:
    std::function<uint32_t(uint32_t)> reader_;
    std::function<void(uint32_t, uint32_t)> writer_;
};

class Bus {
  public:
    // Host memory handed to bus masters appears from this address on.
    static constexpr uint32_t kMemoryWindowBase = 0x60000000;
    static constexpr uint32_t kMemoryWindowEnd = 0xA0000000;

    void map(uint32_t base, uint32_t size, Device* device);

    // An access to an address nothing answers halts the simulated CPU (a bus fault).
    uint32_t read(uint32_t address, unsigned width);
    void write(uint32_t address, uint32_t value, unsigned width);

    // A bus address for `size` bytes of host memory at `pointer`; the range stays contiguous.
    uint32_t bus_address(const volatile void* pointer, size_t size);
    // The host memory behind `size` bytes at a bus address, or null when not all of it is mapped.
    uint8_t* memory(uint32_t address, size_t size) const;

  private:
    struct Region {
        uint32_t size;
        Device* device;
    };
    struct Window {
        uintptr_t host_page;
        uint32_t bus_page;
        uint32_t pages;
    };
    static constexpr unsigned kPageShift = 12;

    using RegionEntry = std::pair<const uint32_t, Region>;

    const RegionEntry* find(uint32_t address) const;
    const RegionEntry* find_uncached(uint32_t address) const;
    const Window* window_at(uint32_t page) const;
    bool may_be_register(uint32_t address) const;
    [[noreturn]] void fault(const char* what, uint32_t address);

    std::map<uint32_t, Region> regions_;
    std::map<uintptr_t, Window> windows_by_host_;  // keyed by the first host page
    std::map<uint32_t, Window> windows_by_bus_;    // keyed by the first bus page
    uint32_t next_bus_page_ = kMemoryWindowBase >> kPageShift;
    std::string fault_message_;
    // Accesses come in runs on one register block or buffer (a DMA moves a buffer through a
    // UART, with the descriptor table beside it): the last region and the last two windows hit
    // answer most of them without a search. Map nodes stay put, and windows are never removed.
    // The last region found answers for [its base, `last_region_end_`): up to its end or the next
    // region's base, whichever comes first, as only there the search would find it again.
    mutable const RegionEntry* last_region_ = nullptr;
    mutable uint64_t last_region_end_ = 0;
    mutable std::array<const Window*, 2> last_windows_{};
    bool region_in_memory_window_ = false;
};

}  // namespace chip
