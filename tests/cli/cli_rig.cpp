/*
 * Builds and drives a simulated device for command-line tests. The constructor resets the heap and
 * records every Cli-channel frame the firmware sends. boot() runs the firmware's start-up inside
 * the simulation, opens the host session and waits until the Cli channel is ready. spawn(),
 * press() and drain() then advance simulated time and collect the session's output. At start-up,
 * init_thread starts the two services and a hook thread, which calls cli_on_system_start and then
 * passes the "cli" record to add_commands. run_until is the shared wait that all of these use.
 */
#include "cli_rig.h"

#include "cli_commands_common/cli_commands_common.h"
#include "cli_intercom/cli_intercom.h"
#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/memmgr.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"
#include "teko/teko.h"
#include "teko_hal/memory.h"
#include "teko_hal/platform.h"

namespace cli_test {
namespace {

// The hook thread is released by its own state callback once it reports stopped, since nothing
// joins it.
void free_when_stopped(TekoThread* thread, TekoThreadState state, void* /*context*/) {
    if (state == TekoThreadStateStopped) {
        teko_thread_free(thread);
    }
}

void start_service(const char* name, const char* appid, TekoThreadCallback entry) {
    TekoThread* service = teko_thread_alloc_service(name, 2048, entry, nullptr);
    teko_thread_set_appid(service, appid);
    teko_thread_start(service);
}

}  // namespace

CliRig::CliRig() : host(simulation, chip.usart0()) {
    // Each rig starts from a reset heap, and heap tracking is turned off for the whole run.
    memmgr_heap_reset();
    teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackModeNone);
    host.link.set_frame_observer([this](ostrel::link::Direction direction,
                                        const ostrel::link::FrameBytes& frame,
                                        ostrel::link::Nanoseconds) {
        if (direction == ostrel::link::Direction::kFromFirmware &&
            frame[0] == ostrel::shell::kCliChannel) {
            // Bytes 1 and 2 hold the payload length, low byte first, and the payload starts at
            // offset 3; for example, bytes 0x05 0x01 give 5 + 256 = 261 payload bytes.
            const size_t size = frame[1] | (frame[2] << 8);
            messages_from_firmware.emplace_back(frame.begin() + 3, frame.begin() + 3 + size);
        }
    });
}

CliRig::~CliRig() = default;

void CliRig::capture_log(const uint8_t* data, size_t size, void* context) {
    static_cast<CliRig*>(context)->log.append(reinterpret_cast<const char*>(data), size);
}

int32_t CliRig::hook_thread(void* context) {
    cli_on_system_start();
    auto* rig = static_cast<CliRig*>(context);
    if (rig->add_commands) {
        // The record stays open only for this call. When a test set no add_commands, the record is
        // never opened.
        rig->add_commands(static_cast<CliRegistry*>(teko_record_open("cli")));
        teko_record_close("cli");
    }
    return 0;
}

// What the firmware's start-up does, for the services this rig runs.
int32_t CliRig::init_thread(void* context) {
    teko_hal_init();
    start_service("CliIntercomSrv", "cli_intercom", cli_intercom_srv);
    start_service("IntercomSrv", "intercom", intercom_srv);
    TekoThread* hook = teko_thread_alloc_ex("Hook thread", 512, hook_thread, context);
    teko_thread_set_state_callback(hook, free_when_stopped, nullptr);
    teko_thread_start(hook);
    teko_background();
}

void CliRig::boot() {
    simulation.boot([this] {
        teko_init();
        teko_log_set_level(TekoLogLevelDebug);
        teko_log_add_handler({capture_log, this});
        teko_hal_init_early();
        teko_thread_start(teko_thread_alloc_ex("Init", 1024, init_thread, this));
        teko_run();
        // teko_run is expected not to return; if it does, the firmware crashes with this message.
        teko_crash("Kernel is Dead");
    });
    session.open();
    host.link.start();
    // 5000 * kMs is five seconds of simulated time, not wall-clock time.
    run_until([this] { return host.link.firmware_channel_ready(ostrel::shell::kCliChannel); },
              5000 * kMs);
}

std::string CliRig::spawn() {
    session.spawn();
    std::string text;
    run_until(
        [&] {
            text += session.take_output();
            // Output is accumulated across polls, so a prompt split over two takes is still found.
            // drain() then adds anything printed after the prompt.
            return text.find(">: ") != std::string::npos;
        },
        2000 * kMs);
    return text + drain();
}

std::string CliRig::drain(sim::Nanoseconds quiet) {
    std::string text;
    // Each round runs `quiet` of simulated time, and the loop stops at the first round with no
    // output. With the 50 ms default, output arriving every 40 ms keeps it running.
    for (;;) {
        simulation.run_for(quiet);
        std::string more = session.take_output();
        if (more.empty()) {
            return text;
        }
        text += more;
    }
}

std::string CliRig::press(const std::string& keys, sim::Nanoseconds quiet) {
    session.type(keys);
    return drain(quiet);
}

bool CliRig::run_until(const std::function<bool()>& condition, sim::Nanoseconds duration) {
    // An already-true condition costs no simulated time. The second check decides the result,
    // because the simulation may stop at the deadline instead.
    if (condition()) {
        return true;
    }
    simulation.run_until(condition, simulation.now() + duration);
    return condition();
}

}  // namespace cli_test
