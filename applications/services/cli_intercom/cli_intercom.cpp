#include "cli_intercom/cli_intercom.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cli/registry.h"
#include "cli/shell/shell.h"
#include "containers/pipe.h"
#include "intercom/intercom.h"
#include "teko/core/check.h"
#include "teko/core/event_flag.h"
#include "teko/core/event_loop.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/state.h"
#include "teko/core/stream_buffer.h"
#include "teko/core/thread.h"

namespace {

constexpr const char* kTag = "CliIntercom";
constexpr uint32_t kQueueLength = 4;
// Custom event bits of the service loop.
constexpr uint32_t kEventProtocolRequest = 1;
constexpr uint32_t kEventShellStopped = 2;
// What the other side asked for and the service has not served yet.
constexpr uint8_t kRequestDisconnect = 1;
constexpr uint8_t kRequestSpawn = 2;
constexpr size_t kRxStreamSize = 4096;
constexpr size_t kPipeCapacity = 1024;
constexpr size_t kPipeTriggerLevel = 1;
constexpr size_t kMaxMoveToPipe = 126;
constexpr size_t kTxStackSize = 1024;
constexpr uint32_t kTxPollMs = 100;
constexpr uint32_t kDataTimeoutMs = 2000;
constexpr uint32_t kFinalTimeoutMs = 100;
constexpr const char* kPrompt = "917";
// Each shell still finishing a command holds its stacks and pipe; a client that keeps starting
// and leaving sessions around a command that does not give up must not use up the heap.
constexpr size_t kMaxRetiringShells = 2;

enum CliIntercomInternalEventType : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
    CliIntercomInternalEventTypeIntercomDesync = 4,
};

enum CliIntercomSpawnStatus : uint8_t {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
};

struct CliIntercomInternalEvent {
    CliIntercomInternalEventType type;
    TekoEventFlag* api_lock;
    struct {
        PipeSide* pipe;
        CliIntercomSpawnStatus* status;
        bool close_pipe_on_detach;
    } spawn;
};

// A shell whose session is over but whose thread is still finishing a command. It is freed once
// its thread stops, so that ending a session never waits on a command that does not give up.
struct RetiringShell {
    CliShell* shell;
    RetiringShell* next;
};

}  // namespace

struct CliIntercom {
    IntercomChannel* intercom_ch;
    CliRegistry* registry;
    TekoMessageQueue* msg_queue;
    TekoStreamBuffer* intercom_rx_stream;
    TekoEventLoop* event_loop;
    CliShell* cli_shell;
    PipeSide* own_pipe;
    bool close_pipe_on_detach;
    TekoThread* tx_thread;
    TekoSemaphore* tx_data_available;
    volatile bool tx_shutdown;
    TekoEventFlag* join_lock;
    // The other side's Spawn and Disconnect folded into what is still to do (kRequest* bits): a
    // Disconnect supersedes everything before it, so nothing the other side asked for is lost and
    // a departed client's Spawn is never served. Both bits mean a Disconnect, then a Spawn.
    std::atomic<uint8_t> protocol_requests;
    // Input bytes dropped since the session last kept up with the other side.
    std::atomic<uint32_t> rx_dropped;
    RetiringShell* retiring;
};

namespace {

// ---- queueing internal events ----

void queue_event(CliIntercom* cli, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event{};
    event.type = type;
    teko_check(teko_message_queue_put(cli->msg_queue, &event, 0) == TekoStatusOk);
}

// ---- from the other side (Intercom receive thread) ----

void request_spawn(CliIntercom* cli) {
    cli->protocol_requests |= kRequestSpawn;
    teko_event_loop_set_custom_event(cli->event_loop, kEventProtocolRequest);
}

void request_disconnect(CliIntercom* cli) {
    cli->protocol_requests = kRequestDisconnect;
    teko_event_loop_set_custom_event(cli->event_loop, kEventProtocolRequest);
}

// Ends a burst of dropped input with its one log line.
void report_dropped_input(CliIntercom* cli) {
    const uint32_t dropped = cli->rx_dropped.exchange(0);
    if (dropped > 0) {
        TEKO_LOG_W(kTag, "Dropped %lu input bytes the session did not take",
                   static_cast<unsigned long>(dropped));
    }
}

// The receive thread serves every channel, so it never waits for the session: a message that
// does not fit whole is dropped. A burst of drops ends once the session has taken everything.
void receive_data(CliIntercom* cli, const uint8_t* payload, size_t length) {
    TekoStreamBuffer* stream = cli->intercom_rx_stream;
    const bool caught_up = teko_stream_buffer_bytes_available(stream) == 0;
    if (teko_stream_buffer_spaces_available(stream) < length) {
        cli->rx_dropped += static_cast<uint32_t>(length);
        return;
    }
    if (caught_up) {
        report_dropped_input(cli);
    }
    teko_check(teko_stream_buffer_send(stream, payload, length, 0) == length);
}

void on_intercom_rx(const void* data, size_t size, void* context) {
    teko_check(context != nullptr);
    auto* cli = static_cast<CliIntercom*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size == 0) {
        TEKO_LOG_W(kTag, "Empty message dropped");
        return;
    }
    const auto type = static_cast<CliIntercomMessageType>(bytes[0] >> 6);
    const size_t length = bytes[0] & kCliIntercomMaxPayload;
    const bool control =
        type == CliIntercomMessageTypeSpawn || type == CliIntercomMessageTypeDisconnect;
    if (size != 1 + length || (control && length != 0) ||
        (type == CliIntercomMessageTypeData && length == 0) || type == CliIntercomMessageTypeMAX) {
        TEKO_LOG_W(kTag, "Malformed message dropped: status 0x%02X, size %u",
                   static_cast<unsigned>(bytes[0]), static_cast<unsigned>(size));
        return;
    }
    switch (type) {
        case CliIntercomMessageTypeSpawn:
            request_spawn(cli);
            break;
        case CliIntercomMessageTypeDisconnect:
            request_disconnect(cli);
            break;
        default:
            receive_data(cli, bytes + 1, length);
            break;
    }
}

// Runs in the thread that changed the link status: only signals.
void on_intercom_status(const void* item, void* context) {
    teko_check(item != nullptr);
    teko_check(context != nullptr);
    auto* cli = static_cast<CliIntercom*>(context);
    if (*static_cast<const uint8_t*>(item) >= IntercomStatusErrorSync) {
        TEKO_LOG_W(kTag, "Intercom lost sync, signaling death");
        CliIntercomInternalEvent event{};
        event.type = CliIntercomInternalEventTypeIntercomDesync;
        if (teko_message_queue_put(cli->msg_queue, &event, 0) != TekoStatusOk) {
            TEKO_LOG_E(kTag, "Could not queue the link loss");
        }
    }
}

// ---- towards the other side ----

// A message counts as sent only when all of it was accepted.
bool send_message(CliIntercom* cli, const uint8_t* message, size_t size, uint32_t timeout_ms) {
    const uint32_t timeout = timeout_ms == 0 ? TekoWaitForever : timeout_ms;
    return intercom_tx(cli->intercom_ch, message, size, timeout) == size;
}

// One Data message with what the session printed, at most 63 bytes.
bool send_pending_output(CliIntercom* cli, uint32_t timeout_ms) {
    uint8_t message[1 + kCliIntercomMaxPayload];
    size_t length = pipe_bytes_available(cli->own_pipe);
    if (length > kCliIntercomMaxPayload) {
        length = kCliIntercomMaxPayload;
    }
    teko_check(pipe_receive(cli->own_pipe, message + 1, length) == length);
    message[0] = cli_intercom_status_byte(CliIntercomMessageTypeData, length);
    return send_message(cli, message, 1 + length, timeout_ms);
}

// The session is over: what the shell printed last still goes out, then the Disconnect. A link
// that takes nothing within the short timeout gets nothing more.
void finish_session(CliIntercom* cli) {
    while (pipe_bytes_available(cli->own_pipe) > 0) {
        if (!send_pending_output(cli, kFinalTimeoutMs)) {
            return;
        }
    }
    const uint8_t disconnect = cli_intercom_status_byte(CliIntercomMessageTypeDisconnect, 0);
    send_message(cli, &disconnect, 1, kFinalTimeoutMs);
}

int32_t tx_worker(void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    while (!cli->tx_shutdown) {
        teko_semaphore_acquire(cli->tx_data_available, teko_ms_to_ticks(kTxPollMs));
        if (cli->tx_shutdown) {
            break;
        }
        while (!cli->tx_shutdown && pipe_bytes_available(cli->own_pipe) > 0) {
            if (!send_pending_output(cli, kDataTimeoutMs)) {
                if (!cli->tx_shutdown) {
                    TEKO_LOG_E(kTag, "TX failed, disconnecting");
                    queue_event(cli, CliIntercomInternalEventTypeProtocolDisconnect);
                }
                return 0;
            }
        }
    }
    finish_session(cli);
    return 0;
}

// ---- the session (service thread) ----

void move_rx_to_pipe(CliIntercom* cli) {
    uint8_t buffer[kMaxMoveToPipe];
    while (cli->own_pipe != nullptr) {
        size_t count = teko_stream_buffer_bytes_available(cli->intercom_rx_stream);
        const size_t space = pipe_spaces_available(cli->own_pipe);
        if (count == 0 || space == 0) {
            return;
        }
        count = count < space ? count : space;
        count = count < sizeof(buffer) ? count : sizeof(buffer);
        teko_check(teko_stream_buffer_receive(cli->intercom_rx_stream, buffer, count, 0) == count);
        pipe_send(cli->own_pipe, buffer, count);
    }
}

void on_rx_stream(TekoEventLoopObject /*object*/, void* context) {
    move_rx_to_pipe(static_cast<CliIntercom*>(context));
}

void on_pipe_data(PipeSide* /*pipe*/, void* context) {
    teko_semaphore_release(static_cast<CliIntercom*>(context)->tx_data_available);
}

void on_pipe_space(PipeSide* /*pipe*/, void* context) {
    move_rx_to_pipe(static_cast<CliIntercom*>(context));
}

void disconnect(CliIntercom* cli);

void on_pipe_broken(PipeSide* /*pipe*/, void* context) {
    disconnect(static_cast<CliIntercom*>(context));
}

void attach_own_pipe(CliIntercom* cli, PipeSide* pipe) {
    cli->own_pipe = pipe;
    pipe_attach_to_event_loop(pipe, cli->event_loop);
    pipe_set_callback_context(pipe, cli);
    pipe_set_data_arrived_callback(pipe, on_pipe_data, TekoEventLoopEventFlagEdge);
    pipe_set_space_freed_callback(pipe, on_pipe_space, TekoEventLoopEventFlagEdge);
    pipe_set_broken_callback(pipe, on_pipe_broken, TekoEventLoopEventFlagEdge);

    cli->tx_shutdown = false;
    cli->tx_thread = teko_thread_alloc_ex("CliIntercomTx", kTxStackSize, tx_worker, cli);
    teko_thread_start(cli->tx_thread);

    move_rx_to_pipe(cli);
    teko_semaphore_release(cli->tx_data_available);
}

// In whichever thread saw the shell's thread stop: only signals.
void on_shell_stopped(void* context) {
    teko_event_loop_set_custom_event(static_cast<CliIntercom*>(context)->event_loop,
                                     kEventShellStopped);
}

void free_shell(CliShell* shell) {
    cli_shell_join(shell);
    cli_shell_free(shell);
}

void free_stopped_shells(CliIntercom* cli) {
    RetiringShell** link = &cli->retiring;
    while (*link != nullptr) {
        RetiringShell* entry = *link;
        if (!cli_shell_is_stopped(entry->shell)) {
            link = &entry->next;
            continue;
        }
        *link = entry->next;
        free_shell(entry->shell);
        free(entry);
    }
}

// Its pipe is broken by now: a shell between commands stops at once, one running a command once
// the command gives up. Until then it waits in the retiring list.
void retire_shell(CliIntercom* cli, CliShell* shell) {
    if (cli_shell_is_stopped(shell)) {
        free_shell(shell);
        return;
    }
    TEKO_LOG_D(kTag, "Shell still running a command, freed once it stops");
    auto* entry = static_cast<RetiringShell*>(calloc(1, sizeof(RetiringShell)));
    entry->shell = shell;
    entry->next = cli->retiring;
    cli->retiring = entry;
}

size_t retiring_count(const CliIntercom* cli) {
    size_t count = 0;
    for (const RetiringShell* entry = cli->retiring; entry != nullptr; entry = entry->next) {
        count++;
    }
    return count;
}

// The other side learns at once, and why, that it has no session: a Disconnect alone could pass
// for the late answer to an earlier one.
void refuse_spawn(CliIntercom* cli) {
    TEKO_LOG_W(kTag, "Earlier sessions are still ending, Spawn refused");
    static constexpr char kReason[] =
        "\033[31mEarlier sessions still ending, try again later\033[0m\r\n";
    static_assert(sizeof(kReason) - 1 <= kCliIntercomMaxPayload);
    uint8_t message[1 + kCliIntercomMaxPayload];
    message[0] = cli_intercom_status_byte(CliIntercomMessageTypeData, sizeof(kReason) - 1);
    memcpy(message + 1, kReason, sizeof(kReason) - 1);
    if (send_message(cli, message, sizeof(kReason), kFinalTimeoutMs)) {
        const uint8_t disconnect = cli_intercom_status_byte(CliIntercomMessageTypeDisconnect, 0);
        send_message(cli, &disconnect, 1, kFinalTimeoutMs);
    }
}

void spawn(CliIntercom* cli) {
    TEKO_LOG_D(kTag, "ProtocolSpawn");
    if (cli->own_pipe != nullptr || cli->cli_shell != nullptr) {
        TEKO_LOG_W(kTag, "Spawn while a session runs, ignored");
        return;
    }
    if (retiring_count(cli) >= kMaxRetiringShells) {
        refuse_spawn(cli);
        return;
    }
    const PipeSideBundle pipe = pipe_alloc(kPipeCapacity, kPipeTriggerLevel);
    attach_own_pipe(cli, pipe.alices_side);
    cli->cli_shell =
        cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, cli->registry, nullptr);
    cli_shell_free_pipe_on_exit(cli->cli_shell);
    cli_shell_set_prompt(cli->cli_shell, kPrompt);
    cli_shell_set_stopped_callback(cli->cli_shell, on_shell_stopped, cli);
    cli_shell_start(cli->cli_shell);
}

// Drops what was received but not delivered. Read out rather than reset: the receive thread may
// be writing into the buffer at the same moment.
void drop_received(CliIntercom* cli) {
    uint8_t buffer[64];
    while (teko_stream_buffer_receive(cli->intercom_rx_stream, buffer, sizeof(buffer), 0) > 0) {
    }
}

void disconnect(CliIntercom* cli) {
    if (cli->tx_thread != nullptr) {
        cli->tx_shutdown = true;
        teko_semaphore_release(cli->tx_data_available);
        teko_thread_join(cli->tx_thread);
        teko_thread_free(cli->tx_thread);
        cli->tx_thread = nullptr;
    }
    if (cli->own_pipe != nullptr) {
        pipe_detach_from_event_loop(cli->own_pipe);
        pipe_free(cli->own_pipe);
        cli->own_pipe = nullptr;
    }
    drop_received(cli);
    report_dropped_input(cli);
    if (cli->join_lock != nullptr) {
        teko_event_flag_set(cli->join_lock, 1);
        cli->join_lock = nullptr;
    }
    if (cli->cli_shell != nullptr) {
        retire_shell(cli, cli->cli_shell);
        cli->cli_shell = nullptr;
    }
}

void serve_protocol_requests(CliIntercom* cli) {
    const uint8_t requests = cli->protocol_requests.exchange(0);
    if ((requests & kRequestDisconnect) != 0) {
        TEKO_LOG_D(kTag, "ProtocolDisconnect");
        disconnect(cli);
    }
    if ((requests & kRequestSpawn) != 0) {
        spawn(cli);
    }
}

void on_custom_event(uint32_t events, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    if ((events & kEventProtocolRequest) != 0) {
        serve_protocol_requests(cli);
    }
    if ((events & kEventShellStopped) != 0) {
        free_stopped_shells(cli);
    }
}

void on_internal_event(TekoEventLoopObject /*object*/, void* context) {
    auto* cli = static_cast<CliIntercom*>(context);
    CliIntercomInternalEvent event{};
    if (teko_message_queue_get(cli->msg_queue, &event, 0) != TekoStatusOk) {
        return;
    }
    switch (event.type) {
        case CliIntercomInternalEventTypeProtocolSpawn:
            spawn(cli);
            break;
        case CliIntercomInternalEventTypeProtocolDisconnect:
            TEKO_LOG_D(kTag, "ProtocolDisconnect");
            disconnect(cli);
            break;
        case CliIntercomInternalEventTypeIntercomDesync:
            disconnect(cli);
            break;
        case CliIntercomInternalEventTypeApiSpawn:
            TEKO_LOG_D(kTag, "ApiSpawn");
            teko_crash("CliIntercom API requests are not supported");
        case CliIntercomInternalEventTypeApiJoin:
            TEKO_LOG_D(kTag, "ApiJoin");
            teko_crash("CliIntercom API requests are not supported");
        default:
            teko_crash("Invalid CliIntercomInternalEventType value");
    }
}

CliIntercom* cli_intercom_alloc() {
    auto* cli = static_cast<CliIntercom*>(calloc(1, sizeof(CliIntercom)));
    cli->registry = static_cast<CliRegistry*>(teko_record_open("cli"));
    // Everything the receive callback touches exists before the channel opens.
    cli->event_loop = teko_event_loop_alloc();
    teko_event_loop_set_custom_event_callback(cli->event_loop, on_custom_event, cli);
    cli->msg_queue = teko_message_queue_alloc(kQueueLength, sizeof(CliIntercomInternalEvent));
    cli->intercom_rx_stream = teko_stream_buffer_alloc(kRxStreamSize, 1);
    cli->tx_data_available = teko_semaphore_alloc(1, 0);

    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    cli->intercom_ch = intercom_channel_open(intercom, IntercomChannelIdCli, on_intercom_rx, cli);
    teko_state_subscribe(intercom_get_state(intercom), on_intercom_status, cli);

    teko_event_loop_subscribe_message_queue(cli->event_loop, cli->msg_queue, TekoEventLoopEventIn,
                                            on_internal_event, cli);
    teko_event_loop_subscribe_stream_buffer(cli->event_loop, cli->intercom_rx_stream,
                                            TekoEventLoopEventIn | TekoEventLoopEventFlagEdge,
                                            on_rx_stream, cli);
    teko_record_create("cli_intercom", cli);
    return cli;
}

}  // namespace

int32_t cli_intercom_srv(void* /*arg*/) {
    CliIntercom* cli = cli_intercom_alloc();
    teko_event_loop_run(cli->event_loop);
    return 0;
}
