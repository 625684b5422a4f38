// The Matter channel (8) from the main processor's side: start-up data for the firmware's Matter
// device, the real switch state, the start-up behaviour, commissioning and factory reset; and what
// the firmware reports back (switch changes made from Matter, commissioning progress, pairing
// codes, the number of fabrics). Every frame is 538 bytes in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/link/link.h"

namespace ostrel::matter {

inline constexpr uint8_t kMatterChannel = 8;
inline constexpr size_t kFrameSize = 538;
inline constexpr size_t kMaxCertificationDeclaration = 512;
inline constexpr size_t kMaxHardwareVersionString = 19;

enum class FrameType : uint8_t {
    kInitialization = 0,
    kBackendReady = 1,
    kSwitchState = 2,
    kSwitchStartupMode = 3,
    kReset = 4,
    kCommission = 5,
    kPairingCodes = 6,
    kCommissionStatus = 7,
    kFabricCountUpdate = 8,
};
enum class SwitchState : uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };
enum class StartupMode : uint8_t { kOff = 0, kOn = 1, kToggle = 2, kLast = 3 };
enum class CommissionStatus : uint8_t {
    kNeverStarted = 0,
    kStarted = 1,
    kComplete = 2,
    kFailed = 3
};

std::string_view to_string(SwitchState state);
std::string_view to_string(CommissionStatus status);
// "off", "on", "toggle", "last" (any case).
std::optional<StartupMode> startup_mode_from_name(std::string_view name);

using Frame = std::array<uint8_t, kFrameSize>;

// Null when the string is longer than 19 characters or the declaration longer than 512 bytes.
std::optional<Frame> encode_initialization(uint8_t hardware_version, std::string_view version_text,
                                           std::span<const uint8_t> certification_declaration);
Frame encode_switch_state(SwitchState state);
Frame encode_startup_mode(StartupMode mode);
Frame encode_reset();
Frame encode_commission();

// One frame from the firmware.
struct Event {
    FrameType type = FrameType::kBackendReady;
    SwitchState state = SwitchState::kUnknown;                  // SwitchState
    CommissionStatus status = CommissionStatus::kNeverStarted;  // CommissionStatus
    uint8_t fabric_count = 0;                                   // FabricCountUpdate
    bool success = false;                                       // PairingCodes
    std::string qr_code;                                        // PairingCodes
    std::string manual_code;                                    // PairingCodes
};
// Null unless `bytes` is a 538-byte frame of a type the firmware sends, with its values in range
// and its texts terminated.
std::optional<Event> decode_event(std::span<const uint8_t> bytes);
// One line for people: "switch on", "commission status started", "fabrics 1", ...
std::string describe(const Event& event);

class MatterClient {
  public:
    explicit MatterClient(link::Link& link) : link_(link) {}
    // The link stops calling back into a client that has gone.
    ~MatterClient();

    void open();
    bool firmware_ready() const;

    // False (nothing sent) when the data does not fit the frame.
    bool initialize(uint8_t hardware_version, std::string_view version_text,
                    std::span<const uint8_t> certification_declaration);
    void set_switch(SwitchState state);
    void set_startup_mode(StartupMode mode);
    void reset();
    void commission();
    void send_raw(std::span<const uint8_t> bytes);

    std::optional<Event> take();
    size_t pending() const;
    uint64_t malformed() const;
    void set_observer(std::function<void()> observer);

  private:
    void on_message(std::span<const uint8_t> bytes);

    link::Link& link_;
    bool opened_ = false;
    mutable std::mutex mutex_;
    std::deque<Event> events_;
    uint64_t malformed_ = 0;
    std::function<void()> observer_;
};

}  // namespace ostrel::matter
