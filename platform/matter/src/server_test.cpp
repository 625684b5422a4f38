/*
 * Exercises the Matter server on a simulated device through gtest. Each test runs its body on a
 * firmware thread with a fresh TestPlatform, which starts, restarts and advances the stack and
 * runs pending work. The matter_sim calls act as a controller and answer with text replies that
 * the tests compare as strings. Tests also check the platform's key-value store, its recorded
 * events and its attribute changes. They cover attribute storage, StartUpOnOff, Identify timing,
 * fabric persistence and delegates, the commissioning window, the PASE and fail-safe flow, factory
 * reset and simulated reboots.
 */
#include <gtest/gtest.h>

#include <string>

#include "matter/app/InteractionModelEngine.h"
#include "matter/app/clusters/identify-server.h"
#include "matter/app/clusters/on-off-server.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/support/SimulatedBoot.h"
#include "matter_sim/operations.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace {

using chip::DeviceLayer::ChipDeviceEvent;
using matter_test::TestPlatform;
namespace DeviceEventType = chip::DeviceLayer::DeviceEventType;

// A run passes only if it stopped with kCondition; otherwise the halt message and the firmware log
// are printed with the failure.
void expect_completed(const teko::testing::FirmwareRun& run) {
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << run.log;
}

template <typename Body>
void run_on_device(Body body) {
    // The TestPlatform is built inside the thread, so every test body starts from a new platform
    // and ends with its destruction.
    expect_completed(teko::testing::run_in_thread([&body] {
        TestPlatform platform;
        body(platform);
    }));
}

// Only the reply text is kept, such as "value 2" or "status 0x7F", so callers match replies by
// exact string.
std::string read(uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
    return matter_sim::read_attribute(endpoint, cluster, attribute).text;
}

// Counts one event type over everything the platform recorded so far. The recorded events are
// cumulative, so a second fail-safe expiry in the same test yields 2.
size_t count_events(TestPlatform& platform, uint16_t type) {
    size_t count = 0;
    for (const ChipDeviceEvent& event : platform.Events()) {
        count += event.Type == type ? 1 : 0;
    }
    return count;
}

// PASE, fail-safe and commissioning complete: the device joins a fabric.
void commission(TestPlatform& platform, const std::string& label = "home") {
    // These ASSERTs return only from this helper, not from the calling test. RunPending then lets
    // queued platform work run before the caller checks state. On a fresh device the resulting
    // fabric gets index 1, which later tests rely on.
    ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
    ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
    ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
    matter_sim::NewFabric fabric;
    fabric.label = label;
    ASSERT_TRUE(matter_sim::complete_commissioning(fabric).ok);
    platform.RunPending();
}

TEST(AttributeStorageTest, WritableNonVolatileSingletonSurvivesRestart) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        // The label starts empty and a successful write is stored at once under "g/a/0/28/5",
        // which is the endpoint, cluster and attribute of the read path in hex.
        EXPECT_EQ(read(0, 0x28, 0x0005), "value \"\"");
        EXPECT_TRUE(matter_sim::write_node_label("kitchen").ok);
        EXPECT_EQ(platform.Kvs().count("g/a/0/28/5"), 1u);
        // A 33-character label is refused. The read after Restart still shows "kitchen", so the
        // refused write changed nothing.
        EXPECT_EQ(matter_sim::write_node_label(std::string(33, 'x')).text, "status 0x87");
        platform.Restart();
        EXPECT_EQ(read(0, 0x28, 0x0005), "value \"kitchen\"");
    });
}

TEST(AttributeStorageTest, RangeNullAndWritePermissions) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        struct Case {
            const char* value;
            const char* reply;
        } cases[] = {{"3", "status 0x87"},
                     {"255", "status 0x87"},
                     {"toggle", "status 0x00"},
                     {"null", "status 0x00"}};
        // Of the four values, 3 and 255 are refused and "toggle" and "null" are accepted, so the
        // last accepted write leaves the attribute null, both before and after Restart.
        for (const Case& c : cases) {
            EXPECT_EQ(matter_sim::write_start_up_on_off(1, c.value).text, c.reply) << c.value;
        }
        EXPECT_EQ(read(1, 6, 0x4003), "value null");
        platform.Restart();
        EXPECT_EQ(read(1, 6, 0x4003), "value null");
        // OnOff is not writable; IdentifyType neither; unknown paths are named.
        uint8_t buffer[4];
        // Builds a single anonymous boolean true in a 4-byte TLV buffer. Next positions the reader
        // on that element so that WriteSingleAttribute sees a value, and the expected refusal then
        // comes from the attribute itself.
        chip::TLV::TLVWriter writer;
        writer.Init(buffer, sizeof(buffer));
        writer.PutBoolean(chip::TLV::AnonymousTag(), true);
        chip::TLV::TLVReader reader;
        reader.Init(buffer, writer.GetLengthWritten());
        reader.Next();
        EXPECT_EQ(chip::app::WriteSingleAttribute({1, 6, 0}, reader, 0),
                  chip::Protocols::InteractionModel::Status::UnsupportedWrite);
        // An unknown endpoint, a cluster absent from the endpoint and an unknown attribute each
        // give a different status reply.
        EXPECT_EQ(read(2, 6, 0), "status 0x7F");
        EXPECT_EQ(read(1, 0x28, 0), "status 0xC3");
        EXPECT_EQ(read(1, 6, 0x1234), "status 0x86");
    });
}

TEST(AttributeStorageTest, OnlyChangesAreStoredAndReported) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        // The data version is captured and the change log cleared first, so the checks below count
        // only what the two commands cause.
        chip::DataVersion before = *emberAfDataVersionStorage({1, 6});
        platform.Changes().clear();
        EXPECT_TRUE(matter_sim::invoke_on_off(1, "on").ok);
        // The second identical "on" changes nothing, so exactly one OnOff report with the byte 1
        // is expected, while the data version still differs from before.
        EXPECT_TRUE(matter_sim::invoke_on_off(1, "on").ok);
        size_t onOffReports = 0;
        for (const auto& change : platform.Changes()) {
            if (change.path.mClusterId == 6 && change.path.mAttributeId == 0) {
                ++onOffReports;
                EXPECT_EQ(change.value, std::vector<uint8_t>{1});
            }
        }
        EXPECT_EQ(onOffReports, 1u);
        EXPECT_NE(*emberAfDataVersionStorage({1, 6}), before);
        EXPECT_EQ(platform.Kvs().at("g/a/1/6/0"), std::vector<uint8_t>{1});
        EXPECT_TRUE(matter_sim::invoke_on_off(1, "toggle").ok);
        // Toggle from on gives false, showing the stored value tracked the first command.
        EXPECT_EQ(read(1, 6, 0), "value false");
    });
}

TEST(OnOffServerTest, StartUpOnOffAppliesAtStart) {
    struct Case {
        const char* startUp;
        bool before;
        bool after;
    } cases[] = {{"off", true, false},    {"on", false, true},  {"toggle", true, false},
                 {"toggle", false, true}, {"null", true, true}, {"null", false, false}};
    for (const Case& c : cases) {
        run_on_device([&c](TestPlatform& platform) {
            platform.StartServer();
            ASSERT_TRUE(matter_sim::invoke_on_off(1, c.before ? "on" : "off").ok);
            ASSERT_TRUE(matter_sim::write_start_up_on_off(1, c.startUp).ok);
            platform.Restart();
            // The output is preset to the opposite of the expectation, so a getOnOffValue call
            // that writes nothing fails the comparison.
            bool value = !c.after;
            EXPECT_EQ(OnOffServer::Instance().getOnOffValue(1, &value),
                      chip::Protocols::InteractionModel::Status::Success);
            EXPECT_EQ(value, c.after) << c.startUp << " from " << c.before;
        });
    }
}

// The Identify callbacks below are captureless lambdas, so the counters live at namespace scope
// and are reset at the start of the test that uses them.
int starts = 0;
int stops = 0;

TEST(IdentifyServerTest, CountsDownAndCallsStartAndStopOnce) {
    run_on_device([](TestPlatform& platform) {
        starts = stops = 0;
        // The Identify instance is created before StartServer on endpoint 1. The read of attribute
        // 1 then expects the type given here.
        Identify identify(
            1, [](Identify*) { ++starts; }, [](Identify*) { ++stops; },
            chip::app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator);
        platform.StartServer();
        EXPECT_EQ(read(1, 3, 1), "value 2");  // the identify type of the server
        // A 3-second identify starts once. At 1000 ms attribute 0 reads 2, at 2999 ms nothing has
        // stopped, and at 3000 ms the time reads 0 with exactly one stop.
        ASSERT_TRUE(matter_sim::identify(1, 3).ok);
        EXPECT_EQ(starts, 1);
        platform.Advance(1000);
        EXPECT_EQ(read(1, 3, 0), "value 2");
        platform.Advance(1999);
        EXPECT_EQ(stops, 0);
        platform.Advance(1);
        EXPECT_EQ(read(1, 3, 0), "value 0");
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(starts, 1);
        // Writing 0 while identifying stops it at once.
        ASSERT_TRUE(matter_sim::identify(1, 10).ok);
        ASSERT_TRUE(matter_sim::identify(1, 0).ok);
        EXPECT_EQ(starts, 2);
        EXPECT_EQ(stops, 2);
        platform.Advance(20000);
        EXPECT_EQ(stops, 2);
    });
}

// Records the fabric indices the table reports. count_at_removal snapshots FabricCount inside
// OnFabricRemoved, and -1 means the callback never ran.
struct RecordingDelegate : chip::FabricTable::Delegate {
    void OnFabricCommitted(const chip::FabricTable&, chip::FabricIndex index) override {
        committed.push_back(index);
    }
    void OnFabricRemoved(const chip::FabricTable& table, chip::FabricIndex index) override {
        removed.push_back(index);
        count_at_removal = table.FabricCount();
    }
    std::vector<chip::FabricIndex> committed;
    std::vector<chip::FabricIndex> removed;
    int count_at_removal = -1;
};

TEST(FabricTableTest, FabricsPersistAndDelegatesHearOfChanges) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        RecordingDelegate delegate;
        chip::FabricTable& table = chip::Server::GetInstance().GetFabricTable();
        // Each delegate is removed from its table before the test moves on, so the table keeps no
        // pointer to the stack object.
        ASSERT_EQ(table.AddFabricDelegate(&delegate), CHIP_NO_ERROR);
        commission(platform, "home");
        ASSERT_EQ(delegate.committed, std::vector<chip::FabricIndex>{1});
        EXPECT_EQ(read(0, 0x3E, 3), "value 1");
        // After commissioning, the operational key is stored under "f/1/o" and must be 97 bytes
        // long.
        EXPECT_EQ(platform.Kvs().count("f/1/o"), 1u);  // the operational key
        EXPECT_EQ(platform.Kvs().at("f/1/o").size(), 97u);
        table.RemoveFabricDelegate(&delegate);

        // After Restart the table is read back from storage, keeping the index, the label "home"
        // and the node ID.
        platform.Restart();
        chip::FabricTable& reloaded = chip::Server::GetInstance().GetFabricTable();
        ASSERT_EQ(reloaded.FabricCount(), 1u);
        const chip::FabricInfo* fabric = reloaded.FindFabricWithIndex(1);
        ASSERT_NE(fabric, nullptr);
        EXPECT_EQ(std::string(fabric->GetFabricLabel().data(), fabric->GetFabricLabel().size()),
                  "home");
        EXPECT_EQ(fabric->GetNodeId(), 0x112233u);

        RecordingDelegate after;
        reloaded.AddFabricDelegate(&after);
        // Removing the unknown index 7 gives a nonzero code and no callback. Removing index 1
        // gives code 0 and one callback, during which the count is already 0. It also deletes the
        // "f/1/o" and "f/1/m" keys.
        EXPECT_EQ(matter_sim::remove_fabric(7).text, "response 0x08 code 11");
        EXPECT_TRUE(after.removed.empty());
        EXPECT_EQ(matter_sim::remove_fabric(1).text, "response 0x08 code 0");
        EXPECT_EQ(after.removed, std::vector<chip::FabricIndex>{1});
        EXPECT_EQ(after.count_at_removal, 0);
        EXPECT_EQ(platform.Kvs().count("f/1/o"), 0u);
        EXPECT_EQ(platform.Kvs().count("f/1/m"), 0u);
        reloaded.RemoveFabricDelegate(&after);
    });
}

TEST(CommissioningWindowTest, ClosesWhenItsTimeRunsOut) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        // PASE is refused while no window is open.
        EXPECT_EQ(matter_sim::establish_pase(matter_test::kPasscode).text,
                  "commissioning window closed");
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        EXPECT_EQ(read(0, 0x3C, 0), "value 2");
        // A 900-second window is still open at 899999 ms and closes at 900000 ms. Attribute 0 of
        // cluster 0x3C goes from 2 to 0, with one opened event and one closed event.
        platform.Advance(899999);
        EXPECT_TRUE(chip::Server::GetInstance()
                        .GetCommissioningWindowManager()
                        .IsCommissioningWindowOpen());
        platform.Advance(1);
        EXPECT_FALSE(chip::Server::GetInstance()
                         .GetCommissioningWindowManager()
                         .IsCommissioningWindowOpen());
        EXPECT_EQ(read(0, 0x3C, 0), "value 0");
        EXPECT_EQ(count_events(platform, DeviceEventType::kCommissioningWindowOpened), 1u);
        EXPECT_EQ(count_events(platform, DeviceEventType::kCommissioningWindowClosed), 1u);
        // Opening a window for 901 seconds is refused.
        EXPECT_FALSE(matter_sim::open_commissioning_window(901).ok);
    });
}

TEST(ControllerFlowTest, PaseThenCompletionAddsAFabricAndClosesTheWindow) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        // The steps must come in order: a wrong passcode, arming before PASE and completing
        // without both a session and an armed fail-safe are each refused with their own reply.
        EXPECT_EQ(matter_sim::establish_pase(20202020).text, "wrong passcode");
        EXPECT_EQ(matter_sim::arm_fail_safe(60).text, "status 0x7E");  // no session yet
        EXPECT_EQ(matter_sim::complete_commissioning({}).text,
                  "needs a PASE session and an armed fail-safe");
        ASSERT_EQ(matter_sim::establish_pase(matter_test::kPasscode).text, "pase established");
        platform.RunPending();
        ASSERT_EQ(count_events(platform, DeviceEventType::kSecureSessionEstablished), 1u);
        for (const ChipDeviceEvent& event : platform.Events()) {
            if (event.Type == DeviceEventType::kSecureSessionEstablished) {
                // Exactly one session event is expected, and its session type must be 1.
                EXPECT_EQ(event.SecureSessionEstablished.SecureSessionType, 1);
            }
        }
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        EXPECT_TRUE(platform.FailSafeFlag());
        // Completion adds fabric 1, clears the fail-safe flag, closes the window and ends the
        // session, as the device_state text shows.
        ASSERT_EQ(matter_sim::complete_commissioning({}).text, "commissioned fabric 1");
        platform.RunPending();
        EXPECT_EQ(count_events(platform, DeviceEventType::kCommissioningComplete), 1u);
        EXPECT_FALSE(platform.FailSafeFlag());
        EXPECT_EQ(matter_sim::device_state().text,
                  "window closed pase no fail-safe disarmed fabrics 1");
        // The fail-safe timer was cancelled: nothing expires later.
        platform.Advance(120000);
        EXPECT_EQ(count_events(platform, DeviceEventType::kFailSafeTimerExpired), 0u);
    });
}

TEST(ControllerFlowTest, TwentyWrongPasscodesInARowCloseTheWindow) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        auto& window = chip::Server::GetInstance().GetCommissioningWindowManager();
        // A success in between starts the count again.
        for (int i = 0; i < 19; ++i) {
            window.HandlePaseFailed();
        }
        window.HandlePaseEstablished(7);
        for (int i = 0; i < 19; ++i) {
            window.HandlePaseFailed();
        }
        EXPECT_TRUE(window.IsCommissioningWindowOpen());
        window.HandlePaseFailed();
        EXPECT_FALSE(window.IsCommissioningWindowOpen());
        // The closed event is only counted after RunPending delivers it.
        platform.RunPending();
        EXPECT_EQ(count_events(platform, DeviceEventType::kCommissioningWindowClosed), 1u);
    });
}

TEST(ControllerFlowTest, FailSafeExpiryIsAnEventAndRollsTheFabricBack) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
        ASSERT_TRUE(matter_sim::arm_fail_safe(30).ok);
        // A 30-second fail-safe has not expired at 29999 ms and expires at exactly 30000 ms, which
        // records the event and clears the flag.
        platform.Advance(29999);
        EXPECT_EQ(count_events(platform, DeviceEventType::kFailSafeTimerExpired), 0u);
        platform.Advance(1);
        EXPECT_EQ(count_events(platform, DeviceEventType::kFailSafeTimerExpired), 1u);
        EXPECT_FALSE(platform.FailSafeFlag());

        // A fabric added under a fail-safe that expires before completion goes again.
        ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        matter_sim::NewFabric fabric;
        chip::FabricIndex index = 0;
        chip::Crypto::P256Keypair root;
        ASSERT_EQ(root.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        chip::FabricTable::NewFabric added;
        added.fabricId = 5;
        added.rootPublicKey = root.Pubkey();
        // The fabric is added while the second fail-safe is armed. Expiring that fail-safe removes
        // the fabric again, so the count returns to 0 and a second expiry is refused as not armed.
        ASSERT_EQ(chip::Server::GetInstance().AddFabricUnderFailSafe(added, &index), CHIP_NO_ERROR);
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 1u);
        EXPECT_TRUE(matter_sim::expire_fail_safe().ok);
        platform.RunPending();
        // The expiry count is 2 because events accumulate over the whole test.
        EXPECT_EQ(count_events(platform, DeviceEventType::kFailSafeTimerExpired), 2u);
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        EXPECT_EQ(matter_sim::expire_fail_safe().text, "fail-safe not armed");
    });
}

TEST(ServerTest, FactoryResetDeletesFabricsAndRunsTheConfigurationReset) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        commission(platform);
        ASSERT_TRUE(matter_sim::write_node_label("desk").ok);
        // The reset is only queued: no reset has happened until RunPending runs it. Then the
        // fabrics are gone and the store is empty, so the node label reads empty after Restart.
        chip::Server::ScheduleFactoryReset();
        EXPECT_EQ(platform.FactoryResets(), 0);  // on the Matter thread, later
        platform.RunPending();
        EXPECT_EQ(platform.FactoryResets(), 1);
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        EXPECT_TRUE(platform.Kvs().empty());
        platform.Restart();
        EXPECT_EQ(read(0, 0x28, 0x0005), "value \"\"");
    });
}

TEST(ServerTest, DescriptorAndCommandPaths) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        // Endpoint 1 lists clusters 3, 6 and 29, which match the Identify, OnOff and Descriptor
        // paths used throughout. Endpoint 2 does not exist, so invoking on it gives the same
        // status as reading from it.
        EXPECT_EQ(read(0, 0x1D, 3), "value [1]");
        EXPECT_EQ(read(1, 0x1D, 1), "value [3,6,29]");
        EXPECT_EQ(read(1, 0x1D, 0), "value [{0:256,1:1}]");
        EXPECT_EQ(read(1, 6, 0xFFF9), "value [0,1,2]");
        EXPECT_EQ(matter_sim::invoke_on_off(2, "on").text, "status 0x7F");
        EXPECT_EQ(read(0, 0x28, 0x0002), "value 65521");
    });
}

TEST(ServerTest, SimulatedBootForgetsRamStateAndReloadsTheStores) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        commission(platform);
        ASSERT_TRUE(matter_sim::write_node_label("desk").ok);
        // The simulated boot drops only RAM state: the server is uninitialised, no fabric is in
        // memory and there is no commissionable data provider. The store survives, so StartServer
        // reloads the fabric and the label and registers the Descriptor access again.
        chip::ResetStackForSimulatedBoot();
        EXPECT_FALSE(chip::Server::GetInstance().IsInitialized());
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        EXPECT_EQ(chip::DeviceLayer::GetCommissionableDataProvider(), nullptr);
        platform.StartServer();
        EXPECT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 1u);
        EXPECT_EQ(read(0, 0x28, 0x0005), "value \"desk\"");
        EXPECT_EQ(read(0, 0x1D, 3), "value [1]");  // the attribute access is registered again
    });
}

TEST(ServerTest, RebootUnderTheFailSafeRollsThePendingFabricBack) {
    run_on_device([](TestPlatform& platform) {
        platform.StartServer();
        // Fabric 1 is committed, and a second fabric is then added under an armed fail-safe,
        // giving a count of 2.
        commission(platform, "kept");
        ASSERT_TRUE(matter_sim::open_commissioning_window(900).ok);
        ASSERT_TRUE(matter_sim::establish_pase(matter_test::kPasscode).ok);
        ASSERT_TRUE(matter_sim::arm_fail_safe(60).ok);
        chip::Crypto::P256Keypair root;
        ASSERT_EQ(root.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        chip::FabricTable::NewFabric added;
        added.rootPublicKey = root.Pubkey();
        chip::FabricIndex index = 0;
        ASSERT_EQ(chip::Server::GetInstance().AddFabricUnderFailSafe(added, &index), CHIP_NO_ERROR);
        ASSERT_EQ(chip::Server::GetInstance().GetFabricTable().FabricCount(), 2u);
        // Power lost before CommissioningComplete.
        chip::ResetStackForSimulatedBoot();
        platform.StartServer();
        chip::FabricTable& table = chip::Server::GetInstance().GetFabricTable();
        EXPECT_EQ(table.FabricCount(), 1u);
        EXPECT_NE(table.FindFabricWithIndex(1), nullptr);
        EXPECT_EQ(table.FindFabricWithIndex(index), nullptr);
        EXPECT_FALSE(platform.FailSafeFlag());
        EXPECT_EQ(platform.Kvs().count("g/fs/pf"), 0u);
    });
}

}  // namespace
