// The Matter service on the simulated device: its channel from the main processor's side, a
// simulated commissioner, and the device's Matter data over a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "matter_rig.h"
#include "onboarding_decoder.h"

namespace matter_test {
namespace {

using ostrel::matter::CommissionStatus;
using ostrel::matter::FrameType;
using ostrel::matter::SwitchState;
using ::testing::HasSubstr;
using ::testing::Not;

// A little-endian number from the hex data of a record of the default world's key store.
uint32_t provisioned(uint32_t type, uint32_t id) {
    // The file named by OSTREL_DEFAULT_WORLD is parsed again on every call. A record matches only
    // when both its type and its id equal the arguments, and the first match wins.
    std::ifstream file(OSTREL_DEFAULT_WORLD);
    const nlohmann::json world = nlohmann::json::parse(file);
    for (const auto& key : world["keys"]["key_store"]) {
        if (key["type"] == type && key["id"] == id) {
            const std::string hex = key["data"];
            uint32_t value = 0;
            // Each pair of hex characters is one byte, and the pair starting at character i is
            // shifted by 4 * i, which is 8 bits per byte: data "3412" gives 0x34 | 0x12 << 8 =
            // 0x1234. The i + 1 < size bound skips a trailing odd character.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                value |= static_cast<uint32_t>(std::stoul(hex.substr(i, 2), nullptr, 16))
                         << (4 * i);
            }
            return value;
        }
    }
    // A missing record is a non-fatal failure. Returning 0 lets the caller's own comparisons fail
    // too, instead of stopping the test here.
    ADD_FAILURE() << "no key " << type << "/" << id << " in the default world";
    return 0;
}

TEST(MatterSystem, StartUpReportsStateFabricsAndReady) {
    MatterRig rig;
    rig.boot();
    ASSERT_TRUE(rig.matter.initialize(2, "rev B", std::vector<uint8_t>(200, 0x5A)));
    rig.run_for(2000 * kMs);
    const auto events = rig.drain();
    // There must be exactly three events, in this order: the switch state, then the fabric count,
    // then BackendReady last.
    ASSERT_EQ(events.size(), 3u) << rig.log();
    EXPECT_EQ(events[0].type, FrameType::kSwitchState);
    EXPECT_EQ(events[0].state, SwitchState::kOff);
    EXPECT_EQ(events[1].type, FrameType::kFabricCountUpdate);
    EXPECT_EQ(events[1].fabric_count, 0);
    EXPECT_EQ(events[2].type, FrameType::kBackendReady);
    // The hardware version reaches Basic Information.
    EXPECT_THAT(rig.commissioner("read 0 0x28 7"), HasSubstr("2"));
}

TEST(MatterSystem, NoInitializationFrameMeansNoBackend) {
    MatterRig rig;
    rig.boot();
    // Six seconds with no Initialization frame is long enough for the firmware to log the failure
    // that the next line requires.
    rig.run_for(6000 * kMs);
    EXPECT_THAT(rig.log(), HasSubstr("Initialization failed: 0x32"));
    for (const auto& event : rig.drain()) {
        EXPECT_NE(event.type, FrameType::kBackendReady);
    }
    // A late frame only updates the providers; the service keeps running.
    ASSERT_TRUE(rig.matter.initialize(1, "late", {}));
    rig.run_for(500 * kMs);
    // After the failure, the late frame produces no events at all, not even BackendReady.
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_THAT(rig.commissioner("state"), HasSubstr("not running"));
}

// Without a server the frames that act on it are refused: Commission still gets its answer, a
// failed PairingCodes frame, and no window opens.
TEST(MatterSystem, FramesNeedARunningServer) {
    MatterRig rig;
    rig.boot();
    rig.run_for(6000 * kMs);
    ASSERT_THAT(rig.log(), HasSubstr("Initialization failed: 0x32"));
    // Events from the boot are discarded, so the checks below see only the answers to the frames
    // sent here.
    rig.drain();
    rig.send(ostrel::matter::encode_commission());
    auto codes = rig.wait_for(FrameType::kPairingCodes);
    ASSERT_TRUE(codes) << rig.log();
    EXPECT_FALSE(codes->success);
    EXPECT_EQ(codes->qr_code, "");
    EXPECT_EQ(codes->manual_code, "");
    rig.send(ostrel::matter::encode_switch_state(SwitchState::kOn));
    // Reset gets a longer wait, so that a factory reset would have reached the log checked below
    // if it had started.
    rig.send(ostrel::matter::encode_reset(), 1000 * kMs);
    EXPECT_TRUE(rig.drain().empty());
    for (const char* frame : {"Commission", "SwitchState", "Reset"}) {
        EXPECT_THAT(rig.log(), HasSubstr(std::string(frame) +
                                         " frame refused: the Matter server is not running"));
    }
    EXPECT_THAT(rig.log(), Not(HasSubstr("Commissioning window opened")));
    EXPECT_THAT(rig.log(), Not(HasSubstr("Factory reset")));
    EXPECT_THAT(rig.commissioner("state"), HasSubstr("not running"));
}

TEST(MatterSystem, BadFramesAreDropped) {
    MatterRig rig;
    rig.boot();
    // 537 bytes is shorter than an encoded frame, whose bytes 536 and 537 are written below, so
    // this frame is dropped for its size.
    std::vector<uint8_t> short_frame(537, 0);
    rig.send_raw(short_frame);
    auto backend_ready = ostrel::matter::encode_switch_state(SwitchState::kOn);
    backend_ready[0] = 1;  // a type only the firmware sends
    rig.send(backend_ready);
    // A declaration longer than its 512-byte field.
    auto oversized = *ostrel::matter::encode_initialization(1, "x", {});
    // Bytes 536 and 537 hold the declaration length, low byte first: 0x01 + 0x02 * 256 = 513. That
    // is one more than the field holds, which produces the "CD length 513 exceeds 512" line.
    oversized[536] = 0x01;
    oversized[537] = 0x02;
    rig.send(oversized);
    EXPECT_THAT(rig.log(), HasSubstr("Dropped a frame of 537 bytes"));
    EXPECT_THAT(rig.log(), HasSubstr("Dropped a frame of type 1"));
    EXPECT_THAT(rig.log(), HasSubstr("CD length 513 exceeds 512"));
    // None of them counted as the Initialization frame; a good one still starts the backend.
    ASSERT_TRUE(rig.matter.initialize(2, "rev B", std::vector<uint8_t>(10, 1)));
    ASSERT_TRUE(rig.wait_for(FrameType::kBackendReady)) << rig.log();
    // A repeated Initialization frame is harmless.
    ASSERT_TRUE(rig.matter.initialize(3, "rev C", std::vector<uint8_t>(10, 2)));
    rig.run_for(200 * kMs);
    // The second frame's revision text replaced the first, so the read now returns "rev C".
    EXPECT_THAT(rig.commissioner("read 0 0x28 8"), HasSubstr("rev C"));
}

TEST(MatterSystem, CommissioningFlow) {
    MatterRig rig;
    rig.boot_and_initialize();
    rig.drain();
    rig.send(ostrel::matter::encode_commission());
    auto codes = rig.wait_for(FrameType::kPairingCodes);
    ASSERT_TRUE(codes) << rig.log();
    EXPECT_TRUE(codes->success);
    EXPECT_TRUE(rig.drain().empty());  // exactly one PairingCodes frame

    // The manual code is 11 digits in groups of 4, 3 and 4.
    ASSERT_EQ(codes->manual_code.size(), 13u) << codes->manual_code;
    EXPECT_EQ(codes->manual_code[4], '-');
    EXPECT_EQ(codes->manual_code[8], '-');
    // The passcode and discriminator come from the default world's key store records 14/4 and
    // 14/3. Both codes are therefore checked against what the device was provisioned with, not
    // against the firmware's own encoder.
    const uint32_t passcode = provisioned(14, 4);
    const uint32_t discriminator = provisioned(14, 3);
    const auto manual = decode_manual(codes->manual_code);
    ASSERT_TRUE(manual) << codes->manual_code;
    EXPECT_EQ(manual->passcode, passcode);
    // The manual code carries only the discriminator's top 4 bits: a 12-bit discriminator of 0xF00
    // gives 0xF00 >> 8 = 0xF.
    EXPECT_EQ(manual->short_discriminator, discriminator >> 8);

    const auto qr = decode_qr(codes->qr_code);
    ASSERT_TRUE(qr) << codes->qr_code;
    EXPECT_EQ(qr->vendor_id, provisioned(15, 0));
    EXPECT_EQ(qr->product_id, provisioned(15, 1));
    EXPECT_EQ(qr->discriminator, discriminator);
    EXPECT_EQ(qr->passcode, passcode);
    EXPECT_EQ(qr->rendezvous, 4);  // on the network only

    // PASE with the provisioned passcode makes the firmware report Started. Arming the fail-safe
    // and completing then give Complete followed by a fabric count of 1, in that order.
    EXPECT_THAT(rig.commissioner("pase " + std::to_string(passcode)), HasSubstr("ok"));
    auto started = rig.wait_for(FrameType::kCommissionStatus);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, CommissionStatus::kStarted);
    EXPECT_THAT(rig.commissioner("arm 60"), HasSubstr("ok"));
    EXPECT_THAT(rig.commissioner("complete"), HasSubstr("ok"));
    rig.run_for(200 * kMs);
    auto events = rig.drain();
    ASSERT_EQ(events.size(), 2u) << rig.log();
    EXPECT_EQ(events[0].type, FrameType::kCommissionStatus);
    EXPECT_EQ(events[0].status, CommissionStatus::kComplete);
    EXPECT_EQ(events[1].type, FrameType::kFabricCountUpdate);
    EXPECT_EQ(events[1].fabric_count, 1);

    // A second commissioner whose fail-safe runs out.
    EXPECT_THAT(rig.commissioner("window 900"), HasSubstr("ok"));
    EXPECT_THAT(rig.commissioner("pase " + std::to_string(passcode)), HasSubstr("ok"));
    ASSERT_TRUE(rig.wait_for(FrameType::kCommissionStatus));
    EXPECT_THAT(rig.commissioner("arm 60"), HasSubstr("ok"));
    EXPECT_THAT(rig.commissioner("expire"), HasSubstr("ok"));
    auto failed = rig.wait_for(FrameType::kCommissionStatus);
    ASSERT_TRUE(failed) << rig.log();
    EXPECT_EQ(failed->status, CommissionStatus::kFailed);

    // Removing the fabric is reported.
    EXPECT_THAT(rig.commissioner("remove 1"), HasSubstr("ok"));
    auto count = rig.wait_for(FrameType::kFabricCountUpdate);
    ASSERT_TRUE(count) << rig.log();
    EXPECT_EQ(count->fabric_count, 0);
}

TEST(MatterSystem, SwitchAndStartUpBehaviour) {
    MatterRig rig;
    rig.boot_and_initialize();
    rig.drain();
    // The main side's state comes back: the hook does not know where a change came from.
    rig.send(ostrel::matter::encode_switch_state(SwitchState::kOn));
    auto echo = rig.wait_for(FrameType::kSwitchState);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->state, SwitchState::kOn);
    // Unknown switches the endpoint off.
    rig.send(ostrel::matter::encode_switch_state(SwitchState::kUnknown));
    auto off = rig.wait_for(FrameType::kSwitchState);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, SwitchState::kOff);
    // A controller's Toggle is reported once.
    EXPECT_THAT(rig.commissioner("onoff toggle"), HasSubstr("ok"));
    // 100 ms is enough for the report. The drain must then hold exactly one event: the On that the
    // Toggle produced from the Off set above.
    rig.run_for(100 * kMs);
    auto toggled = rig.drain();
    ASSERT_EQ(toggled.size(), 1u);
    EXPECT_EQ(toggled[0].state, SwitchState::kOn);

    // send waits its default 200 ms, so the new start-up mode is in place before the commissioner
    // reads it back; Toggle reads as 2 and Last as null.
    rig.send(ostrel::matter::encode_startup_mode(ostrel::matter::StartupMode::kToggle));
    EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("value 2"));
    rig.send(ostrel::matter::encode_startup_mode(ostrel::matter::StartupMode::kLast));
    EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("null"));
    // Out of range from a controller.
    EXPECT_THAT(rig.commissioner("startup 3"), HasSubstr("failed"));
    // The rejected write leaves the earlier null in place.
    EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("null"));
}

TEST(MatterSystem, DataSurvivesARestartAndResetErasesIt) {
    // The three scopes below share one state directory. Each rig is destroyed at the end of its
    // scope, which stands for a restart of the device.
    TempDir state;
    {
        MatterRig rig(state.path());
        rig.boot_and_initialize();
        // These three changes are the data that the second scope expects back.
        rig.send(ostrel::matter::encode_switch_state(SwitchState::kOn));
        rig.send(ostrel::matter::encode_startup_mode(ostrel::matter::StartupMode::kLast));
        EXPECT_THAT(rig.commissioner("label desk"), HasSubstr("ok"));
        rig.run_for(3000 * kMs);  // the key map is saved lazily
    }
    {
        MatterRig rig(state.path());
        rig.boot();
        // The stored switch state is reported before BackendReady, so the first SwitchState is the
        // On saved in the first scope.
        ASSERT_TRUE(rig.matter.initialize(2, "rev B", {}));
        auto first = rig.wait_for(FrameType::kSwitchState);
        ASSERT_TRUE(first) << rig.log();
        EXPECT_EQ(first->state, SwitchState::kOn);
        ASSERT_TRUE(rig.wait_for(FrameType::kBackendReady));
        EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("null"));
        EXPECT_THAT(rig.commissioner("read 0 0x28 5"), HasSubstr("desk"));
        // The unique id is kept so it can be compared with its value after the reset.
        const std::string unique_id = rig.commissioner("read 0 0x28 0x12");
        EXPECT_THAT(unique_id, HasSubstr("ok value"));
        // The reset returns the switch state, start-up mode and label to their defaults at once,
        // and it replaces the unique id with a different one.
        rig.send(ostrel::matter::encode_reset(), 1000 * kMs);
        EXPECT_THAT(rig.log(), HasSubstr("Performing factory reset"));
        // Reads give the defaults at once, not only after the next restart.
        EXPECT_THAT(rig.commissioner("read 1 6 0"), HasSubstr("false"));
        EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("value 0"));
        EXPECT_THAT(rig.commissioner("read 0 0x28 5"), Not(HasSubstr("desk")));
        const std::string new_unique_id = rig.commissioner("read 0 0x28 0x12");
        EXPECT_THAT(new_unique_id, HasSubstr("ok value"));
        EXPECT_NE(new_unique_id, unique_id);
        // Three seconds let the lazily saved key map reach the directory before the rig is
        // destroyed, so the third boot sees the reset.
        rig.run_for(3000 * kMs);
    }
    {
        MatterRig rig(state.path());
        rig.boot();
        ASSERT_TRUE(rig.matter.initialize(2, "rev B", {}));
        auto first = rig.wait_for(FrameType::kSwitchState);
        ASSERT_TRUE(first) << rig.log();
        // The switch comes back Off and the label stays gone, which shows that the reset was
        // persisted.
        EXPECT_EQ(first->state, SwitchState::kOff);
        ASSERT_TRUE(rig.wait_for(FrameType::kBackendReady));
        EXPECT_THAT(rig.commissioner("read 1 6 0x4003"), HasSubstr("value 0"));
        EXPECT_THAT(rig.commissioner("read 0 0x28 5"), Not(HasSubstr("desk")));
    }
}

}  // namespace
}  // namespace matter_test
