// Dispatch of system frames to their handlers, and the queue of commands this side originates
// (a lost link, a connection change), run one at a time through the same handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ble/ble.h"

struct Ble;
struct TekoEventFlag;
struct TekoEventLoop;
struct TekoMessageQueue;
struct TekoMutex;

// Edit the frame in place and send it back; the result says whether that worked.
using BleCommandHandler = bool (*)(BleIntercomFrameGeneric* frame, Ble* ble);

struct BleCommandHandlers {
    BleCommandHandler request;
    BleCommandHandler response;
};

struct BleCommand {
    uint8_t command_code;
    TekoEventFlag* lock;  // a waiting caller's, or null
    uint32_t data_size;
    uint8_t* data;
    bool result;
    bool internal;  // nobody waits: the engine frees it
};

struct BleCommandEngine {
    size_t commands_count;
    const BleCommandHandlers* commands;
    Ble* ble;
    TekoMessageQueue* command_queue;
    TekoMutex* current_command_lock;
    BleCommand* current_command;
    uint8_t* frame;
    size_t frame_size;
};

inline constexpr uint32_t kBleCommandQueueLength = 10;
inline constexpr uint32_t kBleCommandTimeoutMs = 100;

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandHandlers* commands,
                                           size_t count, TekoEventLoop* event_loop);
// Runs one checked frame through its handler. A command outside 1..7 or without a handler for its
// frame type is refused with a log line.
bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame);
void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, uint8_t code,
                                            const void* data, size_t size);
// Finishes the current command; `data` (or null) is its reply, of exactly its data size.
void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, size_t size,
                                            bool result);
