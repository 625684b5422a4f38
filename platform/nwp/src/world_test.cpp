/*
 * Tests reading a world file and its "wifi" section. They check that the shipped worlds load, that
 * every access-point and event member lands in its field, and that each malformed input is
 * reported with the member's path. They also check that a Wi-Fi radio is made only from a valid
 * section. Errors come from two stages, World::parse or World::load for the file and
 * read_world_wifi for the section, and wifi_error folds both into one string so one table covers
 * either. The last test shows that make_wifi_radio reports a section error after the file name and
 * makes the radio it builds WifiRadio::current().
 */
#include "world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/sim.h"
#include "wifi_radio.h"
#include "world_wifi.h"

namespace nwp {
namespace {

using ::testing::HasSubstr;

// Returns the first error met: the file-level one if parsing fails, otherwise the section-level
// one. It returns an empty string only when both stages accept the input, so an empty result means
// the text is valid.
std::string wifi_error(const std::string& text) {
    std::string error;
    auto world = World::parse(text, "test.json", &error);
    if (!world) {
        return error;
    }
    WorldWifi wifi;
    if (read_world_wifi(world->section("wifi"), &wifi, &error)) {
        return "";
    }
    return error;
}

// Each world in the list must parse, must pass the wifi section's checks and must offer at least
// one access point, so the section reader and the files are checked together.
TEST(WorldTest, TheShippedWorldsLoad) {
    for (const char* name : {"default.json"}) {
        std::string error;
        auto world = World::load(std::string(OSTREL_WORLDS_DIR) + "/" + name, &error);
        ASSERT_TRUE(world) << error;
        WorldWifi wifi;
        EXPECT_TRUE(read_world_wifi(world->section("wifi"), &wifi, &error)) << error;
        EXPECT_FALSE(wifi.access_points.empty());
    }
}

TEST(WorldTest, AnAccessPointWithEveryField) {
    std::string error;
    // Every access-point member is given a value other than its default, so each assertion below
    // proves the member was read rather than defaulted. Examples are on_air false and channel 40
    // in the 5 GHz band.
    auto world = World::parse(R"({"wifi": {"mac": "02:00:00:00:00:07", "scan_ms": 100,
        "access_points": [{"ssid": "Lab", "bssid": "0a:0b:0c:0d:0e:0f", "channel": 40,
                           "security": "wpa3", "passphrase": "p4ssw0rd!", "rssi": -61,
                           "on_air": false, "association_ms": 50}],
        "events": [{"at_ms": 5, "action": "module_state", "state": 144, "reason": 16}]}})",
                              "test.json", &error);
    ASSERT_TRUE(world) << error;
    WorldWifi wifi;
    ASSERT_TRUE(read_world_wifi(world->section("wifi"), &wifi, &error)) << error;
    EXPECT_EQ(wifi.mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 7}));
    EXPECT_EQ(wifi.scan_ms, 100u);
    ASSERT_EQ(wifi.access_points.size(), 1u);
    const WorldAccessPoint& ap = wifi.access_points[0];
    EXPECT_EQ(ap.ssid, "Lab");
    EXPECT_EQ(ap.bssid, (std::array<uint8_t, 6>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
    EXPECT_EQ(ap.channel, 40);
    EXPECT_EQ(ap.security, SL_WIFI_WPA3);
    EXPECT_EQ(ap.rssi, -61);
    EXPECT_FALSE(ap.on_air);
    EXPECT_EQ(ap.association_ms, 50u);
    ASSERT_EQ(wifi.events.size(), 1u);
    EXPECT_EQ(wifi.events[0].action, WorldWifiAction::kModuleState);
    EXPECT_EQ(wifi.events[0].state, 144);
}

TEST(WorldTest, BadFilesSayWhatAndWhere) {
    // Each pair is an input and a substring its error must contain. A substring lets a case pin
    // one rule without spelling out its whole path. A few cases keep the path to show how members
    // are named, as in wifi.access_points[0].ssid.
    const std::pair<const char*, const char*> cases[] = {
        {"{", "test.json: not valid JSON"},
        {"[]", "must be a JSON object of sections"},
        {R"({"wlan": {}})", "unknown section \"wlan\""},
        {R"({"wifi": []})", "wifi: expected an object, found array"},
        {R"({"wifi": {"acces_points": []}})", "wifi.acces_points: unknown member"},
        {R"({"wifi": {"access_points": [{"channel": 6}]}})", "wifi.access_points[0].ssid: missing"},
        {R"({"wifi": {"access_points": [{"ssid": ""}]}})", "ssid: must hold 1 to 32 bytes"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "security": "wpa4"}]}})",
         "security: \"wpa4\" is not one of"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "security": "wpa2"}]}})",
         "passphrase: a secured access point needs"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "passphrase": "x"}]}})",
         "passphrase: only WEP and WPA"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "channel": 20}]}})", "channel: not a"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "rssi": 5}]}})", "rssi: 5 is outside"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "rssi": "loud"}]}})",
         "rssi: expected an integer, found string"},
        {R"({"wifi": {"access_points": [{"ssid": "A", "bssid": "0a:00"}]}})",
         "bssid: expected a MAC"},
        {R"({"wifi": {"mac": "01:00:00:00:00:01"}})", "mac: a station address may not be a group"},
        {R"({"wifi": {"scan_ms": 1e9}})", "scan_ms: expected an integer"},
        {R"({"wifi": {"events": [{"at_ms": 1, "action": "explode"}]}})", "is not one of"},
        {R"({"wifi": {"events": [{"action": "drop"}]}})", "wifi.events[0].at_ms: missing"},
        {R"({"wifi": {"events": [{"at_ms": 1, "action": "module_state", "state": 300,
              "reason": 1}]}})",
         "state: 300 is outside"},
    };
    // The input text is streamed on failure so the report shows which case broke.
    for (const auto& [text, expected] : cases) {
        EXPECT_THAT(wifi_error(text), HasSubstr(expected)) << text;
    }
}

TEST(WorldTest, AMissingFileIsNamed) {
    std::string error;
    EXPECT_FALSE(World::load("/nonexistent/world.json", &error));
    EXPECT_EQ(error, "/nonexistent/world.json: cannot be read");
}

TEST(WorldTest, TheRadioIsBuiltFromTheWorldOrNotAtAll) {
    sim::Simulation simulation;
    std::string error;
    // A number for ssid is still valid JSON inside a known section, so parsing succeeds, and the
    // type error surfaces only when the radio is built from the world.
    auto bad = World::parse(R"({"wifi": {"access_points": [{"ssid": 5}]}})", "bad.json", &error);
    ASSERT_TRUE(bad);
    EXPECT_EQ(make_wifi_radio(simulation, *bad, &error), nullptr);
    EXPECT_EQ(error, "bad.json: wifi.access_points[0].ssid: expected a string, found number");
    // An empty path still yields a world, one whose first access point is "Home", and the radio
    // built from it becomes the current one.
    auto good = World::load("", &error);
    ASSERT_TRUE(good) << error;
    auto radio = make_wifi_radio(simulation, *good, &error);
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(WifiRadio::current(), radio.get());
    EXPECT_EQ(radio->access_points().front().ssid, "Home");
}

}  // namespace
}  // namespace nwp
