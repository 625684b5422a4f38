// The Ble channel (5) from the main processor's side: system commands (init, enable, disable,
// status, forget), the firmware's status reports, and the main processor's end of the replicated
// characteristic values of the six GATT services. Written apart from the firmware's structures on
// purpose, so that each side checks the other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::ble {

inline constexpr uint8_t kBleChannel = 5;
inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kMaxFrameSize = 1004;
inline constexpr size_t kEntryHeaderSize = 9;
inline constexpr size_t kStateSize = 19;
inline constexpr size_t kServiceCount = 6;

enum class Source : uint8_t { kUnknown = 0, kSystem = 1, kService = 2 };
enum class FrameType : uint8_t { kUnknown = 0, kRequest = 1, kResponse = 2 };

enum class SystemCommand : uint8_t {
    kUnknown = 0,
    kInit = 1,
    kDeinit = 2,
    kEnable = 3,
    kDisable = 4,
    kGetStatus = 5,
    kSetStatus = 6,
    kForgetPairing = 7,
};

enum class ServiceCommand : uint8_t { kUnknown = 0, kInit = 1, kDeinit = 2, kRun = 3, kUpdate = 4 };

enum class Status : uint8_t {
    kReset = 0,
    kInitialization = 1,
    kReady = 2,
    kAdvertising = 3,
    kConnectable = 4,
    kConnected = 5,
    kError = 6,
};
std::string_view to_string(Status status);
std::string_view to_string(SystemCommand command);

struct Frame {
    bool result = true;
    uint8_t command = 0;
    uint16_t service_index = 0;
    uint32_t num = 0;
    Source source = Source::kUnknown;
    FrameType type = FrameType::kUnknown;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> encode_frame(const Frame& frame);
// Null unless the bytes hold a header and at least the data it announces.
std::optional<Frame> decode_frame(std::span<const uint8_t> bytes);

struct Entry {
    uint16_t index = 0;
    FrameType type = FrameType::kRequest;
    uint32_t seq_num = 0;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> encode_pack(const std::vector<Entry>& entries);
// Null when an entry runs past the bytes.
std::optional<std::vector<Entry>> decode_pack(std::span<const uint8_t> bytes);

struct State {
    Status status = Status::kReset;
    std::string address;  // empty when not connected
};
std::optional<State> decode_state(std::span<const uint8_t> bytes);

// The built-in services as the firmware offers them.
struct CharacteristicInfo {
    std::string_view name;
    uint8_t max_size;  // 0: set by the first value
};
struct ServiceInfo {
    std::string_view name;
    std::vector<CharacteristicInfo> characteristics;
};
const std::vector<ServiceInfo>& services();
// Service and characteristic indexes of a name such as "Uart Tx" or "uart-tx" (case, blanks,
// dashes and underscores do not matter).
std::optional<std::pair<uint16_t, uint16_t>> find_characteristic(std::string_view name);

// A characteristic value that changed on the firmware's side: written by the peer.
struct ValueChange {
    uint16_t service = 0;
    uint16_t characteristic = 0;
    std::vector<uint8_t> value;
    uint32_t seq_num = 0;
};

class BleClient {
  public:
    explicit BleClient(link::Link& link) : link_(link) {}
    // The link stops calling back into a client that has gone.
    ~BleClient();

    void open();
    bool firmware_ready() const;

    // ---- system commands; the answers arrive as system frames ----
    void send_system(SystemCommand command, std::vector<uint8_t> data = {});
    void init() { send_system(SystemCommand::kInit); }
    void enable() { send_system(SystemCommand::kEnable); }
    void disable() { send_system(SystemCommand::kDisable); }
    void get_status() { send_system(SystemCommand::kGetStatus); }
    void forget_pairing() { send_system(SystemCommand::kForgetPairing); }
    void send_raw(std::span<const uint8_t> bytes);
    // Responses and the firmware's SetStatus reports, oldest first.
    std::optional<Frame> take_system();
    size_t pending_system() const;

    // ---- the services' values ----
    // Sends the service's Init with these values (characteristic index -> value).
    void init_service(uint16_t service, const std::map<uint16_t, std::vector<uint8_t>>& values);
    // Sends an Update Request with the new value.
    void set_value(uint16_t service, uint16_t characteristic, std::vector<uint8_t> value);
    // The peer's values reach the firmware's peer only after they are acknowledged. With
    // auto-acknowledgement off they wait for acknowledge_pending().
    void set_auto_acknowledge(bool enabled);
    size_t acknowledge_pending();
    std::optional<ValueChange> take_change();
    // Frames of the services as received, for inspection.
    std::optional<Frame> take_service_frame();
    // The services whose Init the firmware answered.
    bool service_ready(uint16_t service) const;
    uint64_t malformed() const;
    void set_observer(std::function<void()> observer);

  private:
    struct Pending {
        uint16_t service;
        uint16_t characteristic;
        uint32_t seq_num;
    };
    void on_message(std::span<const uint8_t> bytes);
    void on_service_frame(const Frame& frame);
    void send_acknowledgements(const std::vector<Pending>& pending);
    void send_service(uint16_t service, ServiceCommand command, FrameType type,
                      const std::vector<Entry>& entries);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::deque<Frame> system_frames_;
    std::deque<Frame> service_frames_;
    std::deque<ValueChange> changes_;
    std::vector<Pending> unacknowledged_;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> seq_;  // completed exchanges
    bool ready_[kServiceCount] = {};
    uint32_t frames_sent_[kServiceCount] = {};
    bool auto_acknowledge_ = true;
    uint64_t malformed_ = 0;
    std::function<void()> observer_;
};

}  // namespace ostrel::ble
