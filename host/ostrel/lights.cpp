// `ostrel lights preset NAME [COLOUR]` and `ostrel lights brightness PERCENT`.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "command_context.h"
#include "ostrel/link/lights_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds only the connection and handshake.
constexpr auto kHandshakeTimeout = 3s;
// The status lights service opens its channel as soon as the link is up.
constexpr auto kChannelTimeout = 3s;

// Connects, waits for the firmware's StatusLights channel and hands the client to `send`.
int with_lights(CommandContext& context, const std::function<void(lights::LightsClient&)>& send) {
    // Returns 1 for a missing connection or channel and 0 once send has run; what send does is not
    // checked.
    auto connection = context.connect(kHandshakeTimeout);
    if (!connection) {
        return 1;
    }
    lights::LightsClient client(connection->link());
    client.open();
    // True only if firmware_ready became true within kChannelTimeout.
    const bool ready = connection->wait_until(
        [&client](const link::LinkStatus&) { return client.firmware_ready(); }, kChannelTimeout);
    if (!ready) {
        std::fprintf(stderr, "ostrel: the firmware has not opened the StatusLights channel\n");
        return 1;
    }
    send(client);
    return 0;
}

int run_preset(CommandContext& context, const std::string& name, const std::string& colour_text) {
    // Name and colour are checked before connecting; bad arguments exit with 2, link trouble with
    // 1.
    const auto preset = lights::preset_from_name(name);
    if (!preset) {
        std::fprintf(stderr, "ostrel: unknown preset '%s' (%s)\n", name.c_str(),
                     lights::preset_names().c_str());
        return 2;
    }
    const auto colour = lights::parse_colour(colour_text);
    if (!colour) {
        std::fprintf(stderr, "ostrel: '%s' is not a colour (RRGGBB or a name)\n",
                     colour_text.c_str());
        return 2;
    }
    return with_lights(context, [&](lights::LightsClient& client) {
        client.run_preset(*preset, *colour);
        // Each channel is printed as two lowercase hex digits: red 255, green 128, blue 0 prints
        // "ff8000".
        std::printf("preset %s, colour %02x%02x%02x\n",
                    std::string(lights::preset_name(*preset)).c_str(), colour->red, colour->green,
                    colour->blue);
    });
}

int run_brightness(CommandContext& context, unsigned percent) {
    return with_lights(context, [&](lights::LightsClient& client) {
        // The percentage has already been range-checked by the command line.
        client.set_brightness(percent);
        std::printf("brightness %u %%\n", percent);
    });
}

}  // namespace

void add_lights_commands(CLI::App& app, CommandContext& context) {
    // Options live as long as the parsed command line, which is the whole run.
    static std::string preset_name;
    // A preset given without a colour runs in white.
    static std::string colour = "white";
    static unsigned percent = 100;

    CLI::App* group = app.add_subcommand("lights", "the status LED's light presets and brightness");
    group->require_subcommand(1);

    CLI::App* preset = group->add_subcommand("preset", "play a light preset");
    preset->add_option("name", preset_name, lights::preset_names())->required();
    preset->add_option("colour", colour, "RRGGBB or red|green|blue|white|orange|black")
        ->capture_default_str();
    preset->callback([&context] { context.exit_code = run_preset(context, preset_name, colour); });

    CLI::App* brightness = group->add_subcommand("brightness", "scale every preset (percent)");
    brightness->add_option("percent", percent, "0..100")
        ->required()
        ->check(CLI::Range(0u, static_cast<unsigned>(lights::kBrightnessMax)));
    brightness->callback([&context] { context.exit_code = run_brightness(context, percent); });
}

}  // namespace ostrel::tool
