// Identity of the product and the device (vendor, product, serial number, dates, versions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace chip::DeviceLayer {

// Every getter writes into caller-owned storage (a buffer with its byte size, a reference or a
// span) and reports the outcome as a CHIP_ERROR.
class DeviceInstanceInfoProvider {
  public:
    virtual ~DeviceInstanceInfoProvider() = default;

    virtual CHIP_ERROR GetVendorName(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetVendorId(uint16_t& vendorId) = 0;
    virtual CHIP_ERROR GetProductName(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetProductId(uint16_t& productId) = 0;
    virtual CHIP_ERROR GetPartNumber(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetProductURL(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetProductLabel(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetSerialNumber(char* buffer, size_t size) = 0;
    virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) = 0;
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) = 0;
    virtual CHIP_ERROR GetHardwareVersionString(char* buffer, size_t size) = 0;
    // The caller's span supplies the room the unique id is written into.
    virtual CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) = 0;
    // Not provided unless a platform overrides them.
    virtual CHIP_ERROR GetProductFinish(uint8_t* finish) {
        (void)finish;
        // Unless a subclass overrides these, callers get CHIP_ERROR_NOT_IMPLEMENTED and the
        // out-parameter is left untouched.
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetProductPrimaryColor(uint8_t* primaryColor) {
        (void)primaryColor;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// Process-wide instance: the getter returns the pointer the setter last stored.
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);

}  // namespace chip::DeviceLayer
