// The ATT server of one connection over a Database. Requests go through a table of opcode, minimum
// length and handler; a handler's error becomes the Error Response. Values the host keeps are
// read and written through ServerHost and answered when the host completes them, so the server
// holds at most one request open at a time, as the client may have only one outstanding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "bearer.h"
#include "database.h"

namespace nwp::ble::att {

class ServerHost {
  public:
    virtual ~ServerHost() = default;
    // A read of a value the host keeps; answer with Server::complete_read.
    virtual void host_read(uint16_t handle, uint16_t offset) = 0;
    // A write of a value the host keeps. With `response_wanted`, answer with
    // Server::complete_write; a write command needs no answer.
    virtual void host_write(uint16_t handle, std::span<const uint8_t> value,
                            bool response_wanted) = 0;
    virtual void mtu_exchanged(uint16_t mtu) = 0;
    virtual void indication_confirmed() = 0;
    // The indication was never confirmed: the bearer is closed.
    virtual void transaction_timed_out() = 0;
};

struct ServerCounters {
    uint64_t requests = 0;
    uint64_t errors_sent = 0;
    uint64_t dropped = 0;  // commands refused, PDUs while a request is open, stray confirmations
};

class Server {
  public:
    Server(Database& database, ServerHost& host, Clock& clock, Bearer::Send send, uint16_t max_mtu);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A PDU from the client on the ATT channel.
    void receive(std::span<const uint8_t> pdu);
    // The host's answer to host_read: the value from the offset asked for.
    void complete_read(std::span<const uint8_t> value, uint8_t error = kNoError);
    void complete_write(uint8_t error = kNoError);

    // Server-initiated PDUs; false when the bearer does not carry them now (closed, or an
    // indication awaits its confirmation). A notification is cut to the MTU.
    bool notify(uint16_t handle, std::span<const uint8_t> value);
    bool indicate(uint16_t handle, std::span<const uint8_t> value);

    uint16_t mtu() const { return bearer_.mtu(); }
    bool mtu_exchanged() const { return mtu_exchanged_; }
    bool indication_pending() const { return bearer_.busy(); }
    bool closed() const { return bearer_.closed(); }
    bool request_open() const { return pending_.has_value(); }
    const ServerCounters& counters() const { return counters_; }

    struct Outcome {
        uint8_t error = kNoError;
        uint16_t handle = 0;  // the handle the error names
    };
    using Handler = Outcome (Server::*)(std::span<const uint8_t>);
    struct Entry {
        uint8_t opcode;
        size_t min_length;
        Handler handler;
    };

  private:
    // A request waiting for the host: the reads or writes still to do, and what is collected.
    struct Pending {
        uint8_t opcode = 0;
        std::vector<uint16_t> handles;  // reads: handles in order
        size_t next = 0;
        uint16_t offset = 0;  // of the first read
        std::vector<std::vector<uint8_t>> values;
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> writes;  // execute: still to write
    };

    Outcome exchange_mtu(std::span<const uint8_t> pdu);
    Outcome find_information(std::span<const uint8_t> pdu);
    Outcome find_by_type_value(std::span<const uint8_t> pdu);
    Outcome read_by_type(std::span<const uint8_t> pdu);
    Outcome read(std::span<const uint8_t> pdu);
    Outcome read_blob(std::span<const uint8_t> pdu);
    Outcome read_multiple(std::span<const uint8_t> pdu);
    Outcome read_by_group_type(std::span<const uint8_t> pdu);
    Outcome write(std::span<const uint8_t> pdu);
    Outcome write_command(std::span<const uint8_t> pdu);
    Outcome prepare_write(std::span<const uint8_t> pdu);
    Outcome execute_write(std::span<const uint8_t> pdu);
    Outcome confirmation(std::span<const uint8_t> pdu);

    static const Entry* lookup(uint8_t opcode);
    void send_error(uint8_t opcode, uint16_t handle, uint8_t error);
    Outcome check_range(std::span<const uint8_t> pdu, uint16_t* start, uint16_t* end) const;
    Outcome check_read(uint16_t handle, AttributeView* attribute) const;
    Outcome check_write(uint16_t handle, size_t length, bool command, AttributeView* out) const;
    void start_reads(Pending pending);
    void continue_reads();
    void finish_reads();
    void continue_writes();
    void respond(std::vector<uint8_t> pdu);

    Database& database_;
    ServerHost& host_;
    Bearer bearer_;
    uint16_t max_mtu_;
    bool mtu_exchanged_ = false;
    std::optional<Pending> pending_;
    std::vector<std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>> prepared_;
    ServerCounters counters_;
};

// Most prepared writes queued per client before Prepare Queue Full.
inline constexpr size_t kPrepareQueueLimit = 32;

}  // namespace nwp::ble::att
