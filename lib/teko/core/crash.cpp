// The crash report: every fatal condition of the firmware ends here.
#include <cstdint>
#include <cstring>

#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "log_internal.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko_hal/cpu.h"
#include "teko_hal/interrupt.h"
#include "teko_hal/platform.h"

// Kept under these names so that a debugger finds them after a halt.
const char* __teko_check_message = nullptr;
uint32_t __teko_check_registers[13] = {};

namespace {

constexpr size_t kRegisterCount = 12;  // r0..r11; the link register follows them
constexpr size_t kLinkRegister = 12;

// The message may live in memory that the crash is about to make meaningless (a stack, a freed
// block), so the report keeps its own copy for the controller.
char crash_message[160];
bool crashing = false;

const char* message_text(const char* message) {
    if (message == TEKO_CRASH_CODE_FATAL) {
        return "Fatal Error";
    }
    if (message == TEKO_CRASH_CODE_ASSERT) {
        return "teko_assert failed";
    }
    if (message == TEKO_CRASH_CODE_CHECK) {
        return "teko_check failed";
    }
    return message;
}

void put(const char* text) {
    teko_log_tx_unlocked(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void put_number(uint32_t value, uint32_t base) {
    char text[11];
    teko_log_format_u32(value, base, text);
    put(text);
}

void put_context_name(bool in_isr) {
    if (in_isr) {
        const uint32_t exception = cpu_exception_number();
        const char* name = teko_hal_interrupt_get_name(exception);
        put("[ISR ");
        if (name != nullptr) {
            put(name);
        } else {
            put_number(exception, 10);
        }
        put("] ");
        return;
    }
    if (kernel_task_current() == nullptr) {
        put("[main] ");
        return;
    }
    put("[");
    put(kernel_task_name(nullptr));
    put("] ");
}

void put_registers() {
    for (uint32_t i = 0; i < kRegisterCount; ++i) {
        put("\r\n\tr");
        put_number(i, 10);
        put(" : ");
        put_number(__teko_check_registers[i], 16);
    }
    put("\r\n\tlr : ");
    put_number(__teko_check_registers[kLinkRegister], 16);
}

void put_memory(bool in_isr) {
    if (!in_isr) {
        KernelTask* task = kernel_task_current();
        const uint32_t watermark =
            task != nullptr ? kernel_task_stack_high_water(task) * sizeof(uint32_t) : 0;
        put("\r\n\tstack watermark: ");
        put_number(watermark, 10);
    }
    put("\r\n\t     heap total: ");
    put_number(static_cast<uint32_t>(memmgr_get_total_heap()), 10);
    put("\r\n\t      heap free: ");
    put_number(static_cast<uint32_t>(memmgr_get_free_heap()), 10);
    put("\r\n\t heap watermark: ");
    put_number(static_cast<uint32_t>(memmgr_get_minimum_free_heap()), 10);
    put("\r\n\n");
}

bool points_into_firmware_image(const char* text) {
    const auto address = reinterpret_cast<uintptr_t>(text);
    return address >= teko_hal_flash_get_base() && address < teko_hal_flash_get_free_end_address();
}

[[noreturn]] void reboot(const char* text) {
    teko_hal_nvm_set_fault_data(points_into_firmware_image(text) ? text : "Check serial logs");
    put("\r\nRebooting system.\r\n");
    put("\x1b[0m\r\n");
    teko_hal_power_reset();
    cpu_halt(crash_message);  // a reset that returns leaves nothing sensible to run
}

[[noreturn]] void halt(const char* text) {
    put("\r\nSystem halted. Connect debugger for more info\r\n");
    put("\x1b[0m\r\n");
    teko_hal_debug_enable();
    cpu_halt(text);
}

}  // namespace

void teko_crash_reset() {
    crashing = false;
    crash_message[0] = '\0';
    __teko_check_message = nullptr;
    memset(__teko_check_registers, 0, sizeof(__teko_check_registers));
}

const char* teko_crash_get_message() {
    return crash_message;
}

void __teko_crash_implementation(const char* message) {
    cpu_interrupts_disable();
    const char* text = message_text(message);
    if (crashing) {
        // A handler crashed while the report was being written: the first report stands.
        cpu_halt(crash_message);
    }
    crashing = true;
    __teko_check_message = message;
    // The host keeps no r0..r11 or link register of the crashing code that could be read here;
    // the report shows them as zeros.
    memset(__teko_check_registers, 0, sizeof(__teko_check_registers));
    strncpy(crash_message, text, sizeof(crash_message) - 1);
    crash_message[sizeof(crash_message) - 1] = '\0';

    const bool in_isr = cpu_in_interrupt();
    put("\r\n\x1b[0;31m[CRASH]");
    put_context_name(in_isr);
    put(text);
    put_registers();
    put_memory(in_isr);

    if (teko_crash_handler(cpu_debugger_attached())) {
        reboot(text);
    }
    halt(crash_message);
}

extern "C" [[noreturn]] void teko_libc_abort() {
    teko_crash("AbortHandler");
}

extern "C" [[noreturn]] void teko_libc_assert_fail(const char* assertion, const char* /*file*/,
                                                   unsigned int /*line*/,
                                                   const char* /*function*/) {
    teko_crash(assertion != nullptr ? assertion : "Fatal Error");
}
