// The device information service: producers register segments of key/value properties, and
// consumers query all of them in registration order as one list. Published as the record
// "device_info".
#pragma once

#include "toolbox/property.h"

struct DeviceInfo;
struct PipeSide;
struct TekoString;

// A segment's producer: reports its properties through `out`, passing `print_context` on, with
// key parts joined by `separator`.
using DeviceInfoCallback = void (*)(PropertyValueCallback out, char separator, void* info_context,
                                    void* print_context);

// An empty service; the start hook makes the firmware's one.
DeviceInfo* device_info_alloc();
void device_info_free(DeviceInfo* dev_info);

// Appends a segment; queries call segments in the order they were registered.
void device_info_register_segment(DeviceInfo* dev_info, DeviceInfoCallback callback, void* context);

// Calls every segment in order, in the calling thread; `last` reaches `print_callback` only with
// the final property of the final segment. Queries are serialised.
void device_info_query(DeviceInfo* dev_info, PropertyValueCallback print_callback, char separator,
                       void* print_context);

// Start hook: creates the service with the HAL's properties as its one segment, and publishes it.
void device_info_on_system_start();

// `device_info`: every property, one per line. Arguments are ignored.
void cli_command_device_info(PipeSide* pipe, TekoString* args, void* context);
