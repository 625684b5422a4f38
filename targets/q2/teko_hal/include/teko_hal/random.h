// The hardware random-number generator.
#pragma once

#include <cstddef>
#include <cstdint>

void teko_hal_random_fill_buf(uint8_t* buffer, size_t length);
