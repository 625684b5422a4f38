/*
 * Models a quadrature encoder interface. set_phases receives phase levels; in x2 mode each phase A
 * edge makes count() step the position up or down and raise wrap or match status. A velocity
 * window, when started, runs as a repeating simulation event that compares the distance moved
 * against a threshold. Status bits are latched, and update_irq pends the QEI IRQ while any
 * unmasked bit is set.
 */
#include "chip/qei.h"

#include <cstdlib>

#include "kernel/cpu.h"
#include "teko_hal/soc.h"

namespace chip {

Qei::Qei(sim::Simulation& simulation, Bus& bus) : simulation_(simulation) {
    bus.map(soc::kQeiBase, soc::kQeiBlockSize, this);
}

Qei::~Qei() {
    // A pending window event is cancelled so its callback cannot run after this object is
    // destroyed.
    if (window_event_) {
        simulation_.cancel(*window_event_);
    }
}

// The window is DELTA_TIME units of (CLK_FREQ + 1) core clocks.
sim::Nanoseconds Qei::velocity_window() const {
    // For example, DELTA_TIME 100 and CLK_FREQ 9 give 1000 cycles, which at a 100 MHz core clock
    // is 1000 × 1000 / 100 = 10,000 ns.
    const uint64_t cycles = static_cast<uint64_t>(registers_.value(soc::kQeiDeltaTimeReg)) *
                            (registers_.value(soc::kQeiClkFreqReg) + 1);
    return cycles * 1000 / (soc::kCoreClockHz / 1'000'000);
}

void Qei::set_phases(bool a, bool b) {
    const bool a_edge = a != a_;
    a_ = a;
    b_ = b;
    const uint32_t mode = registers_.value(soc::kQeiCntlrInitReg) & soc::kQeiEncodingModeMask;
    // Only x2 mode counts, and only on phase A edges; B edges and other modes leave the position
    // unchanged.
    if (a_edge && mode == soc::kQeiEncodingModeX2) {
        // Phase A leading phase B is the positive direction.
        count(a != b ? 1 : -1);
    }
}

void Qei::count(int step) {
    const int32_t before = position_;
    position_ += step;
    // Reset status is raised only on a step from non-negative to negative, for example 0 to −1.
    if (before >= 0 && position_ < 0) {
        raise(soc::kQeiIntrPositionCntReset);
    }
    // The comparison is unsigned, so position −1 matches a match register of 0xFFFFFFFF.
    if (static_cast<uint32_t>(position_) == registers_.value(soc::kQeiPositionMatchReg)) {
        raise(soc::kQeiIntrPositionMatch);
    }
}

void Qei::raise(uint32_t bits) {
    status_ |= bits;
    update_irq();
}

void Qei::update_irq() {
    // Only unmasked bits within kQeiIntrAll pend; masked status stays latched until acknowledged
    // or unmasked.
    if (status_ & ~mask_ & soc::kQeiIntrAll) {
        cpu_irq_set_pending(soc::kIrqQei);
    }
}

void Qei::start_window() {
    // Only one window runs at a time, so repeated starts are ignored; a zero-length window never
    // starts.
    if (window_event_) {
        return;
    }
    const sim::Nanoseconds window = velocity_window();
    if (window == 0) {
        return;
    }
    window_start_position_ = position_;
    window_event_ = simulation_.schedule_after(window, [this] { end_window(); });
}

void Qei::end_window() {
    // The event handle is cleared first so start_window's guard lets the next window begin. That
    // window is started before raising, so it measures from this same position.
    window_event_.reset();
    // Velocity is the absolute distance, so direction does not matter.
    const uint32_t velocity = static_cast<uint32_t>(std::abs(position_ - window_start_position_));
    uint32_t bits = soc::kQeiIntrVelocityComputationOver;
    if (velocity < registers_.value(soc::kQeiVelocityReg)) {
        bits |= soc::kQeiIntrVelocityLess;
    }
    start_window();
    raise(bits);
}

uint32_t Qei::read32(uint32_t offset) {
    switch (offset) {
        case soc::kQeiPositionCntReg:
            return static_cast<uint32_t>(position_);
        case soc::kQeiIntrStsReg:
            return status_;
        case soc::kQeiIntrMaskReg:
        case soc::kQeiIntrUnmaskReg:
            return mask_;
        case soc::kQeiCtrlRegSet:
        case soc::kQeiCtrlRegReset:
            return ctrl_;
        case soc::kQeiStatusReg:
            return (a_ ? 1u : 0u) | (b_ ? 2u : 0u);
        default:
            return registers_.value(offset);
    }
}

void Qei::write32(uint32_t offset, uint32_t value) {
    switch (offset) {
        case soc::kQeiPositionCntReg:
            position_ = static_cast<int32_t>(value);
            return;
        case soc::kQeiIntrAckReg:
            status_ &= ~value;
            return;
        case soc::kQeiIntrMaskReg:
            mask_ |= value;
            return;
        case soc::kQeiIntrUnmaskReg:
            mask_ &= ~value;
            // Only unmasking re-checks the IRQ, since masking can never create a new pending
            // interrupt.
            update_irq();
            return;
        case soc::kQeiCtrlRegSet:
            ctrl_ |= value;
            if (value & soc::kQeiStartVelocityCntr) {
                start_window();
            }
            return;
        case soc::kQeiCtrlRegReset:
            ctrl_ &= ~value;
            // Clearing the start bit cancels the running window, so no further velocity status
            // arrives.
            if ((value & soc::kQeiStartVelocityCntr) && window_event_) {
                simulation_.cancel(*window_event_);
                window_event_.reset();
            }
            return;
        default:
            registers_.set(offset, value);
            return;
    }
}

}  // namespace chip
