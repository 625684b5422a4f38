// The simulator's side of the firmware's register accessors.
#include "teko_hal/mmio.h"

#include <cstdio>
#include <cstdlib>

#include "chip/chip.h"
#include "kernel/cpu.h"

namespace {

chip::Bus& bus() {
    chip::Chip* chip = chip::Chip::current();
    if (chip == nullptr) {
        std::fprintf(stderr, "chip: register access without a chip model\n");
        std::abort();
    }
    return chip->bus();
}

// Reading a register is how drivers wait for hardware; each read lets a little time pass.
uint32_t polled_read(uint32_t address, unsigned width) {
    chip::Bus& target = bus();
    cpu_busy_wait_step();
    return target.read(address, width);
}

}  // namespace

uint8_t teko_hal_mmio_read8(uint32_t address) {
    return static_cast<uint8_t>(polled_read(address, 1));
}

uint16_t teko_hal_mmio_read16(uint32_t address) {
    return static_cast<uint16_t>(polled_read(address, 2));
}

uint32_t teko_hal_mmio_read32(uint32_t address) {
    return polled_read(address, 4);
}

void teko_hal_mmio_write8(uint32_t address, uint8_t value) {
    bus().write(address, value, 1);
}

void teko_hal_mmio_write16(uint32_t address, uint16_t value) {
    bus().write(address, value, 2);
}

void teko_hal_mmio_write32(uint32_t address, uint32_t value) {
    bus().write(address, value, 4);
}

uint32_t teko_hal_mmio_bus_address(const volatile void* pointer, size_t size) {
    return bus().bus_address(pointer, size);
}
