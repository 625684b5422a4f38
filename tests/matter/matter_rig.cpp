/*
 * Supplies the test's hooks for the firmware's application list, and `MatterRig`, which drives a
 * simulated device over its host link. `matter_test_commissioner_command` splits its argument into
 * words and schedules `run_words` on the Matter platform thread. It then blocks until that work
 * finishes and prints one `mctl:` reply line. `MatterRig::commissioner` types such a command into
 * the shell session and parses that line from `output_`. Other methods open the CLI and Matter
 * channels, boot the device, and advance virtual time while pulling Matter events.
 */
#include "matter_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "flash_world.h"
#include "krx/PlatformManagerImpl.h"
#include "matter_sim/operations.h"
#include "print/libc.h"
#include "teko/core/pubsub.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/string.h"
#include "test_support/boot.h"

// ---- entries of system_applications.list that the test supplies ----

// The Wi-Fi service's pubsub and the network stack's record: the Matter connectivity manager
// opens both.
void matter_test_records() {
    // Static, so the address handed to the "network" record stays valid after this function
    // returns.
    static int network = 0;
    teko_record_create("wifi", teko_pubsub_alloc());
    teko_record_create("network", &network);
}

namespace {

// Lives on the requesting thread's stack; that thread waits on `done` until `reply` is filled, so
// the pointer passed through ScheduleWork stays valid for the work.
struct CommissionerRequest {
    std::vector<std::string> words;
    matter_sim::Reply reply;
    TekoSemaphore* done;
};

// strtoul with base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal, and text with no
// digits gives 0. A missing word gives `fallback`; for {"arm"}, `number(words, 1, 60)` is 60.
uint32_t number(const std::vector<std::string>& words, size_t index, uint32_t fallback = 0) {
    return index < words.size()
               ? static_cast<uint32_t>(std::strtoul(words[index].c_str(), nullptr, 0))
               : fallback;
}

// Dispatches on the first word. Verbs that need arguments but lack them fall through to the
// "unknown request" reply, as does an empty request.
matter_sim::Reply run_words(const std::vector<std::string>& words) {
    const std::string verb = words.empty() ? "" : words[0];
    if (verb == "window") {
        return matter_sim::open_commissioning_window(number(words, 1, 900));
    }
    if (verb == "pase") {
        return matter_sim::establish_pase(number(words, 1));
    }
    if (verb == "arm") {
        return matter_sim::arm_fail_safe(static_cast<uint16_t>(number(words, 1, 60)));
    }
    if (verb == "expire") {
        return matter_sim::expire_fail_safe();
    }
    if (verb == "complete") {
        return matter_sim::complete_commissioning(matter_sim::NewFabric{});
    }
    if (verb == "onoff" && words.size() > 1) {
        return matter_sim::invoke_on_off(1, words[1]);
    }
    if (verb == "startup" && words.size() > 1) {
        return matter_sim::write_start_up_on_off(1, words[1]);
    }
    if (verb == "label" && words.size() > 1) {
        return matter_sim::write_node_label(words[1]);
    }
    if (verb == "read" && words.size() > 3) {
        return matter_sim::read_attribute(static_cast<uint16_t>(number(words, 1)), number(words, 2),
                                          number(words, 3));
    }
    if (verb == "remove") {
        return matter_sim::remove_fabric(static_cast<uint8_t>(number(words, 1, 1)));
    }
    if (verb == "state") {
        return matter_sim::device_state();
    }
    return matter_sim::Reply{false, "unknown request"};
}

void commissioner_work(intptr_t arg) {
    auto* request = reinterpret_cast<CommissionerRequest*>(arg);
    // The semaphore is released only after `reply` is written, so the waiting thread reads a
    // complete reply.
    request->reply = run_words(request->words);
    teko_semaphore_release(request->done);
}

}  // namespace

struct PipeSide;

// Runs one commissioner operation on the Matter thread and prints its reply.
void matter_test_commissioner_command(PipeSide* /*pipe*/, TekoString* args, void* /*context*/) {
    CommissionerRequest request;
    std::string text = teko_string_get_cstr(args);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(' ', start);
        // At the last word `end` is npos and substr takes the rest. Runs of spaces yield empty
        // words, which are skipped, so "arm  30" gives {"arm", "30"}.
        const std::string word = text.substr(start, end == std::string::npos ? end : end - start);
        if (!word.empty()) {
            request.words.push_back(word);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    request.done = teko_semaphore_alloc(1, 0);
    chip::DeviceLayer::PlatformMgr().ScheduleWork(commissioner_work,
                                                  reinterpret_cast<intptr_t>(&request));
    // Blocks this shell thread until the Matter thread has run the request; returning earlier
    // would leave the scheduled work holding a dangling pointer.
    teko_semaphore_acquire(request.done, TekoWaitForever);
    teko_semaphore_free(request.done);
    // This "mctl: ok|failed text" line, ended by CRLF, is what `MatterRig::commissioner` waits for
    // and cuts apart.
    teko_libc_printf("mctl: %s %s\r\n", request.reply.ok ? "ok" : "failed",
                     request.reply.text.c_str());
}

namespace matter_test {

namespace {

device::DeviceOptions device_options(const std::string& state_dir) {
    device::DeviceOptions options;
    options.state_dir = state_dir;
    return options;
}

}  // namespace

MatterRig::MatterRig(const std::string& state_dir)
    : device(simulation, device_options(state_dir)), host(simulation, device.chip().usart0()) {
    // All shell output accumulates here; `commissioner` clears it before each command and scans it
    // for the prompt and the reply.
    session.set_output_callback([this](std::string_view bytes) { output_.append(bytes); });
}

void MatterRig::boot() {
    session.open();
    matter.open();
    auto up = [&] {
        return host.link.firmware_channel_ready(ostrel::shell::kCliChannel) &&
               matter.firmware_ready();
    };
    // Waits up to 10 s of virtual time until the firmware's CLI channel is ready and the Matter
    // side reports ready.
    ASSERT_TRUE(test_support::boot_and_wait(simulation, device, host.link, up, 10'000 * kMs))
        << test_support::stop_report(simulation, device);
}

void MatterRig::boot_and_initialize() {
    boot();
    ASSERT_TRUE(matter.initialize(2, "rev B", std::vector<uint8_t>(200, 0x5A)));
    ASSERT_TRUE(wait_for(ostrel::matter::FrameType::kBackendReady)) << device.log();
}

void MatterRig::send(const ostrel::matter::Frame& frame, sim::Nanoseconds wait) {
    // Advancing time after sending lets the firmware process the frame; `run_for` fails the test
    // if the simulation halted meanwhile.
    matter.send_raw(frame);
    run_for(wait);
}

void MatterRig::send_raw(const std::vector<uint8_t>& bytes, sim::Nanoseconds wait) {
    matter.send_raw(bytes);
    run_for(wait);
}

std::optional<ostrel::matter::Event> MatterRig::wait_for(ostrel::matter::FrameType type,
                                                         sim::Nanoseconds wait) {
    std::vector<ostrel::matter::Event> skipped;
    std::optional<ostrel::matter::Event> found;
    // Runs inside the simulation loop. Events of other types taken before the match are consumed
    // and dropped, and events after it stay queued for later calls.
    auto arrived = [&] {
        while (auto event = matter.take()) {
            if (event->type == type) {
                found = std::move(event);
                return true;
            }
            skipped.push_back(std::move(*event));
        }
        return false;
    };
    simulation.run_until(arrived, simulation.now() + wait);
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
    // Empty when no event of `type` arrived within `wait`.
    return found;
}

std::vector<ostrel::matter::Event> MatterRig::drain() {
    std::vector<ostrel::matter::Event> events;
    // Takes only events already queued; no virtual time passes.
    while (auto event = matter.take()) {
        events.push_back(std::move(*event));
    }
    return events;
}

void MatterRig::run_for(sim::Nanoseconds duration) {
    simulation.run_for(duration);
    // The ASSERT returns only from this method, so callers carry on after a halt unless they check
    // for fatal failures.
    ASSERT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
}

std::string MatterRig::commissioner(const std::string& words) {
    const std::string prompt = "917>: ";
    // The shell is spawned once per rig, waiting up to 2 s for its prompt. `spawned_` is set even
    // if the prompt never appeared.
    if (!spawned_) {
        session.spawn();
        simulation.run_until([&] { return output_.find(prompt) != std::string::npos; },
                             simulation.now() + 2000 * kMs);
        spawned_ = true;
    }
    output_.clear();
    session.type("mctl " + words + "\r");
    auto done = [&] {
        const size_t at = output_.find("mctl: ");
        return at != std::string::npos && output_.find("\r\n", at) != std::string::npos;
    };
    // Done once "mctl: " is followed by a CRLF, meaning the whole reply line has arrived.
    simulation.run_until(done, simulation.now() + 10'000 * kMs);
    EXPECT_TRUE(done()) << "no reply to '" << words << "':\n" << output_ << "\n" << device.log();
    const size_t at = output_.find("mctl: ");
    if (at == std::string::npos) {
        return "";
    }
    // Strips the 6-character "mctl: " prefix and the CRLF, so "mctl: ok done\r\n" returns "ok
    // done".
    return output_.substr(at + 6, output_.find("\r\n", at) - at - 6);
}

}  // namespace matter_test
