/*
 * Models the processor's system control and debug registers as stored words, with a few addresses
 * given live behaviour. The DWT cycle counter is derived from the CPU model's cycle count minus a
 * saved base. DHCSR reports whether a debugger is attached. Writes to SysTick control, the SysTick
 * priority byte in SHPR3 and an AIRCR reset request are passed to the CPU model; all other offsets
 * are plain storage.
 */
#include "chip/core.h"

#include "kernel/cpu.h"
#include "teko_hal/soc.h"

namespace chip {

namespace {

// Register offsets are taken relative to kBase, so soc addresses can index registers_ directly.
constexpr uint32_t offset_of(uint32_t address) {
    return address - Core::kBase;
}

}  // namespace

bool Core::cycle_counter_enabled() const {
    // The counter runs only while both gates are open: trace enable in DEMCR and cycle-count
    // enable in DWT_CTRL.
    return (registers_.value(offset_of(soc::kCoreDemcr)) & soc::kCoreDemcrTrcEna) &&
           (registers_.value(offset_of(soc::kDwtCtrl)) & soc::kDwtCtrlCycCntEna);
}

void Core::set_fault_status(uint32_t cfsr, uint32_t mmfar, uint32_t bfar) {
    registers_.set(offset_of(soc::kScbCfsr), cfsr);
    registers_.set(offset_of(soc::kScbMmfar), mmfar);
    registers_.set(offset_of(soc::kScbBfar), bfar);
}

uint8_t Core::system_handler_priority(uint32_t exception) const {
    // SHPR holds one priority byte per system exception, starting from exception 4. For exception
    // 11: byte 7, the word at SHPR1 + 4, shifted right by 24.
    const uint32_t byte = exception - 4;
    const uint32_t word = registers_.value(offset_of(soc::kScbShpr1) + (byte & ~3u));
    return static_cast<uint8_t>(word >> (8 * (byte & 3u)));
}

uint32_t Core::read32(uint32_t offset) {
    const uint32_t address = kBase + offset;
    if (address == soc::kDwtCyccnt) {
        // While the counter runs, the value is the live cycle count minus the base; while stopped,
        // the last stored value is returned.
        return cycle_counter_enabled() ? cpu_cycle_count() - cycle_base_ : registers_.value(offset);
    }
    if (address == soc::kCoreDhcsr) {
        return cpu_debugger_attached() ? soc::kCoreDhcsrDebugEn : 0;
    }
    return registers_.value(offset);
}

void Core::write32(uint32_t offset, uint32_t value) {
    const uint32_t address = kBase + offset;
    if (address == soc::kDwtCyccnt) {
        // Setting base = now − value makes the next read return exactly value, and unsigned
        // wraparound keeps this correct across overflow.
        cycle_base_ = cpu_cycle_count() - value;
        registers_.set(offset, value);
        return;
    }
    if (address == soc::kDwtCtrl && (value & soc::kDwtCtrlCycCntEna) && !cycle_counter_enabled()) {
        // The counter resumes from the value it held when it stopped.
        cycle_base_ = cpu_cycle_count() - registers_.value(offset_of(soc::kDwtCyccnt));
    }
    if (address == soc::kSysTickCtrl) {
        constexpr uint32_t kTicking = soc::kSysTickCtrlEnable | soc::kSysTickCtrlTickInt;
        cpu_systick_set_enabled((value & kTicking) == kTicking);
    }
    if (address == soc::kScbShpr3) {
        // The top byte of SHPR3 is exception 15's priority, the same byte
        // system_handler_priority(15) reads.
        cpu_systick_set_priority(value >> 24);
    }
    // A reset needs both the key in the upper half and SYSRESETREQ; any other AIRCR write is only
    // stored.
    if (address == soc::kScbAircr && (value & 0xFFFF0000u) == soc::kScbAircrVectKey &&
        (value & soc::kScbAircrSysResetReq)) {
        cpu_halt("System reset requested");
    }
    registers_.set(offset, value);
}

}  // namespace chip
