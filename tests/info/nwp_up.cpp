// The entry of system_applications.list that the tests supply: the NWP started as the Wi-Fi
// service starts it, then the record its users wait for.
#include "nwp/wifi.h"
#include "teko/core/log.h"
#include "teko/core/record.h"

void info_test_nwp_up() {
    static const sl_wifi_device_configuration_t configuration{};
    const sl_status_t status = sl_wifi_init(&configuration, nullptr, sl_wifi_default_event_handler);
    if (status != SL_STATUS_OK) {
        TEKO_LOG_E("InfoTest", "NWP start failed: 0x%lx", static_cast<unsigned long>(status));
    }
    static int nwp_up = 0;
    teko_record_create("wifi", &nwp_up);
}
