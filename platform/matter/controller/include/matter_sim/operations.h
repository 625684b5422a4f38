// What a commissioner does to the device, as operations on the stack. Each runs on the Matter
// thread with the stack lock held and answers with one line of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace matter_sim {

struct Reply {
    bool ok = false;
    std::string text;  // "pase established", "status 0x00", "value 1", or why it failed
};

struct NewFabric {
    uint64_t fabric_id = 1;
    uint64_t node_id = 0x112233;
    uint16_t vendor_id = 0xFFF1;
    std::string label = "ostrel";
};

Reply open_commissioning_window(uint32_t seconds);
Reply establish_pase(uint32_t passcode);
Reply arm_fail_safe(uint16_t seconds);
Reply expire_fail_safe();
// Adds the commissioner's fabric under the armed fail-safe, then CommissioningComplete.
Reply complete_commissioning(const NewFabric& fabric);
// On/Off commands on the endpoint: "on", "off", "toggle".
Reply invoke_on_off(uint16_t endpoint, const std::string& command);
Reply identify(uint16_t endpoint, uint16_t seconds);
// StartUpOnOff: "off", "on", "toggle", "null", or a raw number (to see it rejected).
Reply write_start_up_on_off(uint16_t endpoint, const std::string& value);
Reply write_node_label(const std::string& label);
// The value as text: numbers in decimal, booleans, "null", quoted strings, hex bytes, [lists],
// {tag:value structures}.
Reply read_attribute(uint16_t endpoint, uint32_t cluster, uint32_t attribute);
Reply remove_fabric(uint8_t fabric_index);
// "window open|closed pase yes|no fail-safe armed|disarmed fabrics N".
Reply device_state();

}  // namespace matter_sim
