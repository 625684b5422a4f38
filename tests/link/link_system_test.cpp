// The whole firmware on the simulated device, with the main processor's end of the link on
// USART0: the link comes up and every channel the firmware opens is announced.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "teko/applications.h"

namespace {

using ostrel::link::ChannelSet;

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;

// Which channels each service of the firmware opens when it starts.
struct Opener {
    const char* name;  // the service's thread name
    std::vector<uint8_t> channels;
};
const Opener kOpeners[] = {
    {"CliIntercomSrv", {4}}, {"InputSrv", {0}},     {"StatusLightsSrv", {3}}, {"WifiSrv", {1, 2}},
    {"BleSrv", {5}},         {"TlsCryptoSrv", {7}}, {"MatterSrv", {8}},
};

// CryptoBackup (6) and SlInfo (9) are opened by start hooks, which the table does not name;
// they are not checked here.
const ChannelSet kOpenedByHooks = ChannelSet().set(6).set(9);

bool firmware_runs_the_intercom() {
    for (size_t i = 0; i < OSTREL_SERVICES_COUNT; ++i) {
        if (std::strcmp(OSTREL_SERVICES[i].name, "IntercomSrv") == 0) {
            return true;
        }
    }
    return false;
}

// The channels of the services in this build's table.
ChannelSet channels_opened_at_start() {
    ChannelSet channels;
    for (size_t i = 0; i < OSTREL_SERVICES_COUNT; ++i) {
        for (const Opener& opener : kOpeners) {
            if (std::strcmp(OSTREL_SERVICES[i].name, opener.name) == 0) {
                for (uint8_t channel : opener.channels) {
                    channels.set(channel);
                }
            }
        }
    }
    return channels;
}

TEST(LinkSystem, FirmwareComesUpAndAnnouncesItsChannels) {
    if (!firmware_runs_the_intercom()) {
        GTEST_SKIP() << "the firmware's service table has no IntercomSrv yet";
    }
    sim::Simulation simulation;
    device::Device device(simulation, {});
    ostrel::link::ChipLink host(simulation, device.chip().usart0());
    host.link.start();
    device.boot();

    const ChannelSet expected = channels_opened_at_start();
    auto up = [&] {
        const auto status = host.link.status();
        return status.handshake_done && status.heartbeats_seen >= 1 &&
               (status.firmware_channels & expected) == expected;
    };
    simulation.run_until(up, 10'000 * kMs);
    ASSERT_FALSE(simulation.halted()) << simulation.halt_message() << "\n" << device.log();
    ASSERT_TRUE(up()) << device.log();

    // Give late services a moment, then check that nothing else was announced.
    simulation.run_for(1000 * kMs);
    const auto status = host.link.status();
    EXPECT_EQ(status.state, ostrel::link::LinkState::kReady);
    EXPECT_EQ(status.frames_dropped, 0u);
    EXPECT_FALSE(status.firmware_channels.test(10)) << "Debug is never opened";
    EXPECT_EQ(status.firmware_channels & ~kOpenedByHooks, expected)
        << "announced " << status.firmware_channels.to_string() << ", expected "
        << expected.to_string() << " (channel 0 on the right)";
    EXPECT_FALSE(simulation.halted()) << simulation.halt_message();
    if (std::getenv("OSTREL_TEST_SHOW_LOG") != nullptr) {
        std::fputs(device.log().c_str(), stdout);
    }
}

}  // namespace
