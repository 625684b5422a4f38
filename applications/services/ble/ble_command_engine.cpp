/*
 * Dispatches system frames by command code to request or response handlers, and runs locally
 * originated commands one at a time. put_command_no_wait copies a command onto a queue that the
 * event loop drains. run_next_command then takes current_command_lock, builds a request frame in
 * the shared buffer and runs it through the same table. The command stays current, with the lock
 * held, until ble_command_engine_unblock_with_result finishes it. That call frees internal
 * commands or signals a waiter's event flag, clears the frame buffer and releases the lock.
 */
#include "ble_command_engine.h"

#include <cstdlib>
#include <cstring>

#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/mutex.h"

namespace {

constexpr const char* kTag = "BleCmdEng";

void free_command(BleCommand* command) {
    free(command->data);
    free(command);
}

// The frame buffer grows to the largest command seen and is never shrunk.
BleIntercomFrameGeneric* engine_frame(BleCommandEngine* engine, size_t data_size) {
    // One byte beyond header and payload is reserved; for a 4-byte payload, the buffer needs 4 +
    // sizeof(header) + 1.
    const size_t needed = data_size + sizeof(BleIntercomFrameHeader) + 1;
    if (needed > engine->frame_size) {
        engine->frame = static_cast<uint8_t*>(realloc(engine->frame, needed));
        engine->frame_size = needed;
    }
    // The whole buffer is zeroed, including stale bytes left by an earlier, larger command.
    std::memset(engine->frame, 0, engine->frame_size);
    return reinterpret_cast<BleIntercomFrameGeneric*>(engine->frame);
}

void run_next_command(BleCommandEngine* engine) {
    // The mutex is held while a command is current. The function waits up to kBleCommandTimeoutMs
    // for it to be released; on timeout, the command is not taken off the queue.
    if (teko_mutex_acquire(engine->current_command_lock, kBleCommandTimeoutMs) != TekoStatusOk) {
        return;  // stays queued
    }
    BleCommand* command = nullptr;
    // The queue event means an item is waiting; if none is there, the check crashes.
    teko_check(teko_message_queue_get(engine->command_queue, &command, 0) == TekoStatusOk);
    BleIntercomFrameGeneric* frame = engine_frame(engine, command->data_size);
    // The command's result is carried into the frame; a freshly queued command has false from
    // calloc.
    frame->header.result = command->result;
    frame->header.command = command->command_code;
    frame->header.source = BleIntercomFrameSourceSystem;
    frame->header.frame_type = BleIntercomFrameTypeRequest;
    frame->header.data_size = command->data_size;
    if (command->data_size > 0) {
        std::memcpy(frame->data, command->data, command->data_size);
    }
    // The command is set as current before its handler runs, so a handler's own unblock call can
    // find it.
    engine->current_command = command;
    // If the handler fails without finishing the command, it is finished here as failed. If the
    // handler already finished it, this second call only logs.
    if (!ble_command_engine_run(engine, frame)) {
        ble_command_engine_unblock_with_result(engine, nullptr, 0, false);
    }
}

void command_queue_callback(TekoEventLoopObject /*queue*/, void* context) {
    run_next_command(static_cast<BleCommandEngine*>(context));
}

}  // namespace

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandHandlers* commands,
                                           size_t count, TekoEventLoop* event_loop) {
    auto* engine = static_cast<BleCommandEngine*>(calloc(1, sizeof(BleCommandEngine)));
    engine->ble = ble;
    engine->commands = commands;
    engine->commands_count = count;
    // The queue holds pointers, so each command's ownership passes through the queue to the
    // engine.
    engine->command_queue = teko_message_queue_alloc(kBleCommandQueueLength, sizeof(BleCommand*));
    engine->current_command_lock = teko_mutex_alloc(TekoMutexTypeNormal);
    teko_event_loop_subscribe_message_queue(event_loop, engine->command_queue, TekoEventLoopEventIn,
                                            command_queue_callback, engine);
    return engine;
}

bool ble_command_engine_run(BleCommandEngine* engine, BleIntercomFrameGeneric* frame) {
    const uint8_t code = frame->header.command;
    // Code 0 and codes at or above commands_count are refused, so the table must hold
    // commands_count entries.
    if (code == BleCommandUnknown || code >= engine->commands_count) {
        TEKO_LOG_W(kTag, "Unknown command %d", code);
        return false;
    }
    const BleCommandHandlers& handlers = engine->commands[code];
    BleCommandHandler handler = nullptr;
    // Any other frame type leaves the handler null, and the frame is refused below.
    if (frame->header.frame_type == BleIntercomFrameTypeRequest) {
        handler = handlers.request;
    } else if (frame->header.frame_type == BleIntercomFrameTypeResponse) {
        handler = handlers.response;
    }
    if (handler == nullptr) {
        // The other side's mistake, not ours: refuse it and carry on.
        TEKO_LOG_W(kTag, "Unknown frame: command %d, type %d", code, frame->header.frame_type);
        return false;
    }
    return handler(frame, engine->ble);
}

void ble_command_engine_put_command_no_wait(BleCommandEngine* engine, uint8_t code,
                                            const void* data, size_t size) {
    // An out-of-range code crashes instead of being queued.
    teko_check(code > BleCommandUnknown && code < engine->commands_count);
    auto* command = static_cast<BleCommand*>(calloc(1, sizeof(BleCommand)));
    command->command_code = code;
    // An internal command has no waiter, so unblock frees it.
    command->internal = true;
    command->data_size = static_cast<uint32_t>(size);
    // The payload is copied, so the caller's buffer may go away after this returns.
    if (size > 0) {
        command->data = static_cast<uint8_t*>(calloc(1, size));
        std::memcpy(command->data, data, size);
    }
    // If the queue stays full for kBleCommandTimeoutMs, the check crashes.
    teko_check(teko_message_queue_put(engine->command_queue, &command, kBleCommandTimeoutMs) ==
               TekoStatusOk);
}

void ble_command_engine_unblock_with_result(BleCommandEngine* engine, const void* data, size_t size,
                                            bool result) {
    BleCommand* command = engine->current_command;
    // With no current command, this returns without releasing current_command_lock.
    if (command == nullptr) {
        TEKO_LOG_W(kTag, "No command, skip");
        return;
    }
    command->result = result;
    if (data != nullptr) {
        // A reply is copied only when its size matches the command's data size exactly; any other
        // size turns the result into failure.
        if (size == command->data_size) {
            std::memcpy(command->data, data, size);
        } else {
            TEKO_LOG_W(kTag, "Buffer size not equal to data size!!!");
            command->result = false;
        }
    }
    if (command->internal) {
        free_command(command);
    } else {
        // The waiter is woken through bit 1 of its event flag, and the command is not freed here.
        teko_event_flag_set(command->lock, 1);
    }
    engine->current_command = nullptr;
    if (engine->frame != nullptr) {
        std::memset(engine->frame, 0, engine->frame_size);
    }
    // The lock is released last, so the next queued command starts only after the frame buffer has
    // been cleared.
    teko_mutex_release(engine->current_command_lock);
}
