/*
 * Filters the frame types that the main processor may send and puts manual pairing codes into
 * hyphenated display form. Neither helper calls the Matter stack, so unit tests exercise both
 * directly.
 */
#include <cstring>

#include "matter/matter_protocol.h"

// Accepts Initialization, SwitchState, SwitchStartupMode, Reset and Commission. BackendReady,
// PairingCodes, CommissionStatus, FabricCountUpdate, Max and unknown bytes are refused, because
// this service sends those types itself.
bool matter_frame_type_from_main(uint8_t type) {
    switch (type) {
        case MatterIntercomFrameTypeInitialization:
        case MatterIntercomFrameTypeSwitchState:
        case MatterIntercomFrameTypeSwitchStartupMode:
        case MatterIntercomFrameTypeReset:
        case MatterIntercomFrameTypeCommission:
            return true;
        default:
            return false;
    }
}

// Example: "34970112332" has 11 digits, grouped 4, 3, 4, which gives "3497-011-2332", 13
// characters.
void matter_hyphenate_manual_code(char* buffer, size_t buffer_size) {
    const size_t length = strnlen(buffer, buffer_size);
    if (length != 11 && length != 21) {
        return;
    }
    // Groups alternate 4 and 3 digits; the hyphenated code still fits the 27-byte field.
    char digits[22] = {};
    // The writes to `buffer` run ahead of the reads, so the digits are read from this copy rather
    // than from the buffer being rewritten.
    std::memcpy(digits, buffer, length);
    size_t out = 0;
    size_t group = 0;
    size_t in_group = 0;
    for (size_t i = 0; i < length; ++i) {
        const size_t group_size = (group % 2 == 0) ? 4 : 3;
        // A hyphen goes in only before the first digit of a new group, never after the last digit.
        if (in_group == group_size) {
            buffer[out++] = '-';
            ++group;
            in_group = 0;
        }
        buffer[out++] = digits[i];
        ++in_group;
    }
    buffer[out] = '\0';
}
