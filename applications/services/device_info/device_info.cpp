/*
 * Keeps a mutex-guarded list of producer callbacks and, on a query, runs each one in registration
 * order in the caller's thread. Each producer is handed a filter in place of the consumer's
 * callback. The filter forwards every property but clears the last flag unless its segment is the
 * final one, so the consumer sees one list with a single end. The start hook builds the service
 * with the HAL's segment and publishes it as a record.
 */
#include "device_info/device_info.h"

#include <vector>

#include "teko/core/check.h"
#include "teko/core/common.h"
#include "teko/core/memmgr.h"
#include "teko/core/mutex.h"
#include "teko/core/record.h"
#include "teko_hal/info.h"

namespace {

struct DeviceInfoSegment {
    DeviceInfoCallback callback;
    void* context;
};

// What the filter between a segment and the consumer needs to know.
struct DeviceInfoFilter {
    PropertyValueCallback print_callback;
    void* print_context;
    bool is_last_segment;
};

// Each segment marks its own final property as last; ANDing that mark with is_last_segment keeps
// only the final segment's mark. With three segments, the second segment's last property reaches
// the consumer with last false.
void filter_property(const char* key, const char* value, bool last, void* context) {
    const auto* filter = static_cast<const DeviceInfoFilter*>(context);
    filter->print_callback(key, value, last && filter->is_last_segment, filter->print_context);
}

// info_context is ignored; the start hook registers this segment with nullptr.
void hal_segment(PropertyValueCallback out, char separator, void* /*info_context*/,
                 void* print_context) {
    teko_hal_info_get(out, separator, print_context);
}

}  // namespace

struct DeviceInfo {
    TekoMutex* mutex;
    std::vector<DeviceInfoSegment, teko::HeapAllocator<DeviceInfoSegment>> segments;
};

DeviceInfo* device_info_alloc() {
    auto* dev_info = teko::heap_new<DeviceInfo>();
    dev_info->mutex = teko_mutex_alloc(TekoMutexTypeNormal);
    return dev_info;
}

void device_info_free(DeviceInfo* dev_info) {
    teko_check(dev_info != nullptr);
    teko_mutex_free(dev_info->mutex);
    // The destructor runs explicitly, so the vector returns its storage through its allocator
    // before vPortFree releases the object's own block.
    dev_info->~DeviceInfo();
    vPortFree(dev_info);
}

void device_info_register_segment(DeviceInfo* dev_info, DeviceInfoCallback callback,
                                  void* context) {
    teko_check(dev_info != nullptr);
    teko_check(callback != nullptr);
    teko_check(teko_mutex_acquire(dev_info->mutex, TekoWaitForever) == TekoStatusOk);
    dev_info->segments.push_back({callback, context});
    teko_check(teko_mutex_release(dev_info->mutex) == TekoStatusOk);
}

void device_info_query(DeviceInfo* dev_info, PropertyValueCallback print_callback, char separator,
                       void* print_context) {
    teko_check(dev_info != nullptr);
    teko_check(print_callback != nullptr);
    teko_check(teko_mutex_acquire(dev_info->mutex, TekoWaitForever) == TekoStatusOk);
    // Segments run with the mutex held, so registrations and other queries wait until this query
    // ends.
    const size_t count = dev_info->segments.size();
    for (size_t i = 0; i < count; i++) {
        // The filter lives on the stack for one segment's call only; is_last_segment is true only
        // for i == count - 1, for example i = 2 when count is 3.
        DeviceInfoFilter filter = {print_callback, print_context, i + 1 == count};
        const DeviceInfoSegment& segment = dev_info->segments[i];
        segment.callback(filter_property, separator, segment.context, &filter);
    }
    teko_check(teko_mutex_release(dev_info->mutex) == TekoStatusOk);
}

void device_info_on_system_start() {
    DeviceInfo* dev_info = device_info_alloc();
    device_info_register_segment(dev_info, hal_segment, nullptr);
    teko_record_create("device_info", dev_info);
}
