// A byte stream between one writer and one reader over the kernel's stream buffer; send and
// receive also work in interrupts, and an event loop can watch it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/common.h"
#include "teko/core/event_loop_link.h"

struct TekoStreamBuffer;

// `size` bytes fit; a blocked reader waits for `trigger_level` bytes.
TekoStreamBuffer* teko_stream_buffer_alloc(size_t size, size_t trigger_level);
void teko_stream_buffer_free(TekoStreamBuffer* stream_buffer);
// Bytes written, possibly fewer than `length`.
size_t teko_stream_buffer_send(TekoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout);
// Bytes read, up to `length`.
size_t teko_stream_buffer_receive(TekoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout);
size_t teko_stream_buffer_bytes_available(TekoStreamBuffer* stream_buffer);
size_t teko_stream_buffer_spaces_available(TekoStreamBuffer* stream_buffer);
// TekoStatusError while a task is blocked on the buffer.
TekoStatus teko_stream_buffer_reset(TekoStreamBuffer* stream_buffer);

// In: any byte is buffered. Out: any space is free.
extern const TekoEventLoopContract teko_stream_buffer_event_loop_contract;
