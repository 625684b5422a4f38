/*
 * Implements the system rig. boot opens a client on each channel, then starts the link and boots,
 * waits for every channel and the "Startup complete" log line, and then hands Matter its start-up
 * data. The other helpers advance virtual time through run_until, whose condition may consume
 * queued messages, and return what they found, or an empty result on a time-out.
 */
#include "system_rig.h"

#include "test_support/boot.h"

namespace system_test {

namespace {

device::DeviceOptions options_for(const std::string& state_dir) {
    device::DeviceOptions options;
    options.state_dir = state_dir;
    return options;
}

}  // namespace

SystemRig::SystemRig(const std::string& state_dir)
    : device(simulation, options_for(state_dir)), host(simulation, device.chip().usart0()) {
    // Everything the shell prints is collected here, and shell() reads it.
    session.set_output_callback([this](std::string_view bytes) { shell_output_.append(bytes); });
}

// The CLI channel is checked through the link itself; each other client reports its own channel.
bool SystemRig::channels_ready() const {
    return host.link.firmware_channel_ready(ostrel::shell::kCliChannel) && wifi.firmware_ready() &&
           wifi_data.firmware_ready() && lights.firmware_ready() && backup.firmware_ready() &&
           tls.firmware_ready() && ble.firmware_ready() && matter.firmware_ready();
}

bool SystemRig::boot() {
    if (!device.ok()) {
        return false;
    }
    // Each client is opened before the link starts, which boot_and_wait requires.
    session.open();
    wifi.open();
    wifi_data.open([this](std::span<const uint8_t> frame) {
        wifi_frames.emplace_back(frame.begin(), frame.end());
    });
    lights.open();
    input.open();
    backup.open();
    tls.open();
    ble.open();
    matter.open();
    sl_info.open();
    auto started = [&] {
        return channels_ready() && log().find("Startup complete") != std::string::npos;
    };
    // If the firmware fails to come up within 10 s of virtual time, or halts first, boot returns
    // false before the Matter step.
    if (!test_support::boot_and_wait(simulation, device, host.link, started, 10 * kSecond)) {
        return false;
    }
    // The main processor hands the Matter device its start-up data as soon as the channel is
    // up: the firmware waits only 5 s for it.
    return matter.initialize(1, "Q2 rev 1", {});
}

matter_sim::Reply SystemRig::matter_controller(matter_sim::Controller::Operation operation) {
    // The operation runs on the commissioner's thread; its result is polled by id until it arrives
    // or 10 s pass.
    const uint64_t id = commissioner.submit(std::move(operation));
    std::optional<matter_sim::Reply> reply;
    run_until([&] { return (reply = commissioner.result(id)).has_value(); }, 10 * kSecond);
    return reply.value_or(matter_sim::Reply{false, "no answer"});
}

size_t SystemRig::log_count(const std::string& text, size_t from) const {
    size_t count = 0;
    // Searching resumes after each whole match, so matches are counted without overlap: "aa" in
    // "aaaa" counts 2.
    for (size_t at = log().find(text, from); at != std::string::npos;
         at = log().find(text, at + text.size())) {
        ++count;
    }
    return count;
}

std::string SystemRig::shell(const std::string& command) {
    const std::string prompt = "917>: ";
    // The first call spawns the shell and waits up to 2 s for the prompt; if it times out, it
    // returns empty and spawns again on the next call.
    if (!shell_spawned_) {
        session.spawn();
        if (!run_until([&] { return shell_output_.find(prompt) != std::string::npos; },
                       2 * kSecond)) {
            return {};
        }
        shell_spawned_ = true;
    }
    // The buffer is cleared so that the reply holds only this command's echo, its output and the
    // final prompt.
    shell_output_.clear();
    session.type(command + "\r");
    // The command's output ends when the prompt comes back after the echoed line.
    auto done = [&] {
        // For "free\r\nFree heap ...\r\n917>: " the first line end precedes the last prompt, and
        // that prompt ends the buffer, so the reply is complete.
        const size_t line_end = shell_output_.find("\r\n");
        const size_t at = shell_output_.rfind(prompt);
        return line_end != std::string::npos && at != std::string::npos && at > line_end &&
               at + prompt.size() == shell_output_.size();
    };
    return run_until(done, 30 * kSecond) ? shell_output_ : std::string{};
}

// Wi-Fi messages of other types that are taken while searching are dropped.
std::optional<ostrel::wifi::Response> SystemRig::wifi_response(ostrel::wifi::RequestType type,
                                                               sim::Nanoseconds timeout) {
    std::optional<ostrel::wifi::Response> found;
    run_until(
        [&] {
            while (auto response = wifi.take()) {
                if (response->type == type) {
                    found = std::move(response);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace system_test
