/*
 * Serves requests from the crypto backup intercom channel. A request reads, programs or erases the
 * key-store region of the NWP flash, or is only acknowledged. The intercom receive callback checks
 * a request, copies it into a heap buffer and starts a short-lived thread, which acts on the
 * command, replies on the same channel and returns. When that thread stops, its state callback
 * wipes and frees the buffer and releases the access semaphore. The receive callback takes that
 * semaphore before storing the next request, so requests are handled one at a time.
 * crypto_backup_server_init must run before any request arrives.
 */
#include <cstdlib>
#include <cstring>

#include "intercom/intercom.h"
#include "system/crypto_backup.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/record.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"
#include "teko_hal/crypto_key.h"
#include "teko_hal/flash.h"
#include "teko_hal/key_storage.h"

namespace {

constexpr const char* kTag = "CryptoBackupServer";
constexpr size_t kThreadStackSize = 2048;
// Pause after the first Ask and after each packet while the key store is being streamed.
constexpr uint32_t kPacketGapMs = 10;

// One shared instance. buffer and buffer_size hold the current request from rx_callback until
// request_thread_state wipes and frees them; otherwise they are null and zero.
struct CryptoBackupServer {
    IntercomChannel* channel;
    TekoSemaphore* access_semaphore;
    size_t buffer_size;
    uint8_t* buffer;
};

CryptoBackupServer server = {};

// Waits without a timeout, and a short send is fatal rather than reported to the caller.
void send(CryptoBackupEvent* packet) {
    size_t sent = intercom_tx(server.channel, packet, sizeof(*packet), TekoWaitForever);
    if (sent != sizeof(*packet)) {
        teko_crash("Failed to send data");
    }
}

// Clears the whole packet first, so a reply carries only its command and none of the data or size
// left in the reused packet.
void reply(CryptoBackupEvent* packet, CryptoBackupCmd cmd) {
    std::memset(packet, 0, sizeof(*packet));
    packet->cmd = cmd;
    send(packet);
}

// Sends an Ask, then the whole store from address 0 in kCryptoBackupDataSize chunks, each as a
// Read packet followed by a gap. A flash read error ends the stream with no further packet.
void serve_read(CryptoBackupEvent* packet) {
    TEKO_LOG_I(kTag, "Get command received");
    reply(packet, CryptoBackupCmdAsk);
    teko_delay_ms(kPacketGapMs);
    uint8_t packets = 0;
    for (uint32_t address = 0; address < kTekoHalCryptoStorageSize;
         address += kCryptoBackupDataSize) {
        std::memset(packet, 0, sizeof(*packet));
        uint32_t status = teko_hal_flash_nwp_read(address, packet->data, kCryptoBackupDataSize);
        if (status != 0) {
            TEKO_LOG_E(kTag, "Failed to read from NWP flash: 0x%08lx",
                       static_cast<unsigned long>(status));
            return;
        }
        packet->cmd = CryptoBackupCmdRead;
        packet->data_size = kCryptoBackupDataSize;
        send(packet);
        packets++;
        TEKO_LOG_T(kTag, "Transmitted %d packets, %ld  bytes", packets,
                   static_cast<long>(address + kCryptoBackupDataSize));
        teko_delay_ms(kPacketGapMs);
    }
}

void serve_write(const CryptoBackupEvent* request, CryptoBackupEvent* packet) {
    TEKO_LOG_I(kTag, "Set command received");
    // Only the low 16 bits of the announced size count. The check below tests the address first,
    // so the subtraction cannot wrap, and a write may end exactly at the end of the store: at an
    // address equal to the store size, only a size of 0 passes.
    const uint32_t size = request->data_size & 0xFFFF;
    // Only the key-store region may be written through this channel.
    if (request->address > kTekoHalCryptoStorageSize ||
        size > kTekoHalCryptoStorageSize - request->address) {
        TEKO_LOG_E(kTag, "Write outside the key store: 0x%08lx, %lu bytes",
                   static_cast<unsigned long>(request->address), static_cast<unsigned long>(size));
        reply(packet, CryptoBackupCmdNack);
        return;
    }
    // valid_request has already checked that every announced byte arrived; they are programmed
    // as-is at the requested offset.
    uint32_t status = teko_hal_flash_nwp_program(request->address, request->data, size);
    if (status != 0) {
        TEKO_LOG_E(kTag, "Failed to write to NWP flash: 0x%08lx",
                   static_cast<unsigned long>(status));
        reply(packet, CryptoBackupCmdNack);
        return;
    }
    reply(packet, CryptoBackupCmdAsk);
}

void serve_wipe(CryptoBackupEvent* packet) {
    TEKO_LOG_I(kTag, "User Data Wipe command received");
    // Erases the whole key-store region, not just the bytes written so far.
    uint32_t status = teko_hal_flash_nwp_erase(0, kTekoHalCryptoStorageSize);
    if (status != 0) {
        TEKO_LOG_E(kTag, "Failed to wipe NWP flash: 0x%08lx", static_cast<unsigned long>(status));
        reply(packet, CryptoBackupCmdNack);
        return;
    }
    TEKO_LOG_D(kTag, "Wiped NWP flash");
    reply(packet, CryptoBackupCmdAsk);
}

// Runs once per request. It copies at most one CryptoBackupEvent from the buffer, so any tail
// missing from a shorter request stays zero. It then acts on the command and zeroes both the
// packet and the request copy before returning.
int32_t request_thread(void* /*context*/) {
    TEKO_LOG_D(kTag, "Start");
    teko_record_open("wifi");  // the NWP must be up
    // The request holds at least its header; the receive callback made sure of it.
    CryptoBackupEvent request = {};
    std::memcpy(&request, server.buffer,
                server.buffer_size < sizeof(request) ? server.buffer_size : sizeof(request));
    auto* packet = static_cast<CryptoBackupEvent*>(calloc(1, sizeof(CryptoBackupEvent)));
    TEKO_LOG_D(kTag, "Cmd: %d", static_cast<int>(request.cmd));
    // NwpInit and NwpDeinit are only acknowledged; an unknown command gets an Error reply.
    switch (request.cmd) {
        case CryptoBackupCmdRead:
            serve_read(packet);
            break;
        case CryptoBackupCmdWrite:
            serve_write(&request, packet);
            break;
        case CryptoBackupCmdNwpInit:
            TEKO_LOG_I(kTag, "NWP Init command received");
            reply(packet, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdNwpDeinit:
            TEKO_LOG_I(kTag, "NWP Deinit command received");
            reply(packet, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdUserDataWipe:
            serve_wipe(packet);
            break;
        default:
            TEKO_LOG_E(kTag, "Unknown command: %d", static_cast<int>(request.cmd));
            reply(packet, CryptoBackupCmdError);
            break;
    }
    // The packet may still hold key-store bytes from a read, so it is wiped before being freed.
    teko_hal_crypto_zero(packet, sizeof(*packet));
    free(packet);
    teko_hal_crypto_zero(&request, sizeof(request));
    TEKO_LOG_D(kTag, "Stopping thread");
    teko_record_close("wifi");
    return 0;
}

// Acts only on Stopped. The semaphore is released last, so the next rx_callback cannot store a new
// request until this buffer has been wiped and cleared.
void request_thread_state(TekoThread* thread, TekoThreadState state, void* /*context*/) {
    if (state != TekoThreadStateStopped) {
        return;
    }
    teko_thread_free(thread);
    TEKO_LOG_D(kTag, "Stop");
    teko_hal_crypto_zero(server.buffer, server.buffer_size);
    free(server.buffer);
    server.buffer = nullptr;
    server.buffer_size = 0;
    teko_semaphore_release(server.access_semaphore);
}

// A request must hold its header and every data byte it announces.
bool valid_request(const void* data, size_t size) {
    // The header check comes first so that size minus the header size below cannot wrap. For
    // example, a header plus 3 bytes that announces 4 data bytes is dropped.
    if (size < kCryptoBackupHeaderSize) {
        TEKO_LOG_E(kTag, "Dropped a request of %u bytes", static_cast<unsigned>(size));
        return false;
    }
    uint32_t data_size = 0;
    std::memcpy(&data_size, static_cast<const uint8_t*>(data) + 8, sizeof(data_size));
    if (data_size > kCryptoBackupDataSize || data_size > size - kCryptoBackupHeaderSize) {
        TEKO_LOG_E(kTag, "Dropped a request announcing %lu data bytes in %u bytes",
                   static_cast<unsigned long>(data_size), static_cast<unsigned>(size));
        return false;
    }
    return true;
}

// Intercom receive thread: waits for the previous request to finish, then hands this one over.
void rx_callback(const void* data, size_t size, void* /*context*/) {
    if (!valid_request(data, size)) {
        return;
    }
    // Blocks the intercom receive thread until the previous request's thread has stopped.
    teko_check(teko_semaphore_acquire(server.access_semaphore, TekoWaitForever) == TekoStatusOk);
    server.buffer = static_cast<uint8_t*>(malloc(size));
    std::memcpy(server.buffer, data, size);
    server.buffer_size = size;
    TekoThread* thread =
        teko_thread_alloc_ex("CryptoBackup", kThreadStackSize, request_thread, nullptr);
    teko_thread_set_state_callback(thread, request_thread_state, nullptr);
    teko_thread_start(thread);
}

}  // namespace

void crypto_backup_server_init() {
    TEKO_LOG_I(kTag, "Server Init");
    server.access_semaphore = teko_semaphore_alloc(1, 1);
    server.buffer = nullptr;
    server.buffer_size = 0;
    // Requests can arrive as soon as the channel opens, so the semaphore and buffer fields are set
    // up before it.
    auto* intercom = static_cast<Intercom*>(teko_record_open("intercom"));
    server.channel =
        intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, rx_callback, nullptr);
}
