/*
 * Tests for the platform, bus, random, interrupt and fault code, each running its body through
 * run_in_thread on the simulated chip. A body that returns normally ends with kCondition; a crash,
 * a failed teko_check or a core reset ends with kHalted and leaves its text in halt_message, and
 * everything logged lands in run.log. EXPECT failures inside a body do not end the run, so the
 * stop reason is checked after every run. Register values the HAL wrote are read back through
 * hal_test::chip().
 */
#include "teko_hal/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "hal_internal.h"
#include "hal_test_support.h"
#include "nwp/mcu.h"
#include "teko/core/log.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/bus.h"
#include "teko_hal/cpu.h"
#include "teko_hal/interrupt.h"
#include "teko_hal/random.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::HasSubstr;

TEST(HalPlatform, CycleCounterRunsAtTheCoreClock) {
    uint32_t per_us = 0;
    uint32_t elapsed = 0;
    auto run = run_in_thread([&] {
        per_us = teko_hal_cpu_get_cycles_per_us();
        const uint32_t start = teko_hal_cpu_get_cycle_count();
        teko_delay_ms(10);
        elapsed = teko_hal_cpu_get_cycle_count() - start;
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
    // 180 cycles per microsecond is the 180 MHz core clock. With the SysTick reload of 179,999
    // checked below, a tick is 180,000 cycles, so 11 ticks come to 1,980,000 cycles, and the
    // tolerance is one tick either way.
    EXPECT_EQ(per_us, 180u);
    // teko_delay_ms(10) blocks for 11 ticks.
    EXPECT_NEAR(elapsed, 11'000u * 180u, 1'000u * 180u);
}

TEST(HalPlatform, FixedAnswers) {
    auto run = run_in_thread([] {
        EXPECT_EQ(teko_hal_nvm_get_boot_mode(), TekoHalRtcBootModeDummy);
        EXPECT_EQ(teko_hal_flash_get_base(), 0x8000000u);
        // Only the order is checked: the free area must end above the flash base.
        EXPECT_GT(teko_hal_flash_get_free_end_address(), teko_hal_flash_get_base());
        teko_hal_nvm_set_fault_data("ignored");
        teko_hal_debug_enable();
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition);
}

// Runs teko_hal_init with a recorder attached to the ULP UART, then checks the clock, SysTick,
// priority, setup-register and baud values, the init log lines, and that log text reaches the
// recorder.
TEST(HalPlatform, InitBringsUpClocksTickAndLogPort) {
    hal_test::PeerRecorder log_port;
    auto run = run_in_thread([&] {
        hal_test::chip().ulp_uart().attach(&log_port);
        teko_hal_init();
        TEKO_LOG_I("Test", "on the log port");
        teko_delay_ms(5);  // the last bytes leave the FIFO
        EXPECT_EQ(SystemCoreClock, 180'000'000u);
        chip::Chip& c = hal_test::chip();
        EXPECT_EQ(c.clocks().core_clock_hz(), 180'000'000u);
        EXPECT_EQ(c.clocks().intf_pll_hz(), 160'000'000u);
        // A reload of 179,999 counts 180,000 core cycles per tick, which is one millisecond at 180
        // MHz.
        EXPECT_EQ(c.core().systick_load(), 179'999u);
        // Priorities come back from the core model in shifted form, so level 15 reads as 60.
        EXPECT_EQ(c.core().system_handler_priority(soc::kExceptionSysTick), 15u << 2);
        EXPECT_EQ(c.core().system_handler_priority(soc::kExceptionPendSv), 15u << 2);
        EXPECT_EQ(c.setup_register(soc::kClockSetupRegister0), 0x00200000u);
        EXPECT_EQ(c.setup_register(soc::kClockSetupRegister1), 0x10u);
        EXPECT_EQ(c.setup_register(soc::kClockSetupRegister3), 1u << 18);
        // This is the same value resources.cpp writes as kPadSelect0 during early init.
        EXPECT_EQ(c.setup_register(soc::kPadSelectRegister0), 0x003FFDFEu);
        EXPECT_EQ(c.ulp_uart().baud(), 230'400u);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    // [TekoHalOs] is logged by teko_hal_os_init, which runs from teko_hal_init_early rather than
    // from teko_hal_init.
    for (const char* tag :
         {"[TekoHalOs]", "[TekoHalClock]", "[TekoHalInterrupt]", "[TekoHalResources]"}) {
        EXPECT_THAT(run.log, HasSubstr(tag));
    }
    // The RNG line is a debug-level message from teko_hal_random_init, and \x1b[0m is the ANSI
    // reset that comes before the message text.
    EXPECT_THAT(run.log, HasSubstr("[RNG] \x1b[0mInitializing RNG"));
    // Lines on the log port end with CR LF.
    EXPECT_THAT(log_port.text(), HasSubstr("[Test] \x1b[0mon the log port\r\n"));
}

TEST(HalPlatform, PowerResetStopsTheCore) {
    // teko_hal_power_reset writes the reset request to AIRCR and then spins, and the simulator
    // halts the run with the message checked next.
    auto run = run_in_thread([] { teko_hal_power_reset(); });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_EQ(run.halt_message, "System reset requested");
}

// Each case runs as its own thread run, and a failed bus check shows as a kHalted run whose
// message names teko_check.
TEST(HalBus, EnableAndDisableAreChecked) {
    struct Case {
        const char* name;
        void (*body)();
        bool crashes;
    };
    const Case cases[] = {
        {"enable twice",
         [] {
             teko_hal_bus_enable(TekoHalBusQEI_PCLK);
             // The second enable of a bus that is already on fails the check.
             teko_hal_bus_enable(TekoHalBusQEI_PCLK);
         },
         true},
        {"disable while off", [] { teko_hal_bus_disable(TekoHalBusUSART2_PCLK); }, true},
        {"out of range", [] { teko_hal_bus_enable(TekoHalBusMAX); }, true},
        {"off and on again",
         [] {
             teko_hal_bus_enable(TekoHalBusUlpPCM);
             teko_hal_bus_disable(TekoHalBusUlpPCM);
             teko_hal_bus_enable(TekoHalBusUlpPCM);
             EXPECT_TRUE(teko_hal_bus_is_enabled(TekoHalBusUlpPCM));
             EXPECT_TRUE(hal_test::chip().clocks().enabled(3) & (1u << 27));
         },
         false},
        {"a bus without a bit is ignored",
         [] {
             // TekoHalBusRMII_SOFT_RESET can be enabled twice and disabled without any check
             // firing, unlike the other buses here.
             teko_hal_bus_enable(TekoHalBusRMII_SOFT_RESET);
             teko_hal_bus_enable(TekoHalBusRMII_SOFT_RESET);
             teko_hal_bus_disable(TekoHalBusRMII_SOFT_RESET);
         },
         false},
    };
    for (const Case& c : cases) {
        auto run = run_in_thread(c.body);
        if (c.crashes) {
            EXPECT_EQ(run.reason, sim::StopReason::kHalted) << c.name;
            EXPECT_THAT(run.halt_message, HasSubstr("teko_check failed")) << c.name;
        } else {
            EXPECT_EQ(run.reason, sim::StopReason::kCondition) << c.name << run.halt_message;
        }
    }
}

// Five bytes need two 32-bit reads. The second word supplies only byte 4, so bytes 5 and 6 keep
// their 0xEE fill.
TEST(HalRandom, FillsWholeWordsThenThePartialOne) {
    std::array<uint8_t, 8> buffer{};
    uint64_t words = 0;
    auto run = run_in_thread([&] {
        teko_hal_bus_enable(TekoHalBusHWRNG_PCLK);
        buffer.fill(0xEE);
        teko_hal_random_fill_buf(buffer.data(), 5);
        words = hal_test::chip().rng().words_read();
        // The fill turns the generator off again once it is done.
        EXPECT_FALSE(hal_test::chip().rng().enabled());
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition);
    EXPECT_EQ(words, 2u);
    EXPECT_EQ(buffer[5], 0xEE);
    EXPECT_EQ(buffer[6], 0xEE);
    // All five random bytes matching the fill has a chance of 1 in 2^40, so this compare shows
    // that data was written.
    EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5),
              std::vector<uint8_t>(5, 0xEE));
}

// The handler adds each dispatch's weight to this sum, so the total shows how many times it ran.
int g_isr_calls;
void count_isr(void* context) {
    g_isr_calls += *static_cast<int*>(context);
}

TEST(HalInterrupt, DispatchesToTheInstalledHandler) {
    g_isr_calls = 0;
    int weight = 3;
    uint32_t time_in_isr = 0;
    auto run = run_in_thread([&] {
        teko_hal_interrupt_set_isr(TekoHalInterruptIdTimer2, count_isr, &weight);
        // set_isr installs at a default priority, read back as 10 in shifted form, and enables the
        // line.
        EXPECT_EQ(cpu_irq_priority(soc::kIrqTimer2), 10u << 2);
        EXPECT_TRUE(cpu_irq_enabled(soc::kIrqTimer2));
        // Pending the line while the handler is installed dispatches it once, adding 3.
        cpu_irq_set_pending(soc::kIrqTimer2);
        teko_hal_interrupt_set_isr(TekoHalInterruptIdTimer2, nullptr, nullptr);
        // Installing a null handler disables the line, so no further dispatch follows.
        EXPECT_FALSE(cpu_irq_enabled(soc::kIrqTimer2));
        teko_hal_interrupt_set_isr_ex(TekoHalInterruptIdTimer2, TekoHalInterruptPriorityKamiSama,
                                      count_isr, &weight);
        EXPECT_EQ(cpu_irq_priority(soc::kIrqTimer2), 4u << 2);
        time_in_isr = teko_hal_interrupt_get_time_in_isr_total();
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    // A total of 3 is exactly one dispatch of weight 3.
    EXPECT_EQ(g_isr_calls, 3);
    EXPECT_GT(time_in_isr, 0u);
}

TEST(HalInterrupt, RefusesAnOccupiedSlotAndBadPriorities) {
    int weight = 1;
    auto occupied = run_in_thread([&] {
        teko_hal_interrupt_set_isr(TekoHalInterruptIdTimer0, count_isr, &weight);
        // A second install on an occupied slot fails the check.
        teko_hal_interrupt_set_isr(TekoHalInterruptIdTimer0, count_isr, &weight);
    });
    EXPECT_THAT(occupied.halt_message, HasSubstr("teko_check failed"));
    auto priority = run_in_thread([&] {
        // set_isr_ex's check rejects the priority value 4.
        teko_hal_interrupt_set_isr_ex(TekoHalInterruptIdTimer1,
                                      static_cast<TekoHalInterruptPriority>(4), count_isr, &weight);
    });
    EXPECT_THAT(priority.halt_message, HasSubstr("teko_check failed"));
}

TEST(HalInterrupt, NamesForTheCrashReport) {
    // Names are indexed by exception number: 1 to 15 are core exceptions, and external interrupt n
    // is 16 + n.
    EXPECT_STREQ(teko_hal_interrupt_get_name(3), "HardFault");
    EXPECT_STREQ(teko_hal_interrupt_get_name(15), "SysTick");
    EXPECT_STREQ(teko_hal_interrupt_get_name(16 + 38), "USART0");
    EXPECT_STREQ(teko_hal_interrupt_get_name(16 + 49), "QEI");
    EXPECT_STREQ(teko_hal_interrupt_get_name(16 + 59), "GPIO pin 7");
    // Numbers without a name, such as 0 or any number past the last interrupt, give nullptr.
    EXPECT_EQ(teko_hal_interrupt_get_name(0), nullptr);
    EXPECT_EQ(teko_hal_interrupt_get_name(16 + 100), nullptr);
}

TEST(HalFault, BusFaultAtAddressZeroReportsANullPointer) {
    auto run = run_in_thread([] {
        // Bus fault status has the address-valid, precise and stacking bits set with address 0, so
        // the report must say NULL pointer dereference.
        hal_test::chip().core().set_fault_status(
            soc::kCfsrBfarValid | soc::kCfsrPreciseErr | soc::kCfsrStkErr, 0, 0);
        teko_hal_fault_bus();
    });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_THAT(run.halt_message, HasSubstr("BusFault"));
    const std::string expected =
        "\r\n\033[0;31mBus fault:\r\n - stacking for exception entry\r\n - precise data "
        "access\r\n -- at 0x0\r\n -- NULL pointer dereference\033[0m\r\n";
    const size_t report = run.log.find(expected);
    ASSERT_NE(report, std::string::npos) << run.log;
    // The red fault report must appear before the crash line.
    EXPECT_LT(report, run.log.find("[CRASH]"));
}

TEST(HalFault, FaultMessages) {
    struct Case {
        uint32_t cfsr;
        uint32_t mmfar;
        void (*handler)();
        const char* message;
    };
    // MemManage cases depend on the address. 0x10 reports a null pointer and 0x20001000 an MPU
    // fault, while the stacking bit without an address reports stack overflow.
    const Case cases[] = {
        {soc::kCfsrMmarValid, 0x10, teko_hal_fault_mem_manage, "NULL pointer dereference"},
        {soc::kCfsrMmarValid, 0x20001000, teko_hal_fault_mem_manage,
         "MPU fault, possibly stack overflow"},
        {soc::kCfsrMStkErr, 0, teko_hal_fault_mem_manage,
         "MemManage fault, possibly stack overflow"},
        {0, 0, teko_hal_fault_mem_manage, "MemManage"},
        {soc::kCfsrDivByZero, 0, teko_hal_fault_usage, "UsageFault"},
        {0, 0, teko_hal_fault_hard, "HardFault"},
        {0, 0, teko_hal_fault_nmi, "NMIHandler"},
    };
    for (const Case& c : cases) {
        auto run = run_in_thread([&] {
            hal_test::chip().core().set_fault_status(c.cfsr, c.mmfar, 0);
            c.handler();
        });
        EXPECT_THAT(run.halt_message, HasSubstr(c.message));
    }
    auto usage = run_in_thread([] {
        // Each of the two usage-fault bits adds its own line to the report.
        hal_test::chip().core().set_fault_status(soc::kCfsrDivByZero | soc::kCfsrUnaligned, 0, 0);
        teko_hal_fault_usage();
    });
    EXPECT_THAT(usage.log, HasSubstr("\r\n\033[0;31mUsage fault\r\n - division by zero\r\n - "
                                     "unaligned access\r\npossible stack overflow\r\n\033[0m"));
}

}  // namespace
