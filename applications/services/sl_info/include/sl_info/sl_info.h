// The chip information report: once per boot the device information properties go to the main
// processor on the SlInfo channel, one message per property, in the order of the list.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSlInfoTextSize = 129;  // at most 128 characters and the terminator

struct __attribute__((packed)) SlInfoIntercomFrame {
    char key[kSlInfoTextSize];    // zero-terminated; zero after the terminator
    char value[kSlInfoTextSize];  // zero-terminated; zero after the terminator
    uint8_t is_last;              // 1 for the final property of the report
};
static_assert(sizeof(SlInfoIntercomFrame) == 259);

// Start hook: waits for the link and the network processor, then sends the report. The channel
// stays open; nothing received on it is read.
void sl_info_on_system_start();

// One property as its message: texts longer than 128 characters are cut.
void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value,
                        bool is_last);
