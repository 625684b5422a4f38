// The device's description of itself as an ordered list of key/value texts: build identity, the
// network processor's firmware and addresses, and the security configuration of the chip's boot
// record.
#pragma once

#include <cstdint>

#include "toolbox/property.h"

// Every property, in a fixed order, through `out`; keys are joined by `sep`. Blocks until the
// Wi-Fi service has started the network processor, whose identity is read afresh on every call.
void teko_hal_info_get(PropertyValueCallback out, char sep, void* context);

// Version of the property list's layout.
void teko_hal_info_get_api_version(uint16_t* major, uint16_t* minor);

// Text of a 2-bit image encryption mode of the boot record: "none", "ctr", "xts", "unknown".
const char* teko_hal_info_get_encryption_mode(uint8_t mode);
