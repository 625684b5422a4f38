// `ostrel link monitor --pcap FILE` on the link socket of a device in realtime mode, watching
// beside another command: the file it leaves behind holds the frames of both directions in the
// capture format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "intercom_rig.h"
#include "link_socket/bridge.h"
#include "ostrel/link/frame.h"
#include "ostrel/link/pcap_writer.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct ToolRun {
    int exit_code;
    std::string output;
};

ToolRun run_tool(const std::string& arguments) {
    const std::string command =
        std::string(OSTREL_PROGRAM_EMULATOR) + " " + OSTREL_TOOL + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The firmware opens Ble, so that the capture holds an announcement from it.
void ble_opener() {
    intercom_channel_open(link_test::open_intercom(), IntercomChannelIdBle, nullptr, nullptr);
}

// A device in realtime mode behind its link socket, run once the first client has connected.
class RealtimeDevice {
  public:
    RealtimeDevice()
        : rig_({}, realtime()),
          path_(::testing::TempDir() + "ostrel_monitor_" + std::to_string(::getpid()) + ".sock"),
          bridge_(rig_.simulation, rig_.chip.usart0(), path_) {
        rig_.boot(ble_opener);
        runner_ = std::thread([this] {
            if (bridge_.wait_for_client(10s)) {
                rig_.simulation.run_until([this] { return done_.load(); }, 60 * sim::kNsPerSecond);
            }
        });
    }
    ~RealtimeDevice() {
        done_ = true;
        rig_.simulation.post_external([] {});
        runner_.join();
    }
    bool listening() const { return bridge_.listening(); }
    const std::string& path() const { return path_; }

  private:
    static sim::Options realtime() {
        sim::Options options;
        options.mode = sim::Mode::kRealtime;
        return options;
    }

    link_test::IntercomRig rig_;
    std::string path_;
    link_socket::Bridge bridge_;
    std::atomic<bool> done_{false};
    std::thread runner_;
};

struct Record {
    uint32_t seconds;
    uint8_t direction;
    ostrel::link::FrameBytes frame;
};

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

// The records of a capture file; fails the test on anything but the format of pcap_writer.h.
std::vector<Record> read_capture(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    std::vector<Record> records;
    EXPECT_GE(bytes.size(), 24u);
    if (bytes.size() < 24) {
        return records;
    }
    EXPECT_EQ(le32(bytes, 0), ostrel::link::pcap::kMagicNanoseconds);
    EXPECT_EQ(le32(bytes, 20), ostrel::link::pcap::kLinkTypeUser0);
    size_t at = 24;
    while (at + 16 + ostrel::link::pcap::kRecordSize <= bytes.size()) {
        EXPECT_EQ(le32(bytes, at + 8), ostrel::link::pcap::kRecordSize);
        Record record{le32(bytes, at), bytes[at + 17], {}};
        EXPECT_EQ(bytes[at + 16], ostrel::link::pcap::kCaptureHeaderVersion);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(at + 20), ostrel::link::kFrameSize,
                    record.frame.begin());
        records.push_back(record);
        at += 16 + ostrel::link::pcap::kRecordSize;
    }
    EXPECT_EQ(at, bytes.size()) << "the file ends on a record boundary";
    return records;
}

bool has_meta(const std::vector<Record>& records, uint8_t direction, uint8_t type,
              uint8_t channel) {
    for (const Record& record : records) {
        const auto view = ostrel::link::view_frame(record.frame);
        if (record.direction == direction && view.channel == ostrel::link::kMetaChannel &&
            view.payload.size() == 2 && view.payload[0] == type && view.payload[1] == channel) {
            return true;
        }
    }
    return false;
}

TEST(MonitorPcap, WritesBothDirectionsWithWallClockTimes) {
    RealtimeDevice device;
    ASSERT_TRUE(device.listening());
    const std::string capture =
        ::testing::TempDir() + "ostrel_monitor_" + std::to_string(::getpid()) + ".pcap";

    // The monitor only watches: the session is another command's, which comes once the monitor
    // is on the socket (the outside processes set the pace here).
    ToolRun run;
    std::thread monitor([&] {
        run =
            run_tool("--socket " + device.path() + " link monitor --duration 2 --pcap " + capture);
    });
    std::this_thread::sleep_for(300ms);
    const ToolRun status = run_tool("--socket " + device.path() + " link status --watch 0.5");
    monitor.join();
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::ContainsRegex("[0-9]+ frames captured in " + capture));

    const std::vector<Record> records = read_capture(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(has_meta(records, 1, 0, IntercomChannelIdBle)) << "the firmware's announcement";
    EXPECT_TRUE(has_meta(records, 0, 1, 0)) << "the status command's heartbeat";
    for (const Record& record : records) {
        EXPECT_EQ(ostrel::link::check_frame(record.frame), ostrel::link::FrameFault::kNone);
        // A real session is stamped with the wall clock, not with the device's virtual time.
        EXPECT_GT(record.seconds, 1'600'000'000u);
    }
    std::remove(capture.c_str());
}

TEST(MonitorPcap, AnUnwritableFileIsReportedBeforeTheLinkIsTouched) {
    const ToolRun run = run_tool(
        "--socket /nonexistent/link.sock link monitor --pcap /nonexistent-directory/x.pcap");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.output, HasSubstr("cannot create /nonexistent-directory/x.pcap"));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("cannot use the link")));
}

}  // namespace
