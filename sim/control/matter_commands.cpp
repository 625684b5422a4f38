// The simulated Matter commissioner on the control interface:
//   matter window [SECONDS]        open the commissioning window (1..900, default 900)
//   matter pase PASSCODE           open a PASE session with the setup passcode
//   matter arm [SECONDS]           arm the fail-safe (1..900, default 60)
//   matter expire                  let the fail-safe run out now
//   matter complete [LABEL...]     add the commissioner's fabric and complete commissioning
//   matter on|off|toggle           invoke the On/Off command on endpoint 1
//   matter identify SECONDS        invoke Identify on endpoint 1 (0..65535)
//   matter startup off|on|toggle|null   write StartUpOnOff of endpoint 1
//   matter label TEXT...           write the Basic Information NodeLabel
//   matter read EP CLUSTER ATTR    read an attribute (numbers, 0x for hexadecimal)
//   matter remove FABRIC           remove a fabric (its index)
//   matter state                   window, PASE session, fail-safe and fabrics
//   matter result [ID]             the answer of a request (default: the latest)
// Every request answers "ok request ID" at once; the Matter thread runs it as the simulation
// goes on, and "matter result ID" gives "ok ID TEXT", "error: ID TEXT" or "ok ID pending".
#include "control/matter_commands.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

namespace control {
namespace {

std::optional<uint64_t> number(const std::string& text, uint64_t high) {
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || value > high) {
        return std::nullopt;
    }
    return value;
}

std::string join(const Words& words, size_t from) {
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        text += (i > from ? " " : "") + words[i];
    }
    return text;
}

std::string submitted(matter_sim::Controller& controller, matter_sim::Controller::Operation op) {
    return "ok request " + std::to_string(controller.submit(std::move(op)));
}

std::string result(matter_sim::Controller& controller, const Words& args) {
    uint64_t id = controller.last_answered();
    if (args.size() == 2) {
        const auto parsed = number(args[1], UINT64_MAX);
        if (!parsed) {
            return "error: expected a request number";
        }
        id = *parsed;
    }
    if (id == 0) {
        return "error: no request answered yet";
    }
    const auto reply = controller.result(id);
    if (!reply) {
        return "ok " + std::to_string(id) + " pending";
    }
    return (reply->ok ? "ok " : "error: ") + std::to_string(id) + " " + reply->text;
}

std::string matter_command(matter_sim::Controller& controller, const Words& args) {
    constexpr uint16_t kLightEndpoint = 1;
    if (args.empty()) {
        return "error: expected window|pase|arm|expire|complete|on|off|toggle|identify|startup|"
               "label|read|remove|state|result";
    }
    const std::string& verb = args[0];
    if (verb == "result" && args.size() <= 2) {
        return result(controller, args);
    }
    if (verb == "window" && args.size() <= 2) {
        const auto seconds = args.size() == 2 ? number(args[1], 900) : std::optional<uint64_t>(900);
        if (!seconds || *seconds == 0) {
            return "error: the window lasts 1 to 900 seconds";
        }
        return submitted(controller, [s = static_cast<uint32_t>(*seconds)] {
            return matter_sim::open_commissioning_window(s);
        });
    }
    if (verb == "pase" && args.size() == 2) {
        const auto passcode = number(args[1], 99999999);
        if (!passcode) {
            return "error: the passcode has at most 8 digits";
        }
        return submitted(controller, [p = static_cast<uint32_t>(*passcode)] {
            return matter_sim::establish_pase(p);
        });
    }
    if (verb == "arm" && args.size() <= 2) {
        const auto seconds = args.size() == 2 ? number(args[1], 900) : std::optional<uint64_t>(60);
        if (!seconds || *seconds == 0) {
            return "error: the fail-safe lasts 1 to 900 seconds";
        }
        return submitted(controller, [s = static_cast<uint16_t>(*seconds)] {
            return matter_sim::arm_fail_safe(s);
        });
    }
    if (verb == "expire" && args.size() == 1) {
        return submitted(controller, [] { return matter_sim::expire_fail_safe(); });
    }
    if (verb == "complete") {
        matter_sim::NewFabric fabric;
        if (args.size() > 1) {
            fabric.label = join(args, 1);
        }
        return submitted(controller,
                         [fabric] { return matter_sim::complete_commissioning(fabric); });
    }
    if ((verb == "on" || verb == "off" || verb == "toggle") && args.size() == 1) {
        return submitted(controller,
                         [verb] { return matter_sim::invoke_on_off(kLightEndpoint, verb); });
    }
    if (verb == "identify" && args.size() == 2) {
        const auto seconds = number(args[1], 65535);
        if (!seconds) {
            return "error: identify lasts 0 to 65535 seconds";
        }
        return submitted(controller, [s = static_cast<uint16_t>(*seconds)] {
            return matter_sim::identify(kLightEndpoint, s);
        });
    }
    if (verb == "startup" && args.size() == 2) {
        const std::string& value = args[1];
        if (value != "off" && value != "on" && value != "toggle" && value != "null") {
            return "error: expected off, on, toggle or null";
        }
        return submitted(controller, [value] {
            return matter_sim::write_start_up_on_off(kLightEndpoint, value);
        });
    }
    if (verb == "label" && args.size() >= 2) {
        return submitted(controller,
                         [label = join(args, 1)] { return matter_sim::write_node_label(label); });
    }
    if (verb == "read" && args.size() == 4) {
        const auto endpoint = number(args[1], 0xFFFE);
        const auto cluster = number(args[2], 0xFFFFFFFE);
        const auto attribute = number(args[3], 0xFFFFFFFE);
        if (!endpoint || !cluster || !attribute) {
            return "error: expected an endpoint, a cluster id and an attribute id";
        }
        return submitted(controller,
                         [e = static_cast<uint16_t>(*endpoint), c = static_cast<uint32_t>(*cluster),
                          a = static_cast<uint32_t>(*attribute)] {
                             return matter_sim::read_attribute(e, c, a);
                         });
    }
    if (verb == "remove" && args.size() == 2) {
        const auto fabric = number(args[1], 254);
        if (!fabric || *fabric == 0) {
            return "error: a fabric index is 1 to 254";
        }
        return submitted(controller, [f = static_cast<uint8_t>(*fabric)] {
            return matter_sim::remove_fabric(f);
        });
    }
    if (verb == "state" && args.size() == 1) {
        return submitted(controller, [] { return matter_sim::device_state(); });
    }
    return "error: unknown or malformed matter command";
}

}  // namespace

void add_matter_commands(CommandSet& commands, matter_sim::Controller& controller) {
    commands.add(
        "matter",
        Command{"matter window|pase|arm|expire|complete|on|off|toggle|identify|startup|"
                "label|read|remove|state|result ...",
                "a Matter commissioner: requests answer \"ok request ID\"; "
                "\"matter result ID\" gives the outcome",
                [&controller](const Words& args) { return matter_command(controller, args); }});
}

}  // namespace control
