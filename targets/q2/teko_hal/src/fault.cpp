// Fault exceptions: a short account of the fault status on the log output, then the crash report.
#include <iterator>

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"

namespace {

// MemManage faults whose recorded address lies below 0x100000 are reported as null dereferences.
constexpr uint32_t kNullPageEnd = 0x100000;

struct FaultBit {
    uint32_t bit;
    const char* line;
};

// Prints the line for every set bit in table order, so one fault can print several lines.
void print_bits(uint32_t status, const FaultBit* bits, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (status & bits[i].bit) {
            teko_log_puts(bits[i].line);
        }
    }
}

}  // namespace

TEKO_HAL_RAM_CODE void teko_hal_fault_hard() {
    teko_crash("HardFault");
}

TEKO_HAL_RAM_CODE void teko_hal_fault_nmi() {
    teko_crash("NMIHandler");
}

// The fault address is used only when the valid bit says the address register holds one. Otherwise
// a stacking error is reported before the generic MemManage crash. For example, address 0x20 is
// reported as a null dereference, while 0x100000 is reported as an MPU fault.
TEKO_HAL_RAM_CODE void teko_hal_fault_mem_manage() {
    const uint32_t cfsr = teko_hal_mmio_read32(soc::kScbCfsr);
    if (cfsr & soc::kCfsrMmarValid) {
        if (teko_hal_mmio_read32(soc::kScbMmfar) < kNullPageEnd) {
            teko_crash("NULL pointer dereference");
        }
        teko_crash("MPU fault, possibly stack overflow");
    }
    if (cfsr & soc::kCfsrMStkErr) {
        teko_crash("MemManage fault, possibly stack overflow");
    }
    teko_crash("MemManage");
}

TEKO_HAL_RAM_CODE void teko_hal_fault_bus() {
    static constexpr FaultBit kBits[] = {
        {soc::kCfsrLspErr, " - lazy stacking for exception entry\r\n"},
        {soc::kCfsrStkErr, " - stacking for exception entry\r\n"},
        {soc::kCfsrUnstkErr, " - unstacking for exception return\r\n"},
        {soc::kCfsrImpreciseErr, " - imprecise data access\r\n"},
        {soc::kCfsrPreciseErr, " - precise data access\r\n"},
        {soc::kCfsrIBusErr, " - instruction\r\n"},
    };
    const uint32_t cfsr = teko_hal_mmio_read32(soc::kScbCfsr);
    // The escape sequence turns the text red until the reset written just before the crash.
    teko_log_puts("\r\n\033[0;31mBus fault:\r\n");
    print_bits(cfsr, kBits, std::size(kBits));
    // The address is printed only when the bus-fault address register is marked valid. Here only
    // address 0 is flagged as a null dereference, not the whole low range that MemManage uses.
    if (cfsr & soc::kCfsrBfarValid) {
        const uint32_t address = teko_hal_mmio_read32(soc::kScbBfar);
        teko_log_puts(" -- at 0x");
        teko_log_puthex32(address);
        teko_log_puts("\r\n");
        if (address == 0) {
            teko_log_puts(" -- NULL pointer dereference");
        }
    }
    teko_log_puts("\033[0m\r\n");
    teko_crash("BusFault");
}

TEKO_HAL_RAM_CODE void teko_hal_fault_usage() {
    static constexpr FaultBit kBits[] = {
        {soc::kCfsrDivByZero, " - division by zero\r\n"},
        {soc::kCfsrUnaligned, " - unaligned access\r\n"},
        {soc::kCfsrNoCp, " - no coprocessor\r\n"},
        {soc::kCfsrInvPc, " - invalid PC\r\n"},
        {soc::kCfsrInvState, " - invalid state\r\n"},
        {soc::kCfsrUndefInstr, " - undefined instruction\r\n"},
    };
    const uint32_t cfsr = teko_hal_mmio_read32(soc::kScbCfsr);
    teko_log_puts("\r\n\033[0;31mUsage fault\r\n");
    print_bits(cfsr, kBits, std::size(kBits));
    // This line is printed for every usage fault, whichever bits are set.
    teko_log_puts("possible stack overflow\r\n");
    teko_log_puts("\033[0m");
    teko_crash("UsageFault");
}
