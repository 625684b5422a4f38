/*
 * Implements the device_info command: it queries the published record with a printer that writes
 * one padded key and its value per line, joining key parts with '_'.
 */
#include <cstdio>

#include "device_info/device_info.h"
#include "teko/core/record.h"

namespace {

void print_property(const char* key, const char* value, bool /*last*/, void* /*context*/) {
    printf("%-30s: %s\r\n", key, value);
}

}  // namespace

void cli_command_device_info(PipeSide* /*pipe*/, TekoString* /*args*/, void* /*context*/) {
    auto* dev_info = static_cast<DeviceInfo*>(teko_record_open("device_info"));
    device_info_query(dev_info, print_property, '_', nullptr);
    teko_record_close("device_info");
}
