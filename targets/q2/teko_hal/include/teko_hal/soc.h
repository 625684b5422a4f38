// Register map of the application core's peripherals: block addresses, register offsets, bit
// positions and interrupt numbers. Shared by the drivers and the simulator's register models.
#pragma once

#include <cstdint>

namespace soc {

// ---- clocks ----
inline constexpr uint32_t kReferenceClockHz = 40'000'000;
inline constexpr uint32_t kCoreClockHz = 180'000'000;

// M4 clock block. Each enable group has a write-one-to-set and a write-one-to-clear register;
// both read back the bits that are on.
inline constexpr uint32_t kM4ClkBase = 0x46000000;
inline constexpr uint32_t kM4ClkEnableSet1 = 0x00;
inline constexpr uint32_t kM4ClkEnableClr1 = 0x04;
inline constexpr uint32_t kM4ClkEnableSet2 = 0x08;
inline constexpr uint32_t kM4ClkEnableClr2 = 0x0C;
inline constexpr uint32_t kM4ClkEnableSet3 = 0x10;
inline constexpr uint32_t kM4ClkEnableClr3 = 0x14;
inline constexpr uint32_t kM4ClkSocClkConfig = 0x24;  // bits 3..0: core clock source
inline constexpr uint32_t kSocClkSourceReference = 0;
inline constexpr uint32_t kSocClkSourceSocPll = 2;
inline constexpr uint32_t kM4ClkUartConfig = 0x28;
inline constexpr uint32_t kUsart0ClkSelShift = 0;    // 4 bits
inline constexpr uint32_t kUsart0ClkDivShift = 4;    // 4 bits
inline constexpr uint32_t kUart1ClkSelShift = 8;     // 4 bits
inline constexpr uint32_t kUart1ClkDivShift = 12;    // 4 bits
inline constexpr uint32_t kUlpUartClkDivShift = 16;  // 6 bits
inline constexpr uint32_t kM4ClkSwitchStatus = 0x2C;
inline constexpr uint32_t kUsart0ClkSwitchDone = 1u << 0;
inline constexpr uint32_t kUart1ClkSwitchDone = 1u << 1;
// PLLs: output = reference x M / N; the lock bit follows the enable after a short while.
inline constexpr uint32_t kM4ClkSocPllDiv = 0x30;
inline constexpr uint32_t kM4ClkSocPllCtrl = 0x34;
inline constexpr uint32_t kM4ClkIntfPllDiv = 0x38;
inline constexpr uint32_t kM4ClkIntfPllCtrl = 0x3C;
inline constexpr uint32_t kPllDivMShift = 0;   // 10 bits
inline constexpr uint32_t kPllDivNShift = 16;  // 6 bits
inline constexpr uint32_t kPllCtrlEnable = 1u << 0;
inline constexpr uint32_t kPllCtrlLocked = 1u << 31;
// QSPI flash clock: source bits 2..0, division factor bits 8..3, swallow bit 9, odd division
// bit 10.
inline constexpr uint32_t kM4ClkQspiConfig = 0x40;
inline constexpr uint32_t kQspiClkSourceIntfPll = 1;

// ULP clock block.
inline constexpr uint32_t kUlpClkBase = 0x24041400;
inline constexpr uint32_t kUlpClkEnable = 0x00;      // read-modify-write enable group
inline constexpr uint32_t kUlpClkUartConfig = 0x04;  // bits 3..0: ULP UART clock select

// Chip set-up registers written at start-up with fixed values.
inline constexpr uint32_t kClockSetupRegister0 = 0x20280024;
inline constexpr uint32_t kClockSetupRegister1 = 0x46008018;
inline constexpr uint32_t kClockSetupRegister2 = 0x46008044;
inline constexpr uint32_t kClockSetupRegister3 = 0x24048120;
inline constexpr uint32_t kPadSelectRegister0 = 0x41300610;
inline constexpr uint32_t kPadSelectRegister1 = 0x41300618;

// ---- core peripherals ----
inline constexpr uint32_t kDwtCtrl = 0xE0001000;
inline constexpr uint32_t kDwtCyccnt = 0xE0001004;
inline constexpr uint32_t kDwtCtrlCycCntEna = 1u << 0;
inline constexpr uint32_t kSysTickCtrl = 0xE000E010;
inline constexpr uint32_t kSysTickLoad = 0xE000E014;
inline constexpr uint32_t kSysTickVal = 0xE000E018;
inline constexpr uint32_t kSysTickCtrlEnable = 1u << 0;
inline constexpr uint32_t kSysTickCtrlTickInt = 1u << 1;
inline constexpr uint32_t kSysTickCtrlClkSource = 1u << 2;
inline constexpr uint32_t kScbAircr = 0xE000ED0C;
inline constexpr uint32_t kScbAircrVectKey = 0x05FA0000;
inline constexpr uint32_t kScbAircrSysResetReq = 1u << 2;
inline constexpr uint32_t kScbShpr1 = 0xE000ED18;  // MemManage, BusFault, UsageFault
inline constexpr uint32_t kScbShpr2 = 0xE000ED1C;  // SVCall in bits 31..24
inline constexpr uint32_t kScbShpr3 = 0xE000ED20;  // PendSV bits 23..16, SysTick bits 31..24
inline constexpr uint32_t kScbShcsr = 0xE000ED24;
inline constexpr uint32_t kScbShcsrMemFaultEna = 1u << 16;
inline constexpr uint32_t kScbShcsrBusFaultEna = 1u << 17;
inline constexpr uint32_t kScbShcsrUsgFaultEna = 1u << 18;
inline constexpr uint32_t kScbCfsr = 0xE000ED28;
inline constexpr uint32_t kScbMmfar = 0xE000ED34;
inline constexpr uint32_t kScbBfar = 0xE000ED38;
inline constexpr uint32_t kCoreDhcsr = 0xE000EDF0;
inline constexpr uint32_t kCoreDhcsrDebugEn = 1u << 0;
inline constexpr uint32_t kCoreDemcr = 0xE000EDFC;
inline constexpr uint32_t kCoreDemcrTrcEna = 1u << 24;
inline constexpr uint32_t kCoreDemcrMonEn = 1u << 16;

// Configurable fault status bits.
inline constexpr uint32_t kCfsrMmarValid = 1u << 7;
inline constexpr uint32_t kCfsrMStkErr = 1u << 4;
inline constexpr uint32_t kCfsrIBusErr = 1u << 8;
inline constexpr uint32_t kCfsrPreciseErr = 1u << 9;
inline constexpr uint32_t kCfsrImpreciseErr = 1u << 10;
inline constexpr uint32_t kCfsrUnstkErr = 1u << 11;
inline constexpr uint32_t kCfsrStkErr = 1u << 12;
inline constexpr uint32_t kCfsrLspErr = 1u << 13;
inline constexpr uint32_t kCfsrBfarValid = 1u << 15;
inline constexpr uint32_t kCfsrUndefInstr = 1u << 16;
inline constexpr uint32_t kCfsrInvState = 1u << 17;
inline constexpr uint32_t kCfsrInvPc = 1u << 18;
inline constexpr uint32_t kCfsrNoCp = 1u << 19;
inline constexpr uint32_t kCfsrUnaligned = 1u << 24;
inline constexpr uint32_t kCfsrDivByZero = 1u << 25;

// Interrupt priorities have six implemented bits, held in the top of each byte.
inline constexpr uint32_t kNvicPriorityBits = 6;

// ---- exceptions and interrupt numbers ----
inline constexpr uint32_t kExceptionNmi = 2;
inline constexpr uint32_t kExceptionHardFault = 3;
inline constexpr uint32_t kExceptionMemManage = 4;
inline constexpr uint32_t kExceptionBusFault = 5;
inline constexpr uint32_t kExceptionUsageFault = 6;
inline constexpr uint32_t kExceptionSvCall = 11;
inline constexpr uint32_t kExceptionDebugMon = 12;
inline constexpr uint32_t kExceptionPendSv = 14;
inline constexpr uint32_t kExceptionSysTick = 15;

inline constexpr uint32_t kIrqTimer0 = 2;
inline constexpr uint32_t kIrqTimer1 = 3;
inline constexpr uint32_t kIrqTimer2 = 4;
inline constexpr uint32_t kIrqTimer3 = 5;
inline constexpr uint32_t kIrqUdma1 = 10;
inline constexpr uint32_t kIrqUlpUart = 12;
inline constexpr uint32_t kIrqUlpGpio = 18;
inline constexpr uint32_t kIrqUlpGpioGroup = 19;
inline constexpr uint32_t kIrqUulpGpio = 21;
inline constexpr uint32_t kIrqGpdma = 31;
inline constexpr uint32_t kIrqUdma0 = 33;
inline constexpr uint32_t kIrqUsart0 = 38;
inline constexpr uint32_t kIrqUart1 = 39;
inline constexpr uint32_t kIrqQei = 49;
inline constexpr uint32_t kIrqGpioGroup0 = 50;
inline constexpr uint32_t kIrqGpioGroup1 = 51;
inline constexpr uint32_t kIrqGpioPin0 = 52;  // .. 59 for the eight HP pin-interrupt slots
inline constexpr uint32_t kIrqCount = 74;

// ---- GPIO ----
inline constexpr uint32_t kHpGpioCount = 80;
inline constexpr uint32_t kUlpGpioCount = 12;
inline constexpr uint32_t kUulpGpioCount = 5;
inline constexpr uint32_t kPinInterruptSlots = 8;

// Pad registers (HP and ULP alike), one word per pin.
inline constexpr uint32_t kHpPadBase = 0x46004000;
inline constexpr uint32_t kUlpPadBase = 0x2404A000;
inline constexpr uint32_t kPadHighSpeed = 1u << 0;
inline constexpr uint32_t kPadPullShift = 2;  // 2 bits: 0 none, 1 up, 2 down
inline constexpr uint32_t kPadPullMask = 3u << kPadPullShift;
inline constexpr uint32_t kPadReceiverEnable = 1u << 4;
inline constexpr uint32_t pad_config(uint32_t pin) {
    return pin * 4;
}

// GPIO blocks (HP and ULP alike): 16 bytes per pin, then the pin-interrupt slots.
inline constexpr uint32_t kHpGpioBase = 0x46130000;
inline constexpr uint32_t kUlpGpioBase = 0x2404C000;
inline constexpr uint32_t gpio_config(uint32_t pin) {
    return pin * 0x10;
}
inline constexpr uint32_t gpio_data(uint32_t pin) {
    return pin * 0x10 + 4;
}
inline constexpr uint32_t kGpioConfigDirectionInput = 1u << 0;
inline constexpr uint32_t kGpioConfigModeShift = 2;  // 4 bits
inline constexpr uint32_t kGpioConfigModeMask = 0xFu << kGpioConfigModeShift;
inline constexpr uint32_t kGpioDataLevel = 1u << 0;  // written: output value; read: pad level
inline constexpr uint32_t gpio_intr_ctrl(uint32_t slot) {
    return 0x1000 + slot * 8;
}
inline constexpr uint32_t gpio_intr_status(uint32_t slot) {
    return 0x1004 + slot * 8;
}
inline constexpr uint32_t kGpioIntrPinShift = 0;   // 4 bits: pin within its port
inline constexpr uint32_t kGpioIntrPortShift = 4;  // 4 bits: port (16 pins each)
inline constexpr uint32_t kGpioIntrRiseEnable = 1u << 8;
inline constexpr uint32_t kGpioIntrFallEnable = 1u << 9;
inline constexpr uint32_t kGpioIntrMask = 1u << 10;
inline constexpr uint32_t kGpioIntrStatusInterrupt = 1u << 0;  // write one to clear, all three
inline constexpr uint32_t kGpioIntrStatusRise = 1u << 1;
inline constexpr uint32_t kGpioIntrStatusFall = 1u << 2;
inline constexpr uint32_t kGpioIntrStatusAll = 7;

// ULP pins lent to the SoC side: one word per ULP pin, bits 3..0 the function.
inline constexpr uint32_t kUlpSocRoutingBase = 0x2404B000;
inline constexpr uint32_t ulp_soc_routing(uint32_t pin) {
    return pin * 4;
}

// Always-on pins of the power domain: one control word per pin.
inline constexpr uint32_t kUulpGpioBase = 0x24048600;
inline constexpr uint32_t uulp_ctrl(uint32_t pin) {
    return pin * 4;
}
inline constexpr uint32_t kUulpCtrlDirectionInput = 1u << 0;
inline constexpr uint32_t kUulpCtrlModeShift = 1;  // 4 bits
inline constexpr uint32_t kUulpCtrlModeMask = 0xFu << kUulpCtrlModeShift;
inline constexpr uint32_t kUulpCtrlOutput = 1u << 5;
inline constexpr uint32_t kUulpCtrlLevel = 1u << 6;  // read only
// Power-domain pin interrupts: a control word per pin and one status word (bit pin + 1).
inline constexpr uint32_t kUulpIntrBase = 0x24048700;
inline constexpr uint32_t uulp_intr_ctrl(uint32_t pin) {
    return pin * 4;
}
inline constexpr uint32_t kUulpIntrStatus = 0x20;  // write one to clear
inline constexpr uint32_t kUulpIntrRiseEnable = 1u << 0;
inline constexpr uint32_t kUulpIntrFallEnable = 1u << 1;
inline constexpr uint32_t kUulpIntrEnable = 1u << 2;
inline constexpr uint32_t uulp_intr_status_bit(uint32_t pin) {
    return 1u << (pin + 1);
}

// ---- UARTs (16550 with the extended register set) ----
inline constexpr uint32_t kUsart0Base = 0x44000100;
inline constexpr uint32_t kUart1Base = 0x44000000;
inline constexpr uint32_t kUlpUartBase = 0x24041800;
inline constexpr uint32_t kUartRbrThrDll = 0x00;
inline constexpr uint32_t kUartIerDlh = 0x04;
inline constexpr uint32_t kUartIirFcr = 0x08;
inline constexpr uint32_t kUartLcr = 0x0C;
inline constexpr uint32_t kUartMcr = 0x10;
inline constexpr uint32_t kUartLsr = 0x14;
inline constexpr uint32_t kUartMsr = 0x18;
inline constexpr uint32_t kUartUsr = 0x7C;
inline constexpr uint32_t kUartSrr = 0x88;
inline constexpr uint32_t kUartSfe = 0x98;
inline constexpr uint32_t kUartDmasa = 0xA8;
inline constexpr uint32_t kUartDlf = 0xC0;
inline constexpr uint32_t kUartBlockSize = 0x100;
inline constexpr uint32_t kUartFifoDepth = 16;

inline constexpr uint32_t kUartIerRxData = 1u << 0;
inline constexpr uint32_t kUartIerLineStatus = 1u << 2;
inline constexpr uint32_t kUartFcrFifoEnable = 1u << 0;
inline constexpr uint32_t kUartFcrRxReset = 1u << 1;
inline constexpr uint32_t kUartFcrTxReset = 1u << 2;
inline constexpr uint32_t kUartFcrDmaMode = 1u << 3;
inline constexpr uint32_t kUartFcrRxTriggerShift = 6;
inline constexpr uint32_t kUartIirFifosEnabled = 3u << 6;
inline constexpr uint32_t kUartIirNone = 1;
inline constexpr uint32_t kUartIirLineStatus = 6;
inline constexpr uint32_t kUartIirRxData = 4;
inline constexpr uint32_t kUartIirCharTimeout = 0xC;
inline constexpr uint32_t kUartLcrDlab = 1u << 7;
inline constexpr uint32_t kUartLcr8N1 = 0x03;
inline constexpr uint32_t kUartMcrRts = 1u << 1;
inline constexpr uint32_t kUartMcrAutoFlow = 1u << 5;
inline constexpr uint32_t kUartLsrDataReady = 1u << 0;
inline constexpr uint32_t kUartLsrOverrun = 1u << 1;
inline constexpr uint32_t kUartLsrFrameError = 1u << 3;
inline constexpr uint32_t kUartLsrBreak = 1u << 4;
inline constexpr uint32_t kUartLsrThrEmpty = 1u << 5;
inline constexpr uint32_t kUartLsrTxEmpty = 1u << 6;
inline constexpr uint32_t kUartUsrTxNotFull = 1u << 1;
inline constexpr uint32_t kUartUsrTxEmpty = 1u << 2;
inline constexpr uint32_t kUartUsrRxNotEmpty = 1u << 3;
inline constexpr uint32_t kUartSrrReset = 1u << 0;
inline constexpr uint32_t kUartSrrRxFifoReset = 1u << 1;
inline constexpr uint32_t kUartSrrTxFifoReset = 1u << 2;

// ---- µDMA controller ----
inline constexpr uint32_t kUdma0Base = 0x44030000;
inline constexpr uint32_t kUdmaStatus = 0x00;
inline constexpr uint32_t kUdmaConfig = 0x04;
inline constexpr uint32_t kUdmaCtrlBasePtr = 0x08;
inline constexpr uint32_t kUdmaAltCtrlBasePtr = 0x0C;
inline constexpr uint32_t kUdmaSwRequest = 0x14;
inline constexpr uint32_t kUdmaReqMaskSet = 0x20;
inline constexpr uint32_t kUdmaReqMaskClr = 0x24;
inline constexpr uint32_t kUdmaChnlEnableSet = 0x28;
inline constexpr uint32_t kUdmaChnlEnableClr = 0x2C;
inline constexpr uint32_t kUdmaPriAltSet = 0x30;
inline constexpr uint32_t kUdmaPriAltClr = 0x34;
inline constexpr uint32_t kUdmaErrClr = 0x4C;
inline constexpr uint32_t kUdmaPeriphRequestSelect = 0x400;
inline constexpr uint32_t kUdmaChipControl = 0x404;
inline constexpr uint32_t kUdmaIntrMask = 0x408;  // a set bit masks the channel's completion
inline constexpr uint32_t kUdmaClockGate = 0x40C;
inline constexpr uint32_t kUdmaClockGateEnable = 1u << 0;
inline constexpr uint32_t kUdmaDoneStatus = 0x410;  // write one to clear
inline constexpr uint32_t kUdmaBlockSize = 0x1000;
inline constexpr uint32_t kUdmaChannelCount = 32;
inline constexpr uint32_t kUdmaDescriptorBytes = 16;

// Descriptor control word.
inline constexpr uint32_t kUdmaCtrlCycleShift = 0;  // 3 bits
inline constexpr uint32_t kUdmaCtrlNextBurst = 1u << 3;
inline constexpr uint32_t kUdmaCtrlCountShift = 4;  // 10 bits: count - 1
inline constexpr uint32_t kUdmaCtrlCountMask = 0x3FFu << kUdmaCtrlCountShift;
inline constexpr uint32_t kUdmaCtrlArbitrationShift = 14;
inline constexpr uint32_t kUdmaCtrlSrcProtShift = 18;
inline constexpr uint32_t kUdmaCtrlDstProtShift = 21;
inline constexpr uint32_t kUdmaCtrlSrcSizeShift = 24;
inline constexpr uint32_t kUdmaCtrlSrcIncShift = 26;
inline constexpr uint32_t kUdmaCtrlDstSizeShift = 28;
inline constexpr uint32_t kUdmaCtrlDstIncShift = 30;
inline constexpr uint32_t kUdmaIncrementNone = 3;

// ---- motor-control PWM ----
inline constexpr uint32_t kMcpwmBase = 0x47070000;
inline constexpr uint32_t kMcpwmChannelCount = 4;
inline constexpr uint32_t mcpwm_time_period(uint32_t channel) {
    return 0x00 + 4 * channel;
}
inline constexpr uint32_t mcpwm_counter(uint32_t channel) {
    return 0x10 + 4 * channel;
}
// Per channel: base timer mode bits 3..0, pre-scale bits 7..4, post-scale bits 11..8.
inline constexpr uint32_t mcpwm_time_period_ctrl(uint32_t channel) {
    return 0x20 + 4 * channel;
}
inline constexpr uint32_t kMcpwmBaseTimerModeShift = 0;
inline constexpr uint32_t kMcpwmPreScaleShift = 4;
inline constexpr uint32_t kMcpwmPostScaleShift = 8;
inline constexpr uint32_t kMcpwmSetup34 = 0x34;
inline constexpr uint32_t kMcpwmOutputPolarity = 0x40;  // bit 0 low side, bit 1 high side
inline constexpr uint32_t kMcpwmRunSet = 0x44;          // one bit per channel
inline constexpr uint32_t kMcpwmRunClr = 0x48;
inline constexpr uint32_t kMcpwmCounterReset = 0x4C;  // one bit per channel
inline constexpr uint32_t kMcpwmSetup50 = 0x50;
inline constexpr uint32_t kMcpwmSetup54 = 0x54;
inline constexpr uint32_t mcpwm_duty(uint32_t channel) {
    return 0x58 + 4 * channel;
}
inline constexpr uint32_t kMcpwmOutputMode = 0x68;  // a set bit: complementary
inline constexpr uint32_t kMcpwmSetup124 = 0x124;
inline constexpr uint32_t kMcpwmSetup13C = 0x13C;
inline constexpr uint32_t kMcpwmSetup148 = 0x148;
inline constexpr uint32_t kMcpwmBlockSize = 0x200;

// ---- quadrature decoder ----
inline constexpr uint32_t kQeiBase = 0x47060000;
inline constexpr uint32_t kQeiStatusReg = 0x00;
inline constexpr uint32_t kQeiCtrlRegSet = 0x04;
inline constexpr uint32_t kQeiCtrlRegReset = 0x08;
inline constexpr uint32_t kQeiCntlrInitReg = 0x0C;  // bits 1..0: encoding mode
inline constexpr uint32_t kQeiPositionCntReg = 0x18;
inline constexpr uint32_t kQeiIntrStsReg = 0x24;
inline constexpr uint32_t kQeiIntrAckReg = 0x28;
inline constexpr uint32_t kQeiIntrMaskReg = 0x2C;    // writing ones masks them
inline constexpr uint32_t kQeiIntrUnmaskReg = 0x30;  // writing ones unmasks them
inline constexpr uint32_t kQeiClkFreqReg = 0x34;
inline constexpr uint32_t kQeiDeltaTimeReg = 0x38;
inline constexpr uint32_t kQeiVelocityReg = 0x3C;
inline constexpr uint32_t kQeiPositionMatchReg = 0x40;
inline constexpr uint32_t kQeiBlockSize = 0x100;
inline constexpr uint32_t kQeiStartVelocityCntr = 0x800;
inline constexpr uint32_t kQeiEncodingModeMask = 0x3;
inline constexpr uint32_t kQeiEncodingModeX2 = 1;  // counts both edges of phase A
inline constexpr uint32_t kQeiIntrPositionCntReset = 0x01;
inline constexpr uint32_t kQeiIntrVelocityLess = 0x08;
inline constexpr uint32_t kQeiIntrPositionMatch = 0x10;
inline constexpr uint32_t kQeiIntrVelocityComputationOver = 0x20;
inline constexpr uint32_t kQeiIntrAll = 0x3F;

// ---- random number generator ----
inline constexpr uint32_t kHwRngBase = 0x45090000;
inline constexpr uint32_t kHwRngCtrl = 0x00;  // bit 0: on
inline constexpr uint32_t kHwRngData = 0x04;
inline constexpr uint32_t kHwRngCtrlEnable = 1u << 0;

// ---- flash ----
inline constexpr uint32_t kFlashBase = 0x08000000;
// End of the application image slot; the image is linked to fit before it.
inline constexpr uint32_t kFlashImageEnd = 0x08200000;

}  // namespace soc
