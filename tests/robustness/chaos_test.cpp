// The chaos run: for many virtual hours the main processor sends a seeded random mix of valid and
// invalid messages on every channel the firmware serves, in bursts of use and quiet spells, while
// the world takes the home network away and brings it back, a person presses the buttons, moves
// the switch and turns the knob, and two phones come and go over Bluetooth LE. The firmware must
// not stop (only a fatal link state may end a run, and the run then goes on from a fresh boot),
// must answer only in its protocols, must keep what it persisted intact and consistent, and must
// give back every byte of heap it took.
//
//   OSTREL_CHAOS_HOURS  virtual hours to run (default 48; the sanitizer run of scripts/test sets
//                       fewer, since there every virtual hour of the device costs minutes)
//   OSTREL_CHAOS_SEED   the seed of the mix (default fixed, so every run is the same)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ble_central.h"
#include "chip/board.h"
#include "flash_sim.h"
#include "nvm3_sim.h"
#include "ostrel/link/ble_client.h"
#include "ostrel/link/frame.h"
#include "ostrel/link/input_client.h"
#include "ostrel/link/keys_client.h"
#include "ostrel/link/lights_client.h"
#include "ostrel/link/matter_client.h"
#include "ostrel/link/sl_info_client.h"
#include "ostrel/link/tls_client.h"
#include "ostrel/link/wifi_client.h"
#include "robustness_rig.h"
#include "teko/core/memmgr.h"
#include "wifi_radio.h"

namespace robustness {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr sim::Nanoseconds kMinute = 60 * kSecond;
constexpr sim::Nanoseconds kHour = 60 * kMinute;
constexpr sim::Nanoseconds kBurst = 2 * kMinute;
// The centrals of the chaos world: one that pairs when asked and one with poor manners.
const char* const kCentrals[] = {"phone", "tablet"};
// What the main processor puts in the six GATT services at start.
const std::map<uint16_t, std::map<uint16_t, std::vector<uint8_t>>> kBleValues = {
    {0, {{0, {'D', 'e', 's', 'k', ' ', 'Q', '2', 0}}, {1, {0x80, 0x08}}}},
    {1, {{0, {0, 0, 0, 0}}}},
    {2, {{0, {'S', 'N'}}, {1, {'Q', '2'}}, {2, {'1'}}}},
    {3, {{0, {87}}, {1, {1, 0, 0}}}},
    {4, {{0, {}}, {1, {'o', 'k'}}, {2, {0, 0, 0, 0}}}},
    {5, {{0, {}}, {1, {}}}},
};
// Shell commands that change nothing the device keeps.
const char* const kCommands[] = {"free",    "uptime", "echo chaos",    "top", "free_blocks",
                                 "netstat", "help",   "nosuchcommand", "log"};

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 0) : fallback;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class Chaos {
  public:
    Chaos(const std::string& state_dir, uint64_t seed) : state_dir_(state_dir), random_(seed) {}

    void boot() {
        rig_.reset();
        const char* world = std::getenv("OSTREL_CHAOS_WORLD_FILE");
        rig_ = std::make_unique<Rig>(state_dir_, world != nullptr ? world : OSTREL_CHAOS_WORLD);
        rig_->record_frames = false;
        rig_->quiet_log = true;
        rig_->on_message = [this](uint8_t channel, std::span<const uint8_t> payload) {
            check_message(channel, payload);
        };
        ASSERT_TRUE(rig_->boot()) << rig_->device.log();
        wifi_pending_.reset();
        ble_seq_.clear();
        ble_frames_sent_ = 0;
        ++boots_;
        start_ble();
    }

    Rig& rig() { return *rig_; }

    // A burst of use: random messages on every channel and random handling of the front panel.
    void burst(sim::Nanoseconds length) {
        const sim::Nanoseconds end = rig_->simulation.now() + length;
        while (rig_->simulation.now() < end && !stopped()) {
            random_action();
            run_for(std::uniform_int_distribution<sim::Nanoseconds>(1, 400)(random_) * kMs);
        }
    }

    // Quiet: the person and the world still act, now and then.
    void quiet(sim::Nanoseconds length) {
        const sim::Nanoseconds end = rig_->simulation.now() + length;
        while (rig_->simulation.now() < end && !stopped()) {
            run_for(std::min<sim::Nanoseconds>(
                end - rig_->simulation.now(),
                std::uniform_int_distribution<sim::Nanoseconds>(1, 10)(random_) * kMinute));
            switch (pick(5)) {
                case 0:
                    toggle_home_network();
                    break;
                case 1:
                    panel_action();
                    break;
                case 2:
                    central_comes_or_goes();
                    break;
                default:
                    break;
            }
        }
    }

    // Every characteristic back to the value it rests at, by a repeated service Init. The services
    // keep their output frame at the size of the last frame they sent, so this also brings those
    // back: the last frame of each is the answer to its Init, which carries every value.
    void rest_ble_values() {
        using namespace ostrel::ble;
        for (const auto& [service, values] : kBleValues) {
            std::vector<Entry> entries;
            for (const auto& [index, value] : values) {
                entries.push_back({index, FrameType::kRequest, ble_seq_[{service, index}], value});
            }
            send_ble(ble_service(service, ServiceCommand::kInit, FrameType::kRequest, entries));
        }
        run_for(2 * kSecond);
    }

    static Bytes rest_value(uint16_t service, uint16_t index) {
        const auto it = kBleValues.at(service).find(index);
        return it != kBleValues.at(service).end() ? it->second : Bytes{};
    }

    // One round of every kind of use, so that what the firmware sets up on first use and keeps
    // (a connection's buffers, the Matter attributes' storage) is in the heap's baseline.
    void warm_up() {
        for (const char* name : kCentrals) {
            nwp::BleCentral& phone = central(name);
            phone.connect();
            // Its discovery first, so that it knows the table it reads and subscribes to.
            rig_->simulation.run_until(
                [&] { return (phone.connected() && phone.discovered()) || stopped(); },
                rig_->simulation.now() + 5 * kSecond);
            phone.exchange_mtu();
            for (const auto& characteristic : phone.characteristics()) {
                phone.read(characteristic.value_handle);
                if (characteristic.cccd_handle != 0) {
                    phone.subscribe(characteristic.value_handle);
                }
            }
            run_for(5 * kSecond);
            phone.disconnect();
            run_for(2 * kSecond);
        }
        using namespace ostrel::matter;
        for (const Frame& frame :
             {encode_switch_state(SwitchState::kOn), encode_startup_mode(StartupMode::kLast),
              encode_commission(), encode_switch_state(SwitchState::kOff)}) {
            send(8, frame);
            run_for(kSecond);
        }
    }

    // Everything the chaos started is ended, so that the heap can be compared.
    void settle() {
        send(3, ostrel::lights::encode_run_preset(ostrel::lights::Preset::kOff, {}));
        send(4, Bytes{0x40});
        for (auto button : {chip::Button::kOk, chip::Button::kBack, chip::Button::kStart}) {
            rig_->device.board().release(button);
        }
        if (home_dropped_) {
            toggle_home_network();
        }
        wait_for_wifi(400 * kSecond);
        wifi_request(ostrel::wifi::encode_request(ostrel::wifi::RequestType::kDisconnect));
        wait_for_wifi(400 * kSecond);
        for (const char* name : kCentrals) {
            central(name).disconnect();
        }
        // An ATT request left waiting times out after 30 s.
        run_for(40 * kSecond);
        send_ble(ble_system(ostrel::ble::SystemCommand::kForgetPairing));
        send_ble(ble_system(ostrel::ble::SystemCommand::kEnable));
        rest_ble_values();
        send(8, ostrel::matter::encode_switch_state(ostrel::matter::SwitchState::kOff));
        run_for(5 * kSecond);
    }

    // When the link died by design, the run goes on from a fresh boot (the device restarts).
    bool restart_if_link_died() {
        if (rig_->device.log().find("Unrecoverable error encountered") == std::string::npos) {
            return false;
        }
        std::printf("chaos: the link failed by design at %.1f h; booting again\n",
                    static_cast<double>(rig_->simulation.now()) / kHour);
        boot();
        return true;
    }

    bool stopped() const { return rig_->simulation.halted(); }
    size_t matter_ready_reports() const { return matter_ready_; }
    size_t peer_values_acknowledged() const { return acknowledged_; }
    // What the phones saw, by kind of record.
    const std::map<std::string, size_t>& central_tally() const { return central_tally_; }
    int boots() const { return boots_; }
    size_t messages_sent() const { return sent_; }
    const std::vector<std::string>& violations() const { return violations_; }
    std::optional<ostrel::tls::Response> last_tls;
    std::vector<Bytes> backup_packets;

    void run_for(sim::Nanoseconds duration) { rig_->simulation.run_for(duration); }

    void send(uint8_t channel, std::span<const uint8_t> message) {
        rig_->link().send(channel, message);
        ++sent_;
    }

    void wait_for_wifi(sim::Nanoseconds limit) {
        const sim::Nanoseconds end = rig_->simulation.now() + limit;
        rig_->simulation.run_until([&] { return !wifi_pending_ || stopped(); }, end);
    }

    void wifi_request(const Bytes& request) {
        wifi_pending_ = request[0];
        wifi_pending_since_ = rig_->simulation.now();
        send(1, request);
    }

  private:
    // ---- Bluetooth LE: the main processor's side and the phones ----

    nwp::BleCentral& central(const char* name) { return *rig_->device.ble_central(name); }

    void send_ble(const ostrel::ble::Frame& frame) { send(5, ostrel::ble::encode_frame(frame)); }

    ostrel::ble::Frame ble_system(ostrel::ble::SystemCommand command) {
        ostrel::ble::Frame frame;
        frame.command = static_cast<uint8_t>(command);
        frame.source = ostrel::ble::Source::kSystem;
        frame.type = ostrel::ble::FrameType::kRequest;
        return frame;
    }

    ostrel::ble::Frame ble_service(uint16_t service, ostrel::ble::ServiceCommand command,
                                   ostrel::ble::FrameType type,
                                   const std::vector<ostrel::ble::Entry>& entries) {
        ostrel::ble::Frame frame;
        frame.command = static_cast<uint8_t>(command);
        frame.service_index = service;
        frame.num = ble_frames_sent_++;
        frame.source = ostrel::ble::Source::kService;
        frame.type = type;
        frame.data = ostrel::ble::encode_pack(entries);
        return frame;
    }

    // Init, the six services with their values, Enable: the device advertises.
    void start_ble() {
        using namespace ostrel::ble;
        send_ble(ble_system(SystemCommand::kInit));
        for (const auto& [service, values] : kBleValues) {
            std::vector<Entry> entries;
            for (const auto& [index, value] : values) {
                entries.push_back({index, FrameType::kRequest, ble_seq_[{service, index}], value});
            }
            send_ble(ble_service(service, ServiceCommand::kInit, FrameType::kRequest, entries));
        }
        send_ble(ble_system(SystemCommand::kEnable));
        run_for(2 * kSecond);
    }

    void ble() {
        using namespace ostrel::ble;
        if (coin(0.3)) {
            const Frame frame =
                coin() ? ble_system(random_system_command()) : random_value_update();
            send(5, coin() ? damage(encode_frame(frame)) : noise(80));
            return;
        }
        switch (pick(8)) {
            case 0:
                send_ble(ble_system(SystemCommand::kGetStatus));
                break;
            case 1:
                send_ble(ble_system(coin(0.9) ? SystemCommand::kEnable : SystemCommand::kDisable));
                break;
            case 2:
                if (coin(0.2)) {
                    send_ble(ble_system(SystemCommand::kForgetPairing));
                } else {
                    start_ble();
                }
                break;
            default:
                send_ble(random_value_update());
                break;
        }
    }

    // Any system command but Deinit, which ends BLE until the link restarts.
    ostrel::ble::SystemCommand random_system_command() {
        static const uint8_t kCommands[] = {1, 3, 4, 5, 6, 7};
        return static_cast<ostrel::ble::SystemCommand>(kCommands[pick(std::size(kCommands))]);
    }

    // A new value for a characteristic, within its size (now and then beyond it).
    ostrel::ble::Frame random_value_update() {
        using namespace ostrel::ble;
        const auto service = static_cast<uint16_t>(pick(kServiceCount));
        const auto& characteristics = services()[service].characteristics;
        const auto index = static_cast<uint16_t>(pick(characteristics.size()));
        const size_t limit =
            characteristics[index].max_size != 0 ? characteristics[index].max_size : 20;
        const Bytes value = noise(coin(0.1) ? 300 : limit);
        return ble_service(service, ServiceCommand::kUpdate, FrameType::kRequest,
                           {{index, FrameType::kRequest, ble_seq_[{service, index}], value}});
    }

    // What a phone does while connected, or its attempt to connect.
    void central_action() {
        nwp::BleCentral& phone = central(kCentrals[pick(2)]);
        forget_records(phone);
        if (!phone.connected()) {
            // The main processor turns BLE back on now and then after it (or chaos) turned it off.
            if (coin(0.2)) {
                send_ble(ble_system(ostrel::ble::SystemCommand::kEnable));
            }
            phone.connect(5000);
            return;
        }
        const auto table = phone.characteristics();
        const auto characteristic = [&]() -> nwp::BleDiscoveredCharacteristic {
            return table.empty() ? nwp::BleDiscoveredCharacteristic{} : table[pick(table.size())];
        };
        // Now and then a handle the table does not show.
        const auto handle = [&] {
            return coin(0.1) ? static_cast<uint16_t>(pick(80)) : characteristic().value_handle;
        };
        switch (pick(12)) {
            case 0:
                phone.disconnect();
                break;
            case 1:
                phone.exchange_mtu(static_cast<uint16_t>(23 + pick(500)));
                break;
            case 2:
                coin() ? phone.pair() : phone.encrypt();
                break;
            case 3:
                phone.update_phy(static_cast<uint8_t>(1 + pick(2)),
                                 static_cast<uint8_t>(1 + pick(2)));
                break;
            case 4: {
                const auto chosen = characteristic();
                if (chosen.cccd_handle != 0) {
                    coin(0.7) ? phone.subscribe(chosen.value_handle, coin())
                              : phone.unsubscribe(chosen.value_handle);
                }
                break;
            }
            case 5:
                phone.read(handle());
                break;
            case 6:
                phone.write_command(handle(), noise(40));
                break;
            default:
                phone.write(handle(), noise(coin(0.1) ? 250 : 24));
                break;
        }
    }

    // A phone's records would grow for the whole run; only their tally is kept.
    void forget_records(nwp::BleCentral& phone) {
        for (const nwp::BleCentralRecord& record : phone.records()) {
            ++central_tally_[nwp::to_string(record.event)];
        }
        phone.clear_records();
    }

    // In quiet spells a phone comes into range and connects, or leaves (politely or not).
    void central_comes_or_goes() {
        nwp::BleCentral& phone = central(kCentrals[pick(2)]);
        forget_records(phone);
        if (!phone.connected()) {
            send_ble(ble_system(ostrel::ble::SystemCommand::kEnable));
            phone.connect(5000);
        } else if (coin()) {
            phone.disconnect();
        } else {
            phone.vanish();
        }
    }

    // The main processor acknowledges every value a peer wrote, as its BLE client does.
    void on_ble_service_frame(const ostrel::ble::Frame& frame) {
        using namespace ostrel::ble;
        const auto entries = decode_pack(frame.data);
        if (!entries || frame.service_index >= kServiceCount) {
            violation(5, "a malformed service frame", encode_frame(frame));
            return;
        }
        std::vector<Entry> acknowledgements;
        for (const Entry& entry : *entries) {
            ble_seq_[{frame.service_index, entry.index}] = entry.seq_num + 1;
            if (entry.type == FrameType::kRequest) {
                ++acknowledged_;
                acknowledgements.push_back({entry.index, FrameType::kResponse, entry.seq_num, {}});
            }
        }
        if (!acknowledgements.empty()) {
            send_ble(ble_service(frame.service_index, ServiceCommand::kUpdate, FrameType::kResponse,
                                 acknowledgements));
        }
    }

    // ---- Matter: the main processor's side ----

    void matter() {
        using namespace ostrel::matter;
        Frame frame;
        switch (pick(8)) {
            case 0:
                frame = encode_startup_mode(static_cast<StartupMode>(pick(4)));
                break;
            case 1:
                frame = encode_commission();
                break;
            case 2:
                frame = coin(0.1) ? encode_reset() : *encode_initialization(1, "Q2 rev 1", {});
                break;
            default:
                frame = encode_switch_state(coin() ? SwitchState::kOn : SwitchState::kOff);
                break;
        }
        const Bytes bytes(frame.begin(), frame.end());
        send(8, coin(0.3) ? (coin() ? damage(bytes) : noise(600)) : bytes);
    }

    size_t pick(size_t count) {
        return std::uniform_int_distribution<size_t>(0, count - 1)(random_);
    }
    bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(random_); }
    uint8_t byte() { return static_cast<uint8_t>(pick(256)); }
    Bytes noise(size_t max) {
        Bytes bytes(pick(max + 1));
        for (uint8_t& b : bytes) {
            b = byte();
        }
        return bytes;
    }
    // A valid message with a few bytes changed, or cut, or grown.
    Bytes damage(Bytes message) {
        switch (pick(3)) {
            case 0:
                for (size_t i = 0, n = 1 + pick(3); i < n && !message.empty(); ++i) {
                    message[pick(message.size())] = byte();
                }
                break;
            case 1:
                message.resize(pick(message.size() + 1));
                break;
            default:
                message.resize(message.size() + 1 + pick(64), byte());
                break;
        }
        return message;
    }

    void random_action() {
        switch (pick(15)) {
            case 10:
                ble();
                break;
            case 11:
                matter();
                break;
            case 12:
            case 13:
            case 14:
                central_action();
                break;
            case 0:
                wifi_control();
                break;
            case 1:
                wifi_data();
                break;
            case 2:
                status_lights();
                break;
            case 3:
            case 4:
                cli();
                break;
            case 5:
                crypto_backup();
                break;
            case 6:
                tls_crypto();
                break;
            case 7:
                meta();
                break;
            case 8:
                panel_action();
                break;
            default:
                if (coin(0.2)) {
                    toggle_home_network();
                }
                break;
        }
    }

    void wifi_control() {
        using namespace ostrel::wifi;
        if (coin(0.3)) {
            send(1, coin() ? damage(encode_request(RequestType::kInit)) : noise(120));
            return;
        }
        // The main processor waits for the answer to its request; a request that a damaged one
        // crowded out of the firmware's one-entry queue is never answered, so it gives up.
        if (wifi_pending_ && rig_->simulation.now() - wifi_pending_since_ < 400 * kSecond) {
            return;
        }
        switch (pick(6)) {
            case 0:
                wifi_request(encode_request(RequestType::kInit));
                break;
            case 1:
                wifi_request(encode_request(RequestType::kScan));
                break;
            case 2:
            case 3:
                wifi_request(*encode_connect("Home", "correct horse battery", Security::kWpa2));
                break;
            case 4:
                wifi_request(*encode_connect("Home", "wrong passphrase", Security::kWpa2));
                break;
            default:
                wifi_request(encode_request(RequestType::kDisconnect));
                break;
        }
    }

    void wifi_data() {
        Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 2, 0x08, 0x06};
        const Bytes body = noise(coin(0.1) ? 1200 : 100);
        frame.insert(frame.end(), body.begin(), body.end());
        send(2, coin(0.8) ? frame : noise(40));
    }

    void status_lights() {
        using namespace ostrel::lights;
        if (coin(0.3)) {
            const Command blink = encode_run_preset(Preset::kBlink, {1, 2, 3, 255});
            send(3, damage(Bytes(blink.begin(), blink.end())));
            return;
        }
        // The quick presets (fade, rainbow) run only briefly: they step every 10 to 16 ms.
        static const Preset kPresets[] = {Preset::kOff,   Preset::kStaticColor,
                                          Preset::kBlink, Preset::kNotification,
                                          Preset::kFade,  Preset::kRainbowGradient};
        const Rgb colour{byte(), byte(), byte(), 255};
        if (coin(0.2)) {
            send(3, *encode_set_brightness(static_cast<unsigned>(pick(101))));
        } else {
            send(3, encode_run_preset(kPresets[pick(6)], colour));
        }
    }

    void cli() {
        switch (pick(8)) {
            case 0:
                send(4, Bytes{0x00});
                break;
            case 1:
                send(4, Bytes{0x40});
                break;
            case 2:
                send(4, damage(Bytes{0x82, 'l', 's'}));
                break;
            case 3: {
                Bytes keys = noise(63);
                for (uint8_t& k : keys) {
                    k = static_cast<uint8_t>(k % 2 == 0 ? 'a' + k % 26
                                                        : k % 32);  // text and controls
                }
                if (!keys.empty()) {
                    keys.insert(keys.begin(), static_cast<uint8_t>(0x80 | keys.size()));
                    send(4, keys);
                }
                break;
            }
            default: {
                const std::string line = std::string(kCommands[pick(std::size(kCommands))]) + "\r";
                Bytes message = text(line);
                message.insert(message.begin(), static_cast<uint8_t>(0x80 | line.size()));
                send(4, message);
                break;
            }
        }
    }

    void crypto_backup() {
        using namespace ostrel::keys;
        if (coin(0.6)) {
            // Requests that must not be executed: cut short, or claiming more data than they carry
            // or than a block holds; and commands that do not exist.
            Bytes request =
                encode_request(Command::kWrite, static_cast<uint32_t>(pick(0x5000)), noise(32));
            switch (pick(3)) {
                case 0:
                    request.resize(pick(12));
                    break;
                case 1:
                    request[8] = static_cast<uint8_t>(request[8] + 1 + pick(200));
                    request[9] = static_cast<uint8_t>(pick(3));
                    break;
                default:
                    request = encode_request(static_cast<Command>(7 + pick(100)));
                    break;
            }
            send(6, request);
            return;
        }
        static const Command kHarmless[] = {Command::kRead, Command::kNwpInit, Command::kNwpDeinit};
        send(6, encode_request(kHarmless[pick(3)]));
    }

    void tls_crypto() {
        using namespace ostrel::tls;
        const auto id = static_cast<uint16_t>(pick(65536));
        const KeyId key = coin() ? KeyId::kIntermediate : KeyId::kDevice;
        Bytes request =
            coin() ? encode_get_certificate(id, key) : *encode_sign_message(id, key, noise(800));
        send(7, coin(0.3) ? damage(request) : request);
    }

    void meta() {
        const uint8_t channel = static_cast<uint8_t>(11 + pick(245));
        const Bytes payload = noise(4);
        rig_->link().send_raw(ostrel::link::build_frame(channel, payload));
    }

    void panel_action() {
        chip::Board& board = rig_->device.board();
        switch (pick(3)) {
            case 0: {
                const auto button = static_cast<chip::Button>(pick(3));
                if (board.is_pressed(button)) {
                    board.release(button);
                } else {
                    board.press(button);
                }
                break;
            }
            case 1:
                board.set_switch(static_cast<chip::SwitchPosition>(pick(5)));
                break;
            default:
                board.turn_knob(static_cast<int>(pick(21)) - 10);
                break;
        }
    }

    void toggle_home_network() {
        nwp::WifiRadio& radio = rig_->device.wifi_radio();
        home_dropped_ = !home_dropped_;
        if (home_dropped_) {
            radio.drop("Home");
        } else {
            radio.restore("Home");
        }
    }

    void violation(uint8_t channel, const std::string& what, std::span<const uint8_t> payload) {
        if (violations_.size() < 20) {
            violations_.push_back("channel " + std::to_string(channel) + ": " + what + " (" +
                                  ostrel::link::hex_preview(payload, 16) + ")");
        }
    }

    // A request of a type without a handler is answered with its own type and status Error,
    // whatever the type byte held, and nothing else.
    static bool is_error_answer(std::span<const uint8_t> payload) {
        if (payload.size() != ostrel::wifi::kResponseSize || payload[1] != 1) {
            return false;
        }
        for (size_t i = 2; i < payload.size(); ++i) {
            if (payload[i] != 0) {
                return false;
            }
        }
        return true;
    }

    // Whatever the firmware sends must be a message of its channel's protocol.
    void check_message(uint8_t channel, std::span<const uint8_t> payload) {
        switch (channel) {
            case 0:
                if (!ostrel::input::decode_event(payload)) {
                    violation(channel, "not an input event", payload);
                }
                break;
            case 1:
                if (auto response = ostrel::wifi::decode_response(payload)) {
                    if (wifi_pending_ && static_cast<uint8_t>(response->type) == *wifi_pending_) {
                        wifi_pending_.reset();
                    }
                } else if (!is_error_answer(payload)) {
                    violation(channel, "not a Wi-Fi response", payload);
                }
                break;
            case 2:
                if (payload.size() < 14) {
                    violation(channel, "not an Ethernet frame", payload);
                }
                break;
            case 4: {
                const size_t length = payload.empty() ? 0 : (payload[0] & 0x3F);
                const unsigned type = payload.empty() ? 3 : payload[0] >> 6;
                if (payload.size() != 1 + length || (type != 1 && type != 2) ||
                    (type == 1 && length != 0)) {
                    violation(channel, "not a command-line message", payload);
                }
                break;
            }
            case 6:
                if (!ostrel::keys::decode_packet(payload)) {
                    violation(channel, "not a backup packet", payload);
                } else {
                    backup_packets.emplace_back(payload.begin(), payload.end());
                }
                break;
            case 5:
                if (auto frame = ostrel::ble::decode_frame(payload); !frame) {
                    violation(channel, "not a BLE frame", payload);
                } else if (frame->source == ostrel::ble::Source::kService) {
                    on_ble_service_frame(*frame);
                }
                break;
            case 7:
                last_tls = ostrel::tls::decode_response(payload);
                if (!last_tls) {
                    violation(channel, "not a TLS response", payload);
                }
                break;
            case 8:
                if (auto event = ostrel::matter::decode_event(payload); !event) {
                    violation(channel, "not a Matter frame", payload);
                } else if (event->type == ostrel::matter::FrameType::kBackendReady) {
                    ++matter_ready_;
                }
                break;
            case 9:
                if (!ostrel::sl_info::decode_message(payload)) {
                    violation(channel, "not a chip report message", payload);
                }
                break;
            default:
                violation(channel, "a message on a channel that only receives", payload);
                break;
        }
    }

    std::string state_dir_;
    std::mt19937_64 random_;
    std::unique_ptr<Rig> rig_;
    std::optional<uint8_t> wifi_pending_;
    sim::Nanoseconds wifi_pending_since_ = 0;
    bool home_dropped_ = false;
    int boots_ = 0;
    size_t sent_ = 0;
    std::vector<std::string> violations_;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> ble_seq_;
    uint32_t ble_frames_sent_ = 0;
    size_t matter_ready_ = 0;
    size_t acknowledged_ = 0;
    std::map<std::string, size_t> central_tally_;
};

std::string halt_report(Chaos& chaos) {
    const std::string& log = chaos.rig().device.log();
    return chaos.rig().simulation.halt_message() + "\n" +
           log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// The store as the backup channel reads it: the acknowledgement, then 40 blocks.
Bytes read_store(Chaos& chaos) {
    chaos.backup_packets.clear();
    chaos.send(6, ostrel::keys::encode_request(ostrel::keys::Command::kRead));
    chaos.run_for(2 * kSecond);
    Bytes image;
    for (size_t i = 1; i < chaos.backup_packets.size(); ++i) {
        const auto packet = *ostrel::keys::decode_packet(chaos.backup_packets[i]);
        image.insert(image.end(), packet.data.begin(), packet.data.end());
    }
    return image;
}

constexpr int64_t kHeapSlack = 64;
constexpr uint32_t kBondKey = 0x10001;
constexpr uint32_t kMatterFirstKey = 0x87000;
constexpr uint32_t kMatterLastKey = 0x87FFF;

// The object store's contents, less what the chaos may change on purpose: the bond (phones pair,
// the main processor forgets) and the Matter device's data (switch state, start-up mode, factory
// reset, and the operating hours it counts on its own). Those are checked for consistency instead.
std::map<uint32_t, std::vector<uint8_t>> persisted_objects() {
    auto objects = nwp::nvm3_snapshot();
    objects.erase(kBondKey);
    objects.erase(objects.lower_bound(kMatterFirstKey), objects.upper_bound(kMatterLastKey));
    return objects;
}

// The bond is absent or one whole record of the current version.
bool bond_consistent() {
    const auto objects = nwp::nvm3_snapshot();
    const auto bond = objects.find(kBondKey);
    return bond == objects.end() || (bond->second.size() == 118 && bond->second[0] == 1);
}

TEST(Chaos, FirmwareSurvivesHoursOfRandomUse) {
    const uint64_t hours = env_or("OSTREL_CHAOS_HOURS", 48);
    const uint64_t seed = env_or("OSTREL_CHAOS_SEED", 0x0517E1);
    TempDir state;
    Chaos chaos(state.path(), seed);
    ASSERT_NO_FATAL_FAILURE(chaos.boot());

    // One burst and its settling first, so that what the firmware allocates once and keeps (the
    // first session, the first scan, the stack's caches) is in the baseline.
    chaos.warm_up();
    chaos.burst(kBurst);
    chaos.settle();
    ASSERT_FALSE(chaos.stopped()) << halt_report(chaos);
    const size_t heap_baseline = memmgr_get_free_heap();
    const auto stored = persisted_objects();
    const std::vector<uint8_t> flash = nwp::flash_contents();

    const sim::Nanoseconds start = chaos.rig().simulation.now();
    for (uint64_t hour = 0; hour < hours; ++hour) {
        chaos.burst(kBurst);
        chaos.settle();
        chaos.quiet(kHour - kBurst);
        ASSERT_FALSE(chaos.stopped()) << "hour " << hour << ": " << halt_report(chaos);
        chaos.restart_if_link_died();
    }
    chaos.settle();
    ASSERT_FALSE(chaos.stopped()) << halt_report(chaos);
    const double ran = static_cast<double>(chaos.rig().simulation.now() - start) / kHour;
    std::printf(
        "chaos: %.1f virtual hours, %zu messages, %d boot(s), %llu task switches, seed %#llx\n"
        "chaos: %llu BLE connections, %zu peer values acknowledged, %llu notifications\n",
        ran, chaos.messages_sent(), chaos.boots(),
        static_cast<unsigned long long>(chaos.rig().simulation.context_switches()),
        static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(chaos.rig().device.ble_controller().counters().connections),
        chaos.peer_values_acknowledged(),
        static_cast<unsigned long long>(
            chaos.rig().device.ble_controller().counters().notifications));
    std::printf("chaos: the phones saw");
    for (const auto& [kind, count] : chaos.central_tally()) {
        std::printf(" %s %zu,", kind.c_str(), count);
    }
    std::printf("\n");

    for (const std::string& violation : chaos.violations()) {
        ADD_FAILURE() << violation;
    }
    // Persisted state: untouched by anything the chaos sent, and the store reads back whole.
    EXPECT_EQ(persisted_objects(), stored);
    EXPECT_EQ(nwp::flash_contents(), flash);
    EXPECT_EQ(read_store(chaos), Bytes(flash.begin(), flash.begin() + 0x5000));
    // The store still serves: the intermediate key signs.
    chaos.last_tls.reset();
    chaos.send(7, *ostrel::tls::encode_sign_message(7, ostrel::tls::KeyId::kIntermediate,
                                                    text("still signing")));
    chaos.run_for(2 * kSecond);
    ASSERT_TRUE(chaos.last_tls.has_value());
    EXPECT_EQ(chaos.last_tls->status, ostrel::tls::Status::kOk);
    // Every byte the chaos made the firmware take was given back. Objects the firmware replaces
    // with ones of the same size (the BLE worker's loop when advertising restarts, the services'
    // output frames) may land where the allocator keeps a remainder too small to split, so the
    // count may differ by a few such remainders; a leak of even one block per hour shows far
    // beyond that.
    if (chaos.boots() == 1) {
        chaos.run_for(5 * kSecond);
        const auto free_now = static_cast<int64_t>(memmgr_get_free_heap());
        EXPECT_LE(std::abs(free_now - static_cast<int64_t>(heap_baseline)), kHeapSlack)
            << "free heap " << free_now << ", baseline " << heap_baseline;
    }
    // What it kept on purpose reads back at the next start: the bond is whole and the Matter
    // device starts from its stored data.
    EXPECT_TRUE(bond_consistent());
    const size_t ready_before = chaos.matter_ready_reports();
    ASSERT_NO_FATAL_FAILURE(chaos.boot());
    chaos.run_for(10 * kSecond);
    EXPECT_GT(chaos.matter_ready_reports(), ready_before) << chaos.rig().device.log();
    EXPECT_EQ(chaos.rig().device.log().find("Initialization failed"), std::string::npos);
    EXPECT_FALSE(chaos.stopped()) << halt_report(chaos);
}

}  // namespace
}  // namespace robustness
