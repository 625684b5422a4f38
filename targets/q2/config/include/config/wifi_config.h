// The NWP's boot configuration, with which the Wi-Fi service starts the network processor.
#pragma once

#include "nwp/wifi.h"

extern const sl_wifi_device_configuration_t wifi_config_client;
