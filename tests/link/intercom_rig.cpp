/*
 * Boots a simulated chip that runs the core runtime and the Intercom service, with the host link
 * library attached to USART0, and records what happens for test assertions. The constructor hooks
 * the host link so that each frame it observes is stored. `boot` gives the simulation a kernel
 * entry that routes firmware logging to `capture_log` and starts `init_thread`. That thread starts
 * the service, subscribes `record_status` to the Intercom state, and starts the optional test
 * body. The `log_time` and `frames_from_firmware` methods search these records afterwards.
 */
#include "intercom_rig.h"

#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/record.h"
#include "teko/core/state.h"
#include "teko/core/thread.h"
#include "teko/teko.h"
#include "teko_hal/memory.h"
#include "teko_hal/platform.h"

namespace link_test {

IntercomRig::IntercomRig(ostrel::link::LinkOptions options, sim::Options simulation_options)
    : simulation(simulation_options), host(simulation, chip.usart0(), std::move(options)) {
    memmgr_heap_reset();
    teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
    // Each frame the host link reports, in either direction, is appended with its time, so
    // `frames` keeps the order in which the host saw them.
    host.link.set_frame_observer(
        [this](Direction direction, const FrameBytes& bytes, ostrel::link::Nanoseconds at) {
            frames.push_back({direction, bytes, at});
        });
}

IntercomRig::~IntercomRig() = default;

void IntercomRig::capture_log(const uint8_t* data, size_t size, void* context) {
    auto* rig = static_cast<IntercomRig*>(context);
    // The chunk's start offset is taken before appending, so each entry marks where its text
    // begins in `log`.
    rig->log_lines_.push_back({rig->simulation.now(), rig->log.size()});
    rig->log.append(reinterpret_cast<const char*>(data), size);
}

int32_t IntercomRig::init_thread(void* context) {
    auto* rig = static_cast<IntercomRig*>(context);
    teko_hal_init();
    TekoThread* service = teko_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    teko_thread_set_appid(service, "intercom");
    teko_thread_start(service);
    teko_state_subscribe(intercom_get_state(open_intercom()), record_status, rig);
    // The Test thread starts only when `boot` was given a body; otherwise `body_done_` stays
    // false.
    if (rig->body_) {
        teko_thread_start(teko_thread_alloc_ex("Test", 4096, test_thread, rig));
    }
    teko_background();
}

void IntercomRig::record_status(const void* item, void* context) {
    auto* rig = static_cast<IntercomRig*>(context);
    // Only the first byte of the published item is read as the status.
    rig->statuses.emplace_back(rig->simulation.now(),
                               static_cast<IntercomStatus>(*static_cast<const uint8_t*>(item)));
}

int32_t IntercomRig::test_thread(void* context) {
    auto* rig = static_cast<IntercomRig*>(context);
    rig->body_();
    // Set only after the body returns, so a test can wait on `body_done()` to know the
    // firmware-side steps finished.
    rig->body_done_ = true;
    return 0;
}

void IntercomRig::boot(std::function<void()> body) {
    body_ = std::move(body);
    simulation.boot([this] {
        teko_init();
        teko_log_set_level(TekoLogLevelDebug);
        teko_log_add_handler({capture_log, this});
        teko_hal_init_early();
        teko_thread_start(teko_thread_alloc_ex("Init", 1024, init_thread, this));
        teko_run();
        teko_crash("Kernel is Dead");
    });
}

bool IntercomRig::run_until(const std::function<bool()>& condition, sim::Nanoseconds duration) {
    // Checking first returns true without advancing virtual time; the final check reports whether
    // the condition held by the deadline.
    if (condition()) {
        return true;
    }
    simulation.run_until(condition, simulation.now() + duration);
    return condition();
}

void IntercomRig::run_for(sim::Nanoseconds duration) {
    simulation.run_for(duration);
}

std::optional<sim::Nanoseconds> IntercomRig::log_time(const std::string& text) const {
    const size_t found = log.find(text);
    if (found == std::string::npos) {
        return std::nullopt;
    }
    std::optional<sim::Nanoseconds> at;
    // Picks the last chunk starting at or before the match. For example, with chunks at offsets 0
    // (t=5) and 40 (t=9), text found at 50 or at 40 gives t=9. Only the first occurrence of `text`
    // counts.
    for (const LogLine& line : log_lines_) {
        if (line.offset > found) {
            break;
        }
        at = line.at;
    }
    return at;
}

std::vector<SeenFrame> IntercomRig::frames_from_firmware(uint8_t channel) const {
    std::vector<SeenFrame> selected;
    for (const SeenFrame& frame : frames) {
        if (frame.direction == Direction::kFromFirmware && frame.channel() == channel) {
            selected.push_back(frame);
        }
    }
    return selected;
}

Intercom* open_intercom() {
    return static_cast<Intercom*>(teko_record_open("intercom"));
}

}  // namespace link_test
