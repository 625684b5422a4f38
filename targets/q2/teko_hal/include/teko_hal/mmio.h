// The one door to the chip's registers: 8, 16 and 32-bit reads and writes at a bus address.
//
// On the chip these are volatile accesses. In the simulator every access reaches the register
// models of the chip, and a read costs a little virtual time, so that a driver spinning on a
// status bit lets the modelled hardware move on.
#pragma once

#include <cstddef>
#include <cstdint>

#if OSTREL_TARGET_SIM

uint8_t teko_hal_mmio_read8(uint32_t address);
uint16_t teko_hal_mmio_read16(uint32_t address);
uint32_t teko_hal_mmio_read32(uint32_t address);
void teko_hal_mmio_write8(uint32_t address, uint8_t value);
void teko_hal_mmio_write16(uint32_t address, uint16_t value);
void teko_hal_mmio_write32(uint32_t address, uint32_t value);
// The address a bus master (the µDMA) uses for `size` bytes of memory at `pointer`.
uint32_t teko_hal_mmio_bus_address(const volatile void* pointer, size_t size);

#else

inline uint8_t teko_hal_mmio_read8(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}
inline uint16_t teko_hal_mmio_read16(uint32_t address) {
    return *reinterpret_cast<volatile uint16_t*>(address);
}
inline uint32_t teko_hal_mmio_read32(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
inline void teko_hal_mmio_write8(uint32_t address, uint8_t value) {
    *reinterpret_cast<volatile uint8_t*>(address) = value;
}
inline void teko_hal_mmio_write16(uint32_t address, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(address) = value;
}
inline void teko_hal_mmio_write32(uint32_t address, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(address) = value;
}
inline uint32_t teko_hal_mmio_bus_address(const volatile void* pointer, size_t /*size*/) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

#endif

inline void teko_hal_mmio_set_bits32(uint32_t address, uint32_t bits) {
    teko_hal_mmio_write32(address, teko_hal_mmio_read32(address) | bits);
}

inline void teko_hal_mmio_clear_bits32(uint32_t address, uint32_t bits) {
    teko_hal_mmio_write32(address, teko_hal_mmio_read32(address) & ~bits);
}

// Replaces the bits of `mask` with those of `value` (already shifted into place).
inline void teko_hal_mmio_modify32(uint32_t address, uint32_t mask, uint32_t value) {
    teko_hal_mmio_write32(address, (teko_hal_mmio_read32(address) & ~mask) | (value & mask));
}
