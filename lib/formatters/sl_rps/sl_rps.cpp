/*
 * Renders an SlRpsNwpVersion record into a TekoString as dotted text, after checking that neither
 * pointer is null.
 */
#include "sl_rps/sl_rps.h"

#include "teko/core/check.h"
#include "teko/core/string.h"

void sl_rps_format_nwp_version(TekoString* string, const SlRpsNwpVersion* version) {
    teko_check(string != nullptr);
    teko_check(version != nullptr);
    // Each byte is widened to unsigned to match %x and %u; %x adds no padding, so chip 0x1c and
    // ROM 0x0b join as "1cb", and chip 0xAB with ROM 0 as "ab0".
    teko_string_printf(
        string, "%x%x.%u.%u.%u.%u.%u.%u", static_cast<unsigned>(version->chip_id),
        static_cast<unsigned>(version->rom_id), static_cast<unsigned>(version->major),
        static_cast<unsigned>(version->minor), static_cast<unsigned>(version->security),
        static_cast<unsigned>(version->patch), static_cast<unsigned>(version->customer_id),
        static_cast<unsigned>(version->build));
}
