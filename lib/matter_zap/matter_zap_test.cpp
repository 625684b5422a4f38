// The data model's tables and the generated command dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter/app/CommandHandler.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/TLV.h"
#include "teko/testing/harness.h"

namespace {

using chip::Protocols::InteractionModel::Status;

// Scans the endpoint's clusters in order for the id and returns nullptr when it is absent.
const EmberAfCluster* find_cluster(const EmberAfFixedEndpoint& endpoint, chip::ClusterId id) {
    for (uint8_t i = 0; i < endpoint.endpointType->clusterCount; ++i) {
        if (endpoint.endpointType->cluster[i].clusterId == id) {
            return &endpoint.endpointType->cluster[i];
        }
    }
    return nullptr;
}

// Copies a kInvalidCommandId-terminated list into a vector for comparison; a null list gives an
// empty vector.
std::vector<chip::CommandId> commands(const chip::CommandId* list) {
    std::vector<chip::CommandId> ids;
    for (; list != nullptr && *list != kInvalidCommandId; ++list) {
        ids.push_back(*list);
    }
    return ids;
}

// Checks both endpoints field by field against the table in endpoint_config.cpp: ids 0 and 1 in
// order, one device type each at version 1, cluster ids in table order, and every cluster
// server-only.
TEST(MatterDataModel, Endpoints) {
    const auto endpoints = emberAfFixedEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    const struct {
        chip::DeviceTypeId device_type;
        std::vector<chip::ClusterId> clusters;
        uint16_t ram;
    } expected[] = {
        {0x0016, {0x001D, 0x001F, 0x0028, 0x0030, 0x0033, 0x003C, 0x003E, 0x003F}, 70},
        {0x0100, {0x0003, 0x0004, 0x0006, 0x001D}, 29},
    };
    for (size_t e = 0; e < 2; ++e) {
        const EmberAfFixedEndpoint& endpoint = endpoints[e];
        EXPECT_EQ(endpoint.endpoint, e);
        EXPECT_TRUE(endpoint.enabled);
        EXPECT_EQ(endpoint.parentEndpointId, chip::kInvalidEndpointId);
        ASSERT_EQ(endpoint.deviceTypes.size(), 1u);
        EXPECT_EQ(endpoint.deviceTypes[0].deviceId, expected[e].device_type);
        EXPECT_EQ(endpoint.deviceTypes[0].deviceVersion, 1);
        ASSERT_EQ(endpoint.endpointType->clusterCount, expected[e].clusters.size());
        // Summing each cluster's clusterSize and comparing the total with both the expected value
        // and endpointSize catches a stale hand-written size: 70 for the root endpoint, 29 for the
        // light.
        uint16_t ram = 0;
        for (size_t c = 0; c < expected[e].clusters.size(); ++c) {
            const EmberAfCluster& cluster = endpoint.endpointType->cluster[c];
            EXPECT_EQ(cluster.clusterId, expected[e].clusters[c]);
            EXPECT_TRUE(cluster.IsServer());
            EXPECT_FALSE(cluster.IsClient());
            ram = static_cast<uint16_t>(ram + cluster.clusterSize);
        }
        EXPECT_EQ(ram, expected[e].ram);
        EXPECT_EQ(endpoint.endpointType->endpointSize, expected[e].ram);
    }
    // Spot-checks accepted lists on both endpoints and one generated list, which also shows that
    // each list stops at its terminator.
    const EmberAfCluster* on_off = find_cluster(endpoints[1], 0x0006);
    ASSERT_NE(on_off, nullptr);
    EXPECT_EQ(commands(on_off->acceptedCommandList),
              (std::vector<chip::CommandId>{0x00, 0x01, 0x02, 0x40, 0x41, 0x42}));
    const EmberAfCluster* admin = find_cluster(endpoints[0], 0x003C);
    EXPECT_EQ(commands(admin->acceptedCommandList), (std::vector<chip::CommandId>{0x00, 0x02}));
    const EmberAfCluster* credentials = find_cluster(endpoints[0], 0x003E);
    EXPECT_EQ(commands(credentials->generatedCommandList),
              (std::vector<chip::CommandId>{0x01, 0x03, 0x05, 0x08}));
}

// The StartUpOnOff entry must carry the writable, non-volatile, nullable and min/max bits, and its
// default slot must point to the 0..2 range.
TEST(MatterDataModel, StartUpOnOffIsRangeCheckedAndNullable) {
    const EmberAfCluster* on_off = find_cluster(emberAfFixedEndpoints()[1], 0x0006);
    const EmberAfAttributeMetadata* start_up = nullptr;
    for (uint16_t i = 0; i < on_off->attributeCount; ++i) {
        if (on_off->attributes[i].attributeId == 0x4003) {
            start_up = &on_off->attributes[i];
        }
    }
    ASSERT_NE(start_up, nullptr);
    EXPECT_TRUE(start_up->IsWritable());
    EXPECT_TRUE(start_up->IsNonVolatile());
    EXPECT_TRUE(start_up->IsNullable());
    ASSERT_TRUE(start_up->HasMinMax());
    EXPECT_EQ(start_up->defaultValue.ptrToMinMaxValue->minValue.defaultValue, 0u);
    EXPECT_EQ(start_up->defaultValue.ptrToMinMaxValue->maxValue.defaultValue, 2u);
}

// The handler's answer to a command whose fields are `fields` (a TLV structure).
Status dispatch(chip::ClusterId cluster, chip::CommandId command,
                const std::vector<uint8_t>& fields) {
    // Builds a reader over the field bytes; Next moves it onto the outer structure, the element
    // the dispatcher decodes.
    chip::TLV::TLVReader reader;
    reader.Init(fields.data(), fields.size());
    reader.Next();
    // A fresh handler for each call, so the status read afterwards belongs to this command alone.
    chip::app::CommandHandler handler;
    // All three dispatches target endpoint 1.
    chip::app::DispatchSingleClusterCommand(chip::app::ConcreteCommandPath(1, cluster, command),
                                            reader, &handler);
    return handler.GetStatus();
}

TEST(MatterDataModel, DispatchStatuses) {
    Status unknown_command = Status::Success;
    Status unknown_cluster = Status::Success;
    Status bad_fields = Status::Success;
    // The dispatches run inside the harness thread. Results are captured by reference and checked
    // after it returns, together with its log.
    auto run = teko::testing::run_in_thread([&] {
        const std::vector<uint8_t> empty = {0x15, 0x18};  // anonymous empty structure
        // OpenBasicCommissioningWindow is not served here.
        unknown_command = dispatch(0x003C, 0x01, empty);
        // Cluster 0x0008 is in neither endpoint's cluster table.
        unknown_cluster = dispatch(0x0008, 0x00, empty);
        // Identify's identifyTime as a text string.
        const std::vector<uint8_t> wrong = {0x15, 0x2C, 0x00, 0x01, 'x', 0x18};
        bad_fields = dispatch(0x0003, 0x00, wrong);
    });
    EXPECT_EQ(run.halt_message, "") << run.log;
    EXPECT_EQ(unknown_command, Status::UnsupportedCommand);
    EXPECT_EQ(unknown_cluster, Status::UnsupportedCluster);
    EXPECT_EQ(bad_fields, Status::InvalidCommand);
    // Each failure path must also log its reason, naming the command and cluster ids.
    EXPECT_NE(run.log.find("Unknown command 0x0000_0001 for cluster 0x0000_003C"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Unknown cluster 0x0000_0008"), std::string::npos);
    EXPECT_NE(run.log.find("Failed to dispatch command, TLVError="), std::string::npos);
}

}  // namespace

// Empty global definition of the post-change callback for the test binary, so attribute changes
// during these tests have no effect.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& /*path*/,
                                       uint8_t /*type*/, uint16_t /*size*/, uint8_t* /*value*/) {}
