/*
 * Checks the merged property list and argument checks through fake segments. Each fake emits a
 * named number of properties, and a collector records each key and its last flag. Every scenario
 * runs in a harness thread, so a failed teko_check shows up as a halted run instead of ending the
 * test process.
 */
#include "device_info/device_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

struct Property {
    std::string key;
    bool last;
    bool operator==(const Property&) const = default;
};

// A producer of `count` properties named after the segment, its own last one marked.
struct FakeSegment {
    const char* name;
    int count;
};

// The key is name, separator and index, so "third" with '.' and index 2 gives "third.2"; each fake
// marks only its own final property as last.
void fake_segment(PropertyValueCallback out, char separator, void* info_context,
                  void* print_context) {
    const auto* segment = static_cast<const FakeSegment*>(info_context);
    for (int i = 0; i < segment->count; i++) {
        const std::string key = std::string(segment->name) + separator + std::to_string(i);
        out(key.c_str(), "value", i + 1 == segment->count, print_context);
    }
}

void collect(const char* key, const char* /*value*/, bool last, void* context) {
    static_cast<std::vector<Property>*>(context)->push_back({key, last});
}

// The service is allocated, filled, queried with '.' and freed entirely inside the harness thread.
// A run stopping with kCondition means no check failed. Segment pointers refer into `segments`,
// which outlives the run.
std::vector<Property> query(const std::vector<FakeSegment>& segments) {
    std::vector<Property> properties;
    const auto run = run_in_thread([&] {
        DeviceInfo* info = device_info_alloc();
        for (const FakeSegment& segment : segments) {
            device_info_register_segment(info, fake_segment, const_cast<FakeSegment*>(&segment));
        }
        device_info_query(info, collect, '.', &properties);
        device_info_free(info);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    return properties;
}

// The first and second segments' own last marks are cleared, so only "third.2" keeps true. A
// single segment keeps its mark, and an empty service calls the collector not at all.
TEST(DeviceInfoTest, SegmentsInRegistrationOrderWithOnlyTheFinalPropertyLast) {
    const std::vector<Property> expected = {
        {"first.0", false}, {"first.1", false}, {"second.0", false},
        {"third.0", false}, {"third.1", false}, {"third.2", true},
    };
    EXPECT_EQ(query({{"first", 2}, {"second", 1}, {"third", 3}}), expected);
    EXPECT_EQ(query({{"only", 1}}), (std::vector<Property>{{"only.0", true}}));
    EXPECT_TRUE(query({}).empty());
}

// Each case must halt on a teko_check; the last case also confirms, through the halt message, that
// a check is what stopped it.
TEST(DeviceInfoTest, NullServiceOrCallbackIsAFailedCheck) {
    auto run = run_in_thread([] { device_info_register_segment(nullptr, fake_segment, nullptr); });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    run = run_in_thread([] {
        DeviceInfo* info = device_info_alloc();
        device_info_register_segment(info, nullptr, nullptr);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    run = run_in_thread([] {
        DeviceInfo* info = device_info_alloc();
        device_info_query(info, nullptr, '_', nullptr);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
    EXPECT_THAT(run.halt_message, ::testing::HasSubstr("teko_check failed"));
}

}  // namespace
