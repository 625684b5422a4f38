// What the network processor tells about itself: the version of its firmware. Its MAC addresses
// come from the Wi-Fi (nwp/wifi.h) and Bluetooth LE (nwp/ble.h) calls.
#pragma once

#include <cstdint>

#include "nwp/status.h"

struct sl_wifi_firmware_version_t {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
};

// Needs the NWP started (sl_wifi_init); fails with SL_STATUS_NOT_INITIALIZED before.
sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);
