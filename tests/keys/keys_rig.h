// The firmware of system_applications.list on the simulated device, with the main processor's
// end of the link: a command-line session, the backup channel and the TLS channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/tls_client.h"
#include "shell_session.h"
#include "test_support/temp_dir.h"

namespace keys_test {

inline constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

using test_support::TempDir;

class KeysRig {
  public:
    // The NWP's stores live in `state_dir` (empty: nothing persists).
    explicit KeysRig(const std::string& state_dir = "", sim::Options options = {});

    // Boots and runs until the firmware announced its channels and the object store is open.
    void boot();
    // Types `command` and returns what the firmware printed until the prompt came back.
    std::string shell(const std::string& command);
    // Sends a backup request and returns the packets that came back within `wait`.
    std::vector<ostrel::keys::Packet> backup(const std::vector<uint8_t>& request,
                                             sim::Nanoseconds wait = 1000 * kMs);
    // Sends a TLS request and returns the response, if one came within `wait`.
    std::optional<ostrel::tls::Response> tls(const std::vector<uint8_t>& request,
                                             sim::Nanoseconds wait = 1000 * kMs);
    void run_for(sim::Nanoseconds duration);
    bool halted() const { return simulation.halted(); }
    std::string log() const { return device.log(); }

    sim::Simulation simulation;
    device::Device device;
    ostrel::link::ChipLink host;
    ostrel::shell::ShellSession session{host.link};
    ostrel::keys::BackupClient backup_client{host.link};
    ostrel::tls::TlsClient tls_client{host.link};

  private:
    std::string output_;
    bool spawned_ = false;
};

// Hex lines of `crypto read` ("00000000: 30 82 ...") back into bytes.
std::vector<uint8_t> parse_hex_lines(const std::string& text);
std::string to_hex(const std::vector<uint8_t>& bytes);

}  // namespace keys_test
