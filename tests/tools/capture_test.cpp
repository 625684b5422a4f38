// A session with the whole firmware, recorded at the main processor's end of the link, then read
// back by tshark with the Intercom dissector: every channel's messages must come out decoded.
// Channels whose services this build does not run (Ble, Matter, SlInfo) are appended to the
// capture as hand-built frames in their wire layout.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chip/board.h"
#include "device/device.h"
#include "kernel/sim.h"
#include "ostrel/link/chip_transport.h"
#include "ostrel/link/input_client.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/lights_client.h"
#include "ostrel/link/pcap_writer.h"
#include "ostrel/link/tls_client.h"
#include "ostrel/link/wifi_client.h"
#include "shell_session.h"
#include "wifi_radio.h"

namespace {

using ostrel::link::Direction;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr sim::Nanoseconds kMs = sim::kNsPerMs;
constexpr std::array<uint8_t, 6> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::array<uint8_t, 6> kAccessPointSide = {0x0a, 0x00, 0x00, 0x00, 0x00, 0xfe};

// Captures of this process, so that test runs of several build trees do not meet.
std::string capture_path(const std::string& name) {
    // The process id keeps captures from concurrent test runs of several build trees apart, and
    // the name is reused by decode(), tshark() and the final std::remove, so all three see the
    // same file.
    return ::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".pcap";
}

bool have_tshark() {
    // Output is discarded and only the exit status counts, so any tshark that runs at all passes
    // this check.
    return std::system("tshark --version >/dev/null 2>&1") == 0;
}

// Reads the command's whole stdout until EOF; if popen fails the result is an empty string, which
// decode() turns into zero rows, and the row count assertion then fails.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    ::pclose(pipe);
    return output;
}

// An ARP request: what any IPv4 host says first.
std::vector<uint8_t> arp_request(const std::array<uint8_t, 6>& source, uint8_t own_host,
                                 uint8_t target_host) {
    // Layout: broadcast destination, the sender's MAC, the fixed header bytes, the sender's MAC
    // again, then the address block.
    std::vector<uint8_t> frame(kBroadcast.begin(), kBroadcast.end());
    frame.insert(frame.end(), source.begin(), source.end());
    const uint8_t body[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    frame.insert(frame.end(), std::begin(body), std::end(body));
    frame.insert(frame.end(), source.begin(), source.end());
    // The sender takes 192.168.1.own_host, the six zero bytes leave the target hardware address
    // unknown, and the target is 192.168.1.target_host.
    const uint8_t addresses[] = {192, 168, 1, own_host, 0, 0, 0, 0, 0, 0, 192, 168, 1, target_host};
    frame.insert(frame.end(), std::begin(addresses), std::end(addresses));
    // Zero-pads to 60 bytes, the shortest Ethernet frame without its frame check sequence; the
    // frame built above is 42 bytes, so 18 zeros are added.
    frame.resize(60, 0);
    return frame;
}

// ---- hand-built messages of the channels this build does not serve ----

struct Bytes {
    // Bytes are appended in call order, and each helper returns *this so a whole message reads as
    // one chain.
    std::vector<uint8_t> data;
    Bytes& u8(uint8_t v) { return data.push_back(v), *this; }
    // Little-endian, low byte first: u16(0x1234) appends 0x34 then 0x12, and u32 splits the same
    // way into two u16 calls.
    Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    // Fixed-width, zero-filled field: at most field - 1 characters are copied, so the text always
    // ends with a zero byte; text("rev C", 20) writes the 5 letters and 15 zeros.
    Bytes& text(const std::string& s, size_t field) {
        std::vector<uint8_t> bytes(field, 0);
        std::memcpy(bytes.data(), s.data(), std::min(s.size(), field - 1));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Unlike text(), raw() appends no terminator and no padding, so a following field starts right
    // after the last character.
    Bytes& raw(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    // Fills with zeros up to the given size, so fixed-size messages end at a known length whatever
    // their fields add up to.
    Bytes& pad_to(size_t size) {
        data.resize(size, 0);
        return *this;
    }
};

Bytes ble_header(uint8_t command, uint16_t service, uint32_t num, uint8_t source, uint8_t type,
                 uint32_t data_size) {
    // A 14-byte header: 1+1+2+4+1+1+4. data_size must equal the bytes chained after it, which is
    // why the callers below pass the size of the body they append.
    return Bytes().u8(1).u8(command).u16(service).u32(num).u8(source).u8(type).u32(data_size);
}

// A frame that is written straight to the capture and never passes over the link, so the firmware
// never sees it.
struct HandBuilt {
    Direction direction;
    uint8_t channel;
    std::vector<uint8_t> payload;
};

// Each value here is read back by a check in the test below; changing a field means changing the
// matching expectation too.
std::vector<HandBuilt> hand_built_frames() {
    std::vector<HandBuilt> frames;
    auto to = [&](uint8_t channel, Bytes bytes) {
        frames.push_back({Direction::kToFirmware, channel, bytes.data});
    };
    auto from = [&](uint8_t channel, Bytes bytes) {
        frames.push_back({Direction::kFromFirmware, channel, bytes.data});
    };
    // Ble: Enable and its answer, a status report, a service update of "Uart Tx" and its ack.
    to(5, ble_header(3, 0, 0, 1, 1, 0));
    // The single data byte 3 is what the test expects as intercom.ble.status for source 1, frame
    // type 2.
    from(5, ble_header(3, 0, 0, 1, 2, 1).u8(3));
    // data_size 19 is the one u8(5) plus the 18-byte address field (17 characters and the
    // terminator).
    Bytes state = ble_header(6, 0, 0, 1, 1, 19).u8(5).text("C0:FF:EE:00:11:22", 18);
    from(5, state);
    // The body is 4+2+2+1+4+5 = 18 bytes, ending in "hello", which the test reads back as
    // char.data 68656c6c6f.
    Bytes pack = Bytes().u32(1).u16(1).u16(5).u8(1).u32(7).raw("hello");
    to(5, ble_header(4, 4, 12, 2, 1, static_cast<uint32_t>(pack.data.size()))
              .raw(std::string(pack.data.begin(), pack.data.end())));
    // The acknowledgement repeats the update's shape without the text: 4+2+2+1+4 = 13 bytes.
    Bytes ack = Bytes().u32(1).u16(1).u16(0).u8(2).u32(7);
    from(5, ble_header(4, 4, 3, 2, 2, static_cast<uint32_t>(ack.data.size()))
                .raw(std::string(ack.data.begin(), ack.data.end())));
    // Matter: start-up data, commissioning and its codes, the switch.
    to(8, Bytes().u8(0).u8(0).u8(3).text("rev C", 20).u8(0).raw("\x30\x81\x01").pad_to(536).u16(3));
    // pad_to(536) plus the trailing u16 brings this message to 538 bytes, the same size as every
    // other Matter message here.
    to(8, Bytes().u8(5).pad_to(538));
    from(8, Bytes()
                .u8(6)
                .u8(0)
                .u8(1)
                .text("MT:Y.K9042C00KA0648G00", 256)
                .text("3497-011-2332", 27)
                .pad_to(538));
    // The manual code is the 27-byte second text field; the test expects it back as
    // intercom.matter.manual_code.
    from(8, Bytes().u8(7).u8(0).u8(2).pad_to(538));
    to(8, Bytes().u8(2).u8(0).u8(2).pad_to(538));
    // SlInfo: the last property of the report.
    from(9, Bytes().text("sl_mbr_variant", 129).text("standard", 129).u8(1));
    return frames;
}

// ---- the recorded session ----

class CaptureSession {
  public:
    // writer_ is declared first and initialised in the initialiser list, so it exists before the
    // tap lambda copies it; the lambda holds its own shared_ptr and so keeps the writer alive as
    // long as the link holds the tap.
    explicit CaptureSession(const std::string& path)
        : writer_(std::make_shared<ostrel::link::pcap::Writer>(path)) {
        // Every frame passing the link in either direction is written with its direction and
        // simulated time, so the capture's order follows the session.
        host_.link.add_frame_tap([writer = writer_](Direction direction,
                                                    const ostrel::link::FrameBytes& frame,
                                                    ostrel::link::Nanoseconds at) {
            writer->write(direction, frame, at);
        });
        // Shell output accumulates here until shell() clears it.
        shell_.set_output_callback([this](std::string_view bytes) { output_.append(bytes); });
    }

    // The order matters: boot() opens the clients and waits for the firmware, which the later
    // steps need, and the hand-built frames come last so their times follow every recorded frame.
    void run() {
        boot();
        wifi();
        ethernet();
        lights_and_input();
        shell();
        keys();
        append_hand_built();
    }

    uint64_t records() const { return writer_->records(); }
    const std::string& log() const { return device_.log(); }

  private:
    // The deadline is measured from the current simulated time. The result is the condition
    // checked again afterwards, so running out of time returns false, and a halted simulation is
    // recorded as a non-fatal failure.
    bool run_until(const std::function<bool()>& condition, sim::Nanoseconds duration) {
        simulation_.run_until(condition, simulation_.now() + duration);
        EXPECT_FALSE(simulation_.halted()) << simulation_.halt_message();
        return condition();
    }

    // The clients are opened before the link starts and the device boots, so their channel
    // announcements are part of the capture.
    void boot() {
        wifi_.open();
        data_.open([this](std::span<const uint8_t>) { ++frames_from_radio_; });
        lights_.open();
        input_.open();
        shell_.open();
        backup_.open();
        tls_.open();
        host_.link.start();
        device_.boot();
        // Up to 10 simulated seconds for the firmware to report the clients' channels and channels
        // 0 and 4 as ready; on failure the device log is printed.
        ASSERT_TRUE(run_until(
            [&] {
                return wifi_.firmware_ready() && data_.firmware_ready() &&
                       lights_.firmware_ready() && backup_.firmware_ready() &&
                       tls_.firmware_ready() && host_.link.firmware_channel_ready(0) &&
                       host_.link.firmware_channel_ready(4);
            },
            10'000 * kMs))
            << device_.log();
    }

    // Waits until a response is queued, then takes it; the callers' ASSERT_TRUE fails if none was
    // taken.
    std::optional<ostrel::wifi::Response> next_wifi(sim::Nanoseconds duration) {
        run_until([&] { return wifi_.pending() > 0; }, duration);
        return wifi_.take();
    }

    void wifi() {
        wifi_.request(ostrel::wifi::RequestType::kInit);
        ASSERT_TRUE(next_wifi(1000 * kMs));
        wifi_.request(ostrel::wifi::RequestType::kScan);
        ASSERT_TRUE(next_wifi(10'000 * kMs));
        // The 21-character passphrase is what the test later expects as passphrase_length, and its
        // text must never appear in the decoded details.
        ASSERT_TRUE(wifi_.connect("Home", "correct horse battery", ostrel::wifi::Security::kWpa2));
        // The response and the first link report.
        run_until([&] { return wifi_.pending() >= 2; }, 30'000 * kMs);
        ASSERT_GE(wifi_.pending(), 2u) << device_.log();
    }

    void ethernet() {
        // Injected on the radio side from the access point's address, so the firmware forwards it
        // to the host on the data channel; frames_from_radio_ counts that delivery.
        device_.wifi_radio().send_to_station(arp_request(kAccessPointSide, 9, 2));
        ASSERT_TRUE(run_until([&] { return frames_from_radio_ >= 1; }, 1000 * kMs));
        // The sender address is the station address the test expects in the Wi-Fi hw_address
        // field, and the hosts are swapped relative to the first request.
        ASSERT_TRUE(data_.send(arp_request({0x02, 0x4f, 0x53, 0x00, 0x00, 0x01}, 2, 9)));
        // Gives the host's frame time to cross the link before the next step.
        simulation_.run_for(50 * kMs);
    }

    void lights_and_input() {
        // The test expects this colour back as 0xffff8000 in the frame whose preset field is 4.
        lights_.run_preset(ostrel::lights::Preset::kBlink, {255, 128, 0, 255});
        ASSERT_TRUE(lights_.set_brightness(40));
        // The press and release are 100 ms apart, and each is followed by 100 ms of running, so
        // they become two separate input events, expected with actions 0 then 1.
        device_.board().press(chip::Button::kOk);
        simulation_.run_for(100 * kMs);
        device_.board().release(chip::Button::kOk);
        simulation_.run_for(100 * kMs);
    }

    void shell() {
        shell_.spawn();
        ASSERT_TRUE(
            run_until([&] { return output_.find("917>: ") != std::string::npos; }, 2000 * kMs));
        // Clearing is needed: otherwise the next wait would find the first prompt at once and
        // return before the command's output arrived.
        output_.clear();
        shell_.type("echo capture\r");
        ASSERT_TRUE(
            run_until([&] { return output_.find("917>: ") != std::string::npos; }, 2000 * kMs))
            << output_;
    }

    void keys() {
        backup_.request(ostrel::keys::Command::kNwpInit);
        ASSERT_TRUE(run_until([&] { return backup_.pending() > 0; }, 1000 * kMs));
        // A whole backup: the acknowledgement and 40 blocks of the key store.
        backup_.request(ostrel::keys::Command::kRead);
        // Nothing is taken, so pending adds up: 1 answer to NwpInit, 1 acknowledgement and 40
        // blocks give 42.
        ASSERT_TRUE(run_until([&] { return backup_.pending() >= 42; }, 5000 * kMs));
        tls_.get_certificate(ostrel::tls::KeyId::kDevice);
        ASSERT_TRUE(run_until([&] { return tls_.pending() > 0; }, 1000 * kMs));
    }

    void append_hand_built() {
        // Starting from the simulated time at the end of the session and spacing the frames 1 ms
        // apart puts them after every recorded frame, in the order listed.
        sim::Nanoseconds at = simulation_.now();
        for (const HandBuilt& frame : hand_built_frames()) {
            at += kMs;
            // build_frame adds the link's framing and check, so the dissector takes these frames
            // like recorded ones.
            writer_->write(frame.direction, ostrel::link::build_frame(frame.channel, frame.payload),
                           at);
        }
    }

    // Members are initialised in declaration order: simulation_ before device_, device_ before
    // host_ (which uses its chip's usart0) and host_ before every client, so this order must be
    // kept.
    std::shared_ptr<ostrel::link::pcap::Writer> writer_;
    sim::Simulation simulation_;
    device::Device device_{simulation_, {}};
    ostrel::link::ChipLink host_{simulation_, device_.chip().usart0()};
    ostrel::wifi::WifiClient wifi_{host_.link};
    ostrel::wifi::WifiDataClient data_{host_.link};
    ostrel::lights::LightsClient lights_{host_.link};
    ostrel::input::InputClient input_{host_.link, [](const ostrel::input::Event&) {}};
    ostrel::shell::ShellSession shell_{host_.link};
    ostrel::keys::BackupClient backup_{host_.link};
    ostrel::tls::TlsClient tls_{host_.link};
    std::string output_;
    size_t frames_from_radio_ = 0;
};

// ---- reading the capture back ----

// The fields every check below reads, decoded in one run of tshark (each run loads every
// dissector, which takes a while).
const char* const kFields[] = {
    "frame.number",
    "intercom.direction",
    "intercom.channel",
    "intercom.check.good",
    "intercom.meta.type",
    "intercom.meta.channel",
    "intercom.wifi.type",
    "intercom.wifi.status",
    "intercom.wifi.hw_address",
    "intercom.wifi.scan.count",
    "intercom.wifi.scan.ssid",
    "intercom.wifi.ssid",
    "intercom.wifi.passphrase_length",
    "intercom.wifi.state",
    "intercom.wifi.bssid",
    "arp.opcode",
    "intercom.lights.command",
    "intercom.lights.preset",
    "intercom.lights.color",
    "intercom.lights.brightness",
    "intercom.input.button",
    "intercom.input.action",
    "intercom.cli.type",
    "intercom.cli.text",
    "intercom.backup.cmd",
    "intercom.backup.data",
    "intercom.payload",
    "intercom.tls.type",
    "intercom.tls.status",
    "intercom.tls.key_id",
    "intercom.tls.id",
    "intercom.ble.source",
    "intercom.ble.frame_type",
    "intercom.ble.command",
    "intercom.ble.status",
    "intercom.ble.address",
    "intercom.ble.service_index",
    "intercom.ble.char.name",
    "intercom.ble.char.data",
    "intercom.matter.type",
    "intercom.matter.manual_code",
    "intercom.matter.hw_version_str",
    "intercom.matter.switch_state",
    "intercom.slinfo.key",
    "intercom.slinfo.is_last",
    "_ws.expert.message",
};
// Must match the aggregator passed to tshark in decode(), or fields with several occurrences would
// not be split apart.
constexpr char kAggregator = '|';

// getline drops a trailing empty piece, so output ending in a newline yields no empty last line;
// an empty text yields no parts, and adjacent separators give empty strings.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// One decoded frame: every occurrence of each field.
class Row {
  public:
    // Empty columns are skipped, so has() is true only for fields tshark printed in this frame.
    void set(const std::string& field, const std::string& text) {
        if (!text.empty()) {
            fields_[field] = split(text, kAggregator);
        }
    }
    // Returns a copy; a missing field gives an empty vector.
    std::vector<std::string> all(const std::string& field) const {
        auto it = fields_.find(field);
        return it == fields_.end() ? std::vector<std::string>{} : it->second;
    }
    bool has(const std::string& field) const { return fields_.count(field) != 0; }
    bool is(const std::string& field, const std::string& value) const {
        const auto values = all(field);
        return std::find(values.begin(), values.end(), value) != values.end();
    }
    // Direction values are compared as text: 0 to the firmware, 1 from it.
    bool to_firmware() const { return is("intercom.direction", "0"); }
    bool from_firmware() const { return is("intercom.direction", "1"); }

  private:
    std::map<std::string, std::vector<std::string>> fields_;
};

std::string tshark(const std::string& capture, const std::string& arguments) {
    // OSTREL_INTERCOM_LUA must expand to a string literal, because it is joined to its neighbours
    // at compile time. -n turns off name resolution, so addresses print as raw values, and stderr
    // is dropped.
    return run("tshark -n -X lua_script:" OSTREL_INTERCOM_LUA " -r " + capture + " " + arguments +
               " 2>/dev/null");
}

std::vector<Row> decode(const std::string& capture) {
    // One tab-separated line per frame, each column holding every occurrence of its field joined
    // by '|'.
    std::string arguments = "-T fields -E separator=/t -E occurrence=a -E aggregator='|'";
    for (const char* field : kFields) {
        arguments += std::string(" -e ") + field;
    }
    std::vector<Row> rows;
    for (const std::string& line : split(tshark(capture, arguments), '\n')) {
        const std::vector<std::string> columns = split(line, '\t');
        Row row;
        // Columns map to kFields by position, so reordering kFields needs no other change; a
        // shorter line leaves its remaining fields unset.
        for (size_t i = 0; i < columns.size() && i < std::size(kFields); ++i) {
            row.set(kFields[i], columns[i]);
        }
        rows.push_back(row);
    }
    return rows;
}

using Where = std::function<bool(const Row&)>;

// Every value of `field` in the frames that match.
std::vector<std::string> values(const std::vector<Row>& rows, const Where& where,
                                const std::string& field) {
    // Values are collected in frame order, so ElementsAre checks both what the matching frames
    // carry and their order.
    std::vector<std::string> found;
    for (const Row& row : rows) {
        if (where(row)) {
            const auto all = row.all(field);
            found.insert(found.end(), all.begin(), all.end());
        }
    }
    return found;
}

size_t count(const std::vector<Row>& rows, const Where& where) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), where));
}

Where field_is(const std::string& field, const std::string& value) {
    // Captures by value, so the predicate outlives the strings it was built from.
    return [=](const Row& row) { return row.is(field, value); };
}

Where both(Where a, Where b) {
    return [=](const Row& row) { return a(row) && b(row); };
}

const Where kToFirmware = [](const Row& row) { return row.to_firmware(); };
const Where kFromFirmware = [](const Row& row) { return row.from_firmware(); };

TEST(CaptureTest, TsharkDecodesEveryChannelOfARecordedSession) {
    const std::string path = capture_path("intercom_session");
    uint64_t records = 0;
    {
        // The session is scoped so that it and its hold on the writer are gone before the file is
        // decoded.
        CaptureSession session(path);
        session.run();
        // A fatal failure inside a session step ends only that step, so it is checked here with
        // the device log attached.
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << session.log();
        records = session.records();
    }
    // A lower bound only: it guards against a capture that barely recorded anything.
    ASSERT_GT(records, 30u);
    // The capture is written even without tshark, so the file is left for decoding by hand.
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed (scripts/bootstrap installs it): the capture in "
                     << path << " was written but not decoded";
    }
    const std::vector<Row> rows = decode(path);
    // Equal counts show that tshark read every record as one frame.
    ASSERT_EQ(rows.size(), records) << "one row per frame of the capture";

    // The dissector runs on every frame, every check is good, and nothing in the session breaks
    // a protocol (the one expert note: the passphrase is shown only as its length).
    EXPECT_EQ(count(rows, [](const Row& row) { return row.has("intercom.channel"); }), rows.size());
    EXPECT_EQ(count(rows, field_is("intercom.check.good", "1")), rows.size());
    // A predicate that is always true takes the expert notes of all frames, so any other note
    // fails this check.
    EXPECT_THAT(values(
                    rows, [](const Row&) { return true; }, "_ws.expert.message"),
                ::testing::Each(HasSubstr("Carries a secret")));

    // The link: announcements of the firmware's channels, heartbeats both ways.
    EXPECT_THAT(values(rows, both(kFromFirmware, field_is("intercom.meta.type", "0")),
                       "intercom.meta.channel"),
                ::testing::IsSupersetOf({"0", "1", "2", "3", "4", "6", "7"}));
    // Heartbeats are meta messages of type 1, and each direction needs at least one.
    EXPECT_GE(count(rows, both(kToFirmware, field_is("intercom.meta.type", "1"))), 1u);
    EXPECT_GE(count(rows, both(kFromFirmware, field_is("intercom.meta.type", "1"))), 1u);

    // Wi-Fi: the station's address, the world's networks, the connection and its report.
    const Where wifi_from = both(kFromFirmware, field_is("intercom.channel", "1"));
    const Where connect_request = both(kToFirmware, field_is("intercom.wifi.type", "2"));
    EXPECT_THAT(values(rows, both(wifi_from, field_is("intercom.wifi.type", "0")),
                       "intercom.wifi.hw_address"),
                ElementsAre("02:4f:53:00:00:01"));
    EXPECT_THAT(values(rows, wifi_from, "intercom.wifi.scan.count"), ElementsAre("6"));
    EXPECT_THAT(values(rows, wifi_from, "intercom.wifi.scan.ssid"),
                ::testing::IsSupersetOf({"Home", "Cafe Downstairs", "Corp Guest"}));
    EXPECT_THAT(values(rows, connect_request, "intercom.wifi.ssid"), ElementsAre("Home"));
    // 21 is the length of "correct horse battery": 7 + 1 + 5 + 1 + 7.
    EXPECT_THAT(values(rows, connect_request, "intercom.wifi.passphrase_length"),
                ElementsAre("21"));
    EXPECT_THAT(
        values(rows, both(wifi_from, field_is("intercom.wifi.type", "2")), "intercom.wifi.status"),
        ElementsAre("0"));
    EXPECT_THAT(values(rows, field_is("intercom.wifi.state", "1"), "intercom.wifi.bssid"),
                Contains("0a:00:00:00:00:01"));

    // WifiData goes on to the Ethernet and ARP dissectors, both ways.
    const Where arp = both(field_is("intercom.channel", "2"), field_is("arp.opcode", "1"));
    EXPECT_GE(count(rows, both(arp, kFromFirmware)), 1u);
    EXPECT_GE(count(rows, both(arp, kToFirmware)), 1u);

    // Lights and input.
    EXPECT_THAT(values(rows, field_is("intercom.lights.preset", "4"), "intercom.lights.color"),
                ElementsAre("0xffff8000"));
    EXPECT_THAT(
        values(rows, field_is("intercom.lights.command", "1"), "intercom.lights.brightness"),
        ElementsAre("40"));
    EXPECT_THAT(values(rows, both(kFromFirmware, field_is("intercom.input.button", "0")),
                       "intercom.input.action"),
                ElementsAre("0", "1"));

    // The shell: the session's start, the typed line and its output.
    EXPECT_EQ(count(rows, both(kToFirmware, field_is("intercom.cli.type", "0"))), 1u);
    EXPECT_THAT(
        values(rows, both(kToFirmware, field_is("intercom.cli.type", "2")), "intercom.cli.text"),
        ElementsAre("echo capture\\r"));
    EXPECT_THAT(
        values(rows, both(kFromFirmware, field_is("intercom.cli.type", "2")), "intercom.cli.text"),
        Contains(HasSubstr("917>: ")));

    // Keys: the backup channel's acknowledgement, a TLS request and its answer (no key here).
    EXPECT_EQ(count(rows, both(kToFirmware, field_is("intercom.backup.cmd", "2"))), 1u);
    EXPECT_EQ(count(rows, both(kFromFirmware, field_is("intercom.backup.cmd", "5"))), 2u);
    // The key store's contents show in no field: every block is zeroed, the raw payload too.
    const Where backup_block = both(kFromFirmware, both(field_is("intercom.channel", "6"),
                                                        field_is("intercom.backup.cmd", "0")));
    // The 40 blocks from the backup read, all filtered to channel 6.
    EXPECT_EQ(count(rows, backup_block), 40u);
    EXPECT_THAT(values(rows, backup_block, "intercom.backup.data"),
                ::testing::Each(::testing::MatchesRegex("(00){512}")));
    EXPECT_THAT(values(rows, backup_block, "intercom.payload"),
                ::testing::Each(::testing::MatchesRegex("0{16}00020000(00){512}")));
    const Where tls_request = both(kToFirmware, field_is("intercom.channel", "7"));
    const Where tls_response = both(kFromFirmware, field_is("intercom.channel", "7"));
    EXPECT_THAT(values(rows, tls_request, "intercom.tls.key_id"), ElementsAre("1"));
    EXPECT_THAT(values(rows, tls_response, "intercom.tls.status"), ElementsAre("2"));
    // Request and answer carry the same id, so the answer can be matched to its request.
    EXPECT_EQ(values(rows, tls_request, "intercom.tls.id"),
              values(rows, tls_response, "intercom.tls.id"));

    // The hand-built frames of Ble, Matter and SlInfo.
    EXPECT_THAT(
        values(rows,
               both(field_is("intercom.ble.source", "1"), field_is("intercom.ble.frame_type", "2")),
               "intercom.ble.status"),
        ElementsAre("3"));
    EXPECT_THAT(values(rows, field_is("intercom.ble.command", "6"), "intercom.ble.address"),
                ElementsAre("C0:FF:EE:00:11:22"));
    const Where uart_update =
        both(field_is("intercom.ble.source", "2"), field_is("intercom.ble.service_index", "4"));
    // Only the host-to-firmware update is checked; the acknowledgement carries no name or data.
    EXPECT_THAT(values(rows, both(uart_update, kToFirmware), "intercom.ble.char.name"),
                ElementsAre("Uart Tx"));
    EXPECT_THAT(values(rows, both(uart_update, kToFirmware), "intercom.ble.char.data"),
                ElementsAre("68656c6c6f"));
    EXPECT_THAT(values(rows, field_is("intercom.matter.type", "6"), "intercom.matter.manual_code"),
                ElementsAre("3497-011-2332"));
    EXPECT_THAT(
        values(rows, field_is("intercom.matter.type", "0"), "intercom.matter.hw_version_str"),
        ElementsAre("rev C"));
    EXPECT_THAT(values(rows, field_is("intercom.matter.type", "2"), "intercom.matter.switch_state"),
                ElementsAre("2"));
    EXPECT_THAT(values(rows, field_is("intercom.slinfo.is_last", "1"), "intercom.slinfo.key"),
                ElementsAre("sl_mbr_variant"));

    // The packet details name what the fields hold, and never the passphrase (the whole text is
    // not printed on failure: it is long).
    const std::string details = tshark(path, "-V");
    auto shows = [&](const std::string& text) { return details.find(text) != std::string::npos; };
    EXPECT_TRUE(shows("Passphrase length: 21 (not shown)"));
    EXPECT_FALSE(shows("correct horse"));
    EXPECT_TRUE(shows("Characteristic Uart Tx"));
    EXPECT_TRUE(shows("Link state: Connected (1)"));
    // The file is left in place after a failure, so it can be opened and looked at.
    if (!HasFailure()) {
        std::remove(path.c_str());  // kept for a look when something failed
    }
}

// A frame that fails its check or its size limit, or a message outside its channel's protocol,
// is flagged rather than taken at its word.
TEST(CaptureTest, TsharkFlagsCorruptFrames) {
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed (scripts/bootstrap installs it)";
    }
    // tshark is checked first here, since nothing is worth writing if it cannot be decoded.
    const std::string path = capture_path("intercom_corrupt");
    {
        // The writer is scoped so it is destroyed before decode() reads the file.
        ostrel::link::pcap::Writer writer(path);
        auto bad_check = ostrel::link::build_frame(3, std::vector<uint8_t>{0, 1, 0, 0, 255, 0});
        // Flipping one bit of the check keeps the frame's size valid, so only the check fails, and
        // the test expects the check field to read 0.
        bad_check[ostrel::link::kCheckOffset] ^= 0x01;
        auto bad_size = ostrel::link::build_frame(4, std::vector<uint8_t>{0x80});
        // The size bytes are little-endian: 0xFC + 0x03 × 256 = 1020, one above the 1019 named in
        // the expected note.
        bad_size[1] = 0xFC;  // 1020
        bad_size[2] = 0x03;
        // A three-byte payload on channel 0, which the dissector is expected to flag with a note
        // about the size of input events.
        auto short_input = ostrel::link::build_frame(0, std::vector<uint8_t>{0, 0, 1});
        // The three times are ascending, so rows[0] to rows[2] keep the order the frames were
        // written in.
        writer.write(Direction::kToFirmware, bad_check, 1000);
        writer.write(Direction::kFromFirmware, bad_size, 2000);
        writer.write(Direction::kFromFirmware, short_input, 3000);
    }
    const std::vector<Row> rows = decode(path);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_THAT(rows[0].all("_ws.expert.message"), ElementsAre("Check does not match the frame"));
    EXPECT_TRUE(rows[0].is("intercom.check.good", "0"));
    EXPECT_THAT(rows[1].all("_ws.expert.message"), ElementsAre(HasSubstr("above 1019")));
    EXPECT_FALSE(rows[1].has("intercom.check.good")) << "an invalid size has no check to compute";
    EXPECT_THAT(rows[2].all("_ws.expert.message"), ElementsAre(HasSubstr("Input events are 4")));
    std::remove(path.c_str());
}

}  // namespace
