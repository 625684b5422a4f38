/*
 * Presents a simulated BLE central to a host as an HCI controller. receive() takes packets with
 * their type indicator, dispatches commands and reassembles ACL data into L2CAP frames sent
 * through the central; replies go back through the Output callback as events, and L2CAP payloads
 * from the central go back as ACL fragments. Impl holds the single link's state (idle, initiating,
 * connected), and central records drive its transitions and the matching events. Delayed replies
 * are scheduled on the simulation with the generation current at scheduling, so a reset or
 * disconnect voids them.
 */
#include "nwp_sim/hci_controller.h"

#include <set>
#include <utility>

#include "ble_central.h"
#include "ble_controller.h"
#include "common/bytes.h"
#include "controller/hci.h"
#include "l2cap/l2cap.h"

namespace nwp {

namespace hci = ble::hci;
using ble::ByteReader;
using ble::ByteWriter;

namespace {

// scan_tick polls the central once per period while scanning is enabled.
constexpr sim::Nanoseconds kScanPeriod = 100 * sim::kNsPerMs;
constexpr uint32_t kInitiateForMs = 3'600'000;  // an LE Create Connection waits until cancelled
constexpr uint8_t kHciVersion = 0x0B;           // 5.2
constexpr uint16_t kManufacturer = 0xFFFF;      // none assigned
// LE features: encryption, data length extension, LL privacy, 2M PHY.
constexpr uint8_t kLeFeatures[8] = {0x61, 0x01, 0, 0, 0, 0, 0, 0};

// Configuration of the central that stands in for the host. create_connection later edits its
// address and timing in place, and reuses this function's address as the public one.
WorldBleCentral host_central() {
    WorldBleCentral config;
    config.name = "hci";
    config.address = {0x01, 0x00, 0x00, 0x49, 0x43, 0xC8};  // C8:43:49:00:00:01
    config.mtu = 23;  // the host decides whether to exchange it
    config.pair_on_security_request = false;
    config.confirm_indications = false;
    return config;
}

}  // namespace

struct HciController::Impl {
    enum class Link : uint8_t { kIdle, kInitiating, kConnected };

    // The central is registered with the controller in the initializer list; the constructor body
    // then routes its records to on_record and its L2CAP traffic to to_host.
    Impl(BleController& controller, Output output)
        : controller(controller),
          simulation(controller.simulation()),
          output(std::move(output)),
          central(controller.add_central(host_central())) {
        central.set_record_observer([this](const BleCentralRecord& r) { on_record(r); });
        central.set_l2cap_sink([this](uint16_t channel, const std::vector<uint8_t>& payload) {
            to_host(channel, payload);
        });
    }
    // Callbacks are cleared before disconnect, so a record produced by the disconnect does not
    // call back into this object while it is being destroyed.
    ~Impl() {
        central.set_record_observer(nullptr);
        central.set_l2cap_sink(nullptr);
        central.disconnect();
    }

    // ---- packets to the host ----
    void event(uint8_t code, std::span<const uint8_t> parameters) {
        // The length field is one byte, so parameters must fit in 255 bytes. The packet is laid
        // out as indicator, code, length, parameters.
        ByteWriter out;
        out.u8(hci::kEventPacket).u8(code).u8(static_cast<uint8_t>(parameters.size()));
        out.bytes(parameters);
        output(out.take());
    }
    void le_event(uint8_t subevent, std::vector<uint8_t> parameters) {
        // Puts the subevent in front, so it becomes the first byte of the LE Meta event's
        // parameters.
        parameters.insert(parameters.begin(), subevent);
        event(hci::kLeMeta, parameters);
    }
    void complete(uint16_t op, uint8_t status, std::span<const uint8_t> extra = {}) {
        ByteWriter out;
        // The leading 1 is the number of commands the host may send next, followed by opcode,
        // status and any return parameters. For example, Reset completes with parameters 01, 03
        // 0C, 00.
        out.u8(1).u16(op).u8(status).bytes(extra);
        const std::vector<uint8_t> parameters = out.take();
        event(hci::kCommandComplete, parameters);
    }
    void status(uint16_t op, uint8_t code) {
        ByteWriter out;
        // Command Status puts the status before the credit count and opcode, the reverse of
        // Command Complete.
        out.u8(code).u8(1).u16(op);
        const std::vector<uint8_t> parameters = out.take();
        event(hci::kCommandStatus, parameters);
    }
    void to_host(uint16_t channel, const std::vector<uint8_t>& payload) {
        // Splits the L2CAP frame into pieces of at most 251 bytes. A 300-byte frame goes out as
        // 251 bytes flagged first-flushable, then 49 bytes flagged continuing; the flag is shifted
        // into bits 12-13 beside the handle.
        const std::vector<uint8_t> frame = ble::l2cap::encode(channel, payload);
        for (size_t at = 0; at < frame.size(); at += hci::kAclDataLength) {
            const size_t length = std::min<size_t>(hci::kAclDataLength, frame.size() - at);
            const uint8_t boundary = at == 0 ? hci::kFirstFlushable : hci::kContinuing;
            ByteWriter out;
            out.u8(hci::kAclPacket)
                .u16(static_cast<uint16_t>(hci::kConnectionHandle | (boundary << 12)))
                .u16(static_cast<uint16_t>(length))
                .bytes(std::span(frame).subspan(at, length));
            output(out.take());
        }
    }

    // ---- packets from the host ----
    void receive(std::span<const uint8_t> packet) {
        // Empty packets and unknown indicators are ignored without a reply.
        if (packet.empty()) {
            return;
        }
        if (packet[0] == hci::kCommandPacket) {
            command(packet.subspan(1));
        } else if (packet[0] == hci::kAclPacket) {
            acl(packet.subspan(1));
        }
    }

    void command(std::span<const uint8_t> bytes) {
        ByteReader in(bytes);
        const uint16_t op = in.u16();
        const uint8_t length = in.u8();
        const std::span<const uint8_t> parameters = in.rest();
        // rest() takes everything after the header, so a length byte that disagrees with the bytes
        // present, whether larger or smaller, drops the command.
        if (!in.ok() || parameters.size() != length) {
            return;  // not a command: nothing to answer
        }
        dispatch(op, parameters);
    }

    void acl(std::span<const uint8_t> bytes) {
        ByteReader in(bytes);
        const uint16_t header = in.u16();
        const uint16_t length = in.u16();
        const std::span<const uint8_t> data = in.rest();
        // Malformed packets, packets arriving with no connection, and packets on another handle
        // are counted in dropped and return no buffer credit.
        if (!in.ok() || data.size() != length) {
            dropped++;
            return;
        }
        const uint16_t handle = header & 0x0FFF;
        const uint8_t boundary = static_cast<uint8_t>((header >> 12) & 0x03);
        if (link != Link::kConnected || handle != hci::kConnectionHandle) {
            dropped++;
            return;
        }
        if (length > hci::kAclDataLength) {
            // Larger than the buffers announced: dropped, but the buffer still comes back.
            dropped++;
            packet_taken();
            return;
        }
        ble::ll::DataPdu pdu;
        // Only the continuing flag marks a continuation; both first flags start a new frame.
        pdu.llid = boundary == hci::kContinuing ? ble::ll::kLlidContinuation : ble::ll::kLlidStart;
        pdu.payload.assign(data.begin(), data.end());
        // When push yields a complete frame, it goes to the central on its channel. Every accepted
        // packet returns a buffer credit either way.
        if (auto frame = from_host.push(pdu)) {
            central.send_l2cap(frame->channel, std::move(frame->payload));
        }
        packet_taken();
    }

    // The controller's buffer frees when the packet has left in a connection event.
    void packet_taken() {
        // Credits accumulate in completed and go out in one Number Of Completed Packets event a
        // connection event later; completion_scheduled keeps at most one such event pending. For
        // example, three packets within one interval report a count of 3.
        completed++;
        if (completion_scheduled) {
            return;
        }
        completion_scheduled = true;
        simulation.schedule_after(controller.connection_event(), [this, generation = generation] {
            completion_scheduled = false;
            // completion_scheduled is cleared first so the next packet schedules anew. A changed
            // generation means a reset or disconnect happened since scheduling, so nothing is
            // reported.
            if (generation != this->generation || completed == 0) {
                return;
            }
            ByteWriter out;
            out.u8(1).u16(hci::kConnectionHandle).u16(std::exchange(completed, 0));
            const std::vector<uint8_t> parameters = out.take();
            event(hci::kNumberOfCompletedPackets, parameters);
        });
    }

    void dispatch(uint16_t op, std::span<const uint8_t> parameters);
    void reset();
    void scan_tick(uint64_t session);
    void report(const BleAdvertisement& ad);
    void create_connection(std::span<const uint8_t> parameters);
    // Reads the handle first, so callers read their remaining fields after it. A short read gives
    // invalid parameters, and any handle but the live connection's gives unknown connection.
    uint8_t check_handle(ByteReader& in) const {
        const uint16_t handle = in.u16();
        if (!in.ok()) {
            return hci::kInvalidParameters;
        }
        return link == Link::kConnected && handle == hci::kConnectionHandle
                   ? hci::kSuccess
                   : hci::kUnknownConnection;
    }
    void on_record(const BleCentralRecord& r);
    void connection_complete(uint8_t code);

    BleController& controller;
    sim::Simulation& simulation;
    Output output;
    BleCentral& central;

    uint64_t generation = 1;  // of the host's session: a reset voids what was scheduled
    // Current link state; on_record only acts on a record that matches the state it expects.
    Link link = Link::kIdle;
    BleAddress random_address{};
    bool scan_active = false;
    bool scan_enabled = false;
    bool filter_duplicates = false;
    // Bumped on each scan enable, so a tick chain from an earlier enable stops at its next tick.
    uint64_t scan_session = 0;
    // Devices, keyed by address and random flag, already reported while duplicate filtering is on;
    // cleared on each enable.
    std::set<std::pair<BleAddress, bool>> reported;
    // Type and address pairs, each held at most once, up to kAcceptListSize entries.
    std::vector<std::pair<uint8_t, BleAddress>> accept_list;
    // The peer type, peer address and timing of the last LE Create Connection, reused in the
    // connection and update events.
    uint8_t peer_type = 0;
    BleAddress peer{};
    uint16_t interval = 0;
    uint16_t latency = 0;
    uint16_t timeout = 0;
    // Rebuilt with the same argument on reset and on each new connection, so no partial frame
    // carries over.
    ble::l2cap::Reassembler from_host{hci::kAclDataLength * 8u};
    // Buffer credits not yet reported to the host.
    uint16_t completed = 0;
    bool completion_scheduled = false;
    // Count of rejected ACL packets, exposed through dropped().
    uint64_t dropped = 0;
};

// Bumping generation voids every scheduled reply and completion. The link is dropped through the
// central, and the scan, accept list, random address and reassembly state are cleared; scan type,
// peer and connection timing keep their values.
void HciController::Impl::reset() {
    ++generation;
    if (link != Link::kIdle) {
        link = Link::kIdle;
        // The link is set idle before disconnect, so the central's resulting record finds no
        // matching state and no completion event reaches a host that just reset.
        central.disconnect();
    }
    scan_enabled = false;
    filter_duplicates = false;
    reported.clear();
    accept_list.clear();
    random_address = {};
    from_host = ble::l2cap::Reassembler(hci::kAclDataLength * 8u);
    completed = 0;
}

// Decodes parameters per opcode. Commands that finish at once break out of the switch to the
// shared Command Complete with whatever out holds; commands answered by Command Status or by an
// error return early.
void HciController::Impl::dispatch(uint16_t op, std::span<const uint8_t> parameters) {
    ByteReader in(parameters);
    ByteWriter out;
    switch (op) {
        case hci::kReset:
            reset();
            complete(op, hci::kSuccess);
            return;
        // These settings are accepted with success and leave no state behind.
        case hci::kSetEventMask:
        case hci::kSetEventMaskPage2:
        case hci::kWriteLeHostSupport:
        case hci::kLeSetEventMask:
        case hci::kLeWriteDefaultDataLength:
        case hci::kLeSetDefaultPhy:
            complete(op, hci::kSuccess);
            return;
        case hci::kReadLocalVersion:
            // HCI version, revision, LMP version, manufacturer and subversion, in that order.
            out.u8(kHciVersion).u16(0).u8(kHciVersion).u16(kManufacturer).u16(0);
            break;
        case hci::kReadLocalFeatures:
            out.bytes(std::vector<uint8_t>{0, 0, 0, 0, 0x60, 0, 0, 0});  // LE only, no BR/EDR
            break;
        case hci::kReadBufferSize:
            // The LE buffers are announced apart; this one is shared by nothing else.
            out.u16(hci::kAclDataLength).u8(0).u16(hci::kAclPackets).u16(0);
            break;
        case hci::kReadBdAddr:
            out.bytes(central.identity_address());
            break;
        case hci::kLeReadBufferSize:
            out.u16(hci::kAclDataLength).u8(hci::kAclPackets);
            break;
        case hci::kLeReadLocalFeatures:
            out.bytes(kLeFeatures);
            break;
        case hci::kLeReadSupportedStates:
            out.bytes(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0});
            break;
        case hci::kLeReadAcceptListSize:
            out.u8(hci::kAcceptListSize);
            break;
        case hci::kLeReadDefaultDataLength:
            // Reports kMinPayload octets as the default transmit size.
            out.u16(ble::ll::kMinPayload).u16(328);
            break;
        case hci::kLeReadMaxDataLength:
            // The same maximum octets and time are reported for both transmit and receive.
            out.u16(ble::ll::kMaxPayload).u16(2120).u16(ble::ll::kMaxPayload).u16(2120);
            break;
        case hci::kLeRand: {
            // Eight bytes from the controller's random source.
            uint8_t random[8];
            controller.random_bytes(random, sizeof(random));
            out.bytes(random);
            break;
        }
        case hci::kLeSetRandomAddress: {
            const auto address = in.bytes(6);
            // A short address gives invalid parameters. Setting the address while a connection is
            // being initiated is disallowed.
            if (!in.ok() || link == Link::kInitiating) {
                complete(op, in.ok() ? hci::kCommandDisallowed : hci::kInvalidParameters);
                return;
            }
            std::copy(address.begin(), address.end(), random_address.begin());
            break;
        }
        case hci::kLeClearAcceptList:
            accept_list.clear();
            break;
        case hci::kLeAddToAcceptList:
        case hci::kLeRemoveFromAcceptList: {
            const uint8_t type = in.u8();
            const auto bytes = in.bytes(6);
            if (!in.ok()) {
                complete(op, hci::kInvalidParameters);
                return;
            }
            BleAddress address{};
            std::copy(bytes.begin(), bytes.end(), address.begin());
            // Any existing copy is erased first, so adding a pair twice keeps one entry and
            // removing an absent pair still succeeds. Because the capacity check follows the
            // erase, re-adding a pair already in a full list succeeds.
            std::erase(accept_list, std::pair{type, address});
            if (op == hci::kLeAddToAcceptList) {
                if (accept_list.size() >= hci::kAcceptListSize) {
                    complete(op, 0x07);  // memory capacity exceeded
                    return;
                }
                accept_list.emplace_back(type, address);
            }
            break;
        }
        case hci::kLeSetScanParameters:
            // Only a scan type of 1 makes the scan active; the remaining parameters are not read.
            scan_active = in.u8() == 1;
            if (!in.ok() || scan_enabled) {
                complete(op, in.ok() ? hci::kCommandDisallowed : hci::kInvalidParameters);
                return;
            }
            break;
        case hci::kLeSetScanEnable: {
            const bool enable = in.u8() == 1;
            const bool duplicates = in.u8() == 1;
            if (!in.ok()) {
                complete(op, hci::kInvalidParameters);
                return;
            }
            // The completion is sent before the first tick, which may report at once, so the host
            // sees the reply before any advertising report.
            complete(op, hci::kSuccess);
            // Enabling while scanning already only completes; it neither restarts the scan nor
            // changes duplicate filtering.
            if (enable && !scan_enabled) {
                scan_enabled = true;
                filter_duplicates = duplicates;
                reported.clear();
                scan_tick(++scan_session);
            } else if (!enable) {
                // Disabling only clears the flag; the pending tick sees it and stops.
                scan_enabled = false;
            }
            return;
        }
        case hci::kLeCreateConnection:
            create_connection(parameters);
            return;
        case hci::kLeCreateConnectionCancel:
            if (link != Link::kInitiating) {
                complete(op, hci::kCommandDisallowed);
                return;
            }
            complete(op, hci::kSuccess);
            central.disconnect();  // its "cancelled" record completes the connection attempt
            return;
        case hci::kDisconnect: {
            // Command Status carries the result of the handle check; Disconnection Complete
            // follows from the central's record.
            const uint8_t code = check_handle(in);
            status(op, code);
            if (code == hci::kSuccess) {
                central.disconnect();
            }
            return;
        }
        case hci::kLeConnectionUpdate: {
            uint8_t code = check_handle(in);
            in.u16();  // interval min: the central takes the maximum
            const uint16_t max = in.u16();
            const uint16_t new_latency = in.u16();
            const uint16_t new_timeout = in.u16();
            // The new values are kept only if the central accepts them. LE Connection Update
            // Complete follows two connection events later with the stored values, unless a reset
            // or disconnect happens first.
            if (code == hci::kSuccess &&
                (!in.ok() || !central.update_connection(max, new_latency, new_timeout))) {
                code = hci::kInvalidParameters;
            }
            status(op, code);
            if (code == hci::kSuccess) {
                interval = max;
                latency = new_latency;
                timeout = new_timeout;
                simulation.schedule_after(
                    2 * controller.connection_event(), [this, generation = generation] {
                        if (generation != this->generation || link != Link::kConnected) {
                            return;
                        }
                        ByteWriter update;
                        update.u8(hci::kSuccess)
                            .u16(hci::kConnectionHandle)
                            .u16(interval)
                            .u16(latency)
                            .u16(timeout);
                        le_event(hci::kLeConnectionUpdateComplete, update.take());
                    });
            }
            return;
        }
        case hci::kLeSetDataLength: {
            uint8_t code = check_handle(in);
            const uint16_t octets = in.u16();
            if (code == hci::kSuccess && (!in.ok() || !central.update_data_length(octets))) {
                code = hci::kInvalidParameters;
            }
            // Answers with Command Complete carrying the handle even on error; Data Length Change
            // comes later from a kDataLength record.
            out.u16(hci::kConnectionHandle);
            complete(op, code, out.take());
            return;
        }
        case hci::kLeSetPhy: {
            uint8_t code = check_handle(in);
            in.u8();  // all PHYs: the preferences below are taken as they are
            const uint8_t tx = in.u8();
            const uint8_t rx = in.u8();
            if (code == hci::kSuccess && (!in.ok() || !central.update_phy(tx, rx))) {
                code = hci::kInvalidParameters;
            }
            // Only Command Status is sent here; PHY Update Complete comes from a kPhy record.
            status(op, code);
            return;
        }
        case hci::kReadRemoteVersion:
        case hci::kLeReadRemoteFeatures: {
            const uint8_t code = check_handle(in);
            status(op, code);
            if (code != hci::kSuccess) {
                return;
            }
            // The answer follows one connection event later and reports the same version and
            // features this controller announces for itself.
            simulation.schedule_after(
                controller.connection_event(), [this, op, generation = generation] {
                    if (generation != this->generation || link != Link::kConnected) {
                        return;
                    }
                    ByteWriter answer;
                    answer.u8(hci::kSuccess).u16(hci::kConnectionHandle);
                    if (op == hci::kReadRemoteVersion) {
                        answer.u8(kHciVersion).u16(kManufacturer).u16(0);
                        const std::vector<uint8_t> parameters = answer.take();
                        event(hci::kReadRemoteVersionComplete, parameters);
                    } else {
                        answer.bytes(kLeFeatures);
                        le_event(hci::kLeReadRemoteFeaturesComplete, answer.take());
                    }
                });
            return;
        }
        case hci::kLeStartEncryption: {
            // Every field is read before the status is decided. The spans are copied only on
            // success because a short read leaves them empty, and Encryption Change later comes
            // from the central's record.
            uint8_t code = check_handle(in);
            std::array<uint8_t, 8> rand{};
            const auto rand_bytes = in.bytes(8);
            const uint16_t ediv = in.u16();
            BleKey ltk{};
            const auto key = in.bytes(16);
            if (code == hci::kSuccess && !in.ok()) {
                code = hci::kInvalidParameters;
            }
            status(op, code);
            if (code == hci::kSuccess) {
                std::copy(rand_bytes.begin(), rand_bytes.end(), rand.begin());
                std::copy(key.begin(), key.end(), ltk.begin());
                controller.air_encrypt(central, ltk, ediv, rand);
            }
            return;
        }
        case hci::kReadRssi: {
            const uint8_t code = check_handle(in);
            // RSSI is a fixed -50, stored in the byte as two's complement, 0xCE.
            out.u16(hci::kConnectionHandle).u8(static_cast<uint8_t>(-50));
            complete(op, code, out.take());
            return;
        }
        default:
            // Unknown, or a peripheral's command (advertising, LTK replies): this controller is
            // a central only.
            complete(op, hci::kUnknownCommand);
            return;
    }
    // Shared completion for every command that broke out of the switch.
    complete(op, hci::kSuccess, out.take());
}

// Each tick checks that scanning is still enabled and its session current, then reschedules itself
// every 100 ms. While a link is initiating or connected it keeps ticking but reports nothing.
void HciController::Impl::scan_tick(uint64_t session) {
    if (!scan_enabled || session != scan_session) {
        return;
    }
    if (link == Link::kIdle) {
        if (auto ad = central.scan()) {
            report(*ad);
        }
    }
    simulation.schedule_after(kScanPeriod, [this, session] { scan_tick(session); });
}

void HciController::Impl::report(const BleAdvertisement& ad) {
    // With filtering on, a device is reported once per scan enable; a repeat advertisement is
    // dropped along with its scan response.
    if (filter_duplicates && !reported.insert({ad.address, ad.random_address}).second) {
        return;
    }
    // Connectable takes precedence: a device that is both connectable and scannable reports as
    // ADV_IND.
    const uint8_t type = ad.connectable ? hci::kAdvInd
                         : ad.scannable ? hci::kAdvScanInd
                                        : hci::kAdvNonconnInd;
    auto one = [&](uint8_t event_type, const std::vector<uint8_t>& data) {
        ByteWriter out;
        out.u8(1).u8(event_type).u8(ad.random_address ? 1 : 0).bytes(ad.address);
        // Data beyond 31 bytes is cut, and the length byte matches what is actually sent.
        const size_t length = std::min<size_t>(data.size(), 31);
        out.u8(static_cast<uint8_t>(length)).bytes(std::span(data).first(length));
        out.u8(static_cast<uint8_t>(-45));  // RSSI
        le_event(hci::kLeAdvertisingReport, out.take());
    };
    one(type, ad.data);
    // An active scanner hears the scan response right after (hosts pair the two up).
    if (scan_active && ad.scannable) {
        one(hci::kScanRsp, ad.scan_response);
    }
}

// Scan timing and the minimum interval are read and discarded, and the maximum interval becomes
// the interval. The filter and own address type must be 0 or 1, the interval 6 to 3200 and the
// timeout 10 to 3200. Parameter errors are answered before the link state is checked.
void HciController::Impl::create_connection(std::span<const uint8_t> parameters) {
    ByteReader in(parameters);
    in.u16();  // scan interval
    in.u16();  // scan window
    const uint8_t filter = in.u8();
    peer_type = in.u8();
    const auto address = in.bytes(6);
    const uint8_t own_type = in.u8();
    in.u16();  // interval min
    interval = in.u16();
    latency = in.u16();
    timeout = in.u16();
    if (!in.ok() || filter > 1 || own_type > 1 || interval < 6 || interval > 3200 || timeout < 10 ||
        timeout > 3200) {
        status(hci::kLeCreateConnection,
               in.ok() ? hci::kInvalidParameters : hci::kInvalidParameters);
        return;
    }
    // Only an idle link may initiate; an attempt while initiating or connected is disallowed.
    if (link != Link::kIdle) {
        status(hci::kLeCreateConnection, hci::kCommandDisallowed);
        return;
    }
    std::copy(address.begin(), address.end(), peer.begin());
    // Edits the central's configuration in place: own type 1 uses the address from LE Set Random
    // Address, and any other type uses host_central's fixed address.
    WorldBleCentral& config = central.configuration();
    config.random_address = own_type == 1;
    config.address = own_type == 1 ? random_address : host_central().address;
    config.connection_interval = interval;
    config.supervision_timeout = timeout;
    status(hci::kLeCreateConnection, hci::kSuccess);
    // The link becomes initiating before connect, so a connected or failed record from the attempt
    // is accepted whenever it arrives.
    link = Link::kInitiating;
    central.connect(kInitiateForMs);
}

// Role 0 is central, followed by the peer and the timing stored by create_connection; the last
// byte is the clock accuracy field.
void HciController::Impl::connection_complete(uint8_t code) {
    ByteWriter out;
    out.u8(code).u16(hci::kConnectionHandle).u8(0 /* central */).u8(peer_type).bytes(peer);
    out.u16(interval).u16(latency).u16(timeout).u8(0);
    le_event(hci::kLeConnectionComplete, out.take());
}

// Each record is acted on only in the link state it belongs to, so a late or repeated record
// produces no event.
void HciController::Impl::on_record(const BleCentralRecord& r) {
    switch (r.event) {
        case BleCentralEvent::kConnected:
            if (link == Link::kInitiating) {
                link = Link::kConnected;
                // A fresh reassembler means no fragment left over from an earlier connection can
                // join a new frame.
                from_host = ble::l2cap::Reassembler(hci::kAclDataLength * 8u);
                connection_complete(hci::kSuccess);
            }
            break;
        case BleCentralEvent::kConnectFailed:
            if (link == Link::kInitiating) {
                link = Link::kIdle;
                // A failed or cancelled attempt is reported as LE Connection Complete with an
                // error status.
                connection_complete(hci::kUnknownConnection);
            }
            break;
        case BleCentralEvent::kDisconnected:
            if (link == Link::kConnected) {
                link = Link::kIdle;
                // The generation is bumped so pending completions and delayed answers for this
                // connection are dropped, and unreported credits are discarded.
                ++generation;
                completed = 0;
                ByteWriter out;
                // The reason byte is taken from the record's status.
                out.u8(hci::kSuccess).u16(hci::kConnectionHandle).u8(r.status);
                const std::vector<uint8_t> parameters = out.take();
                event(hci::kDisconnectionComplete, parameters);
            }
            break;
        case BleCentralEvent::kPhy:
            if (link == Link::kConnected) {
                ByteWriter out;
                out.u8(hci::kSuccess).u16(hci::kConnectionHandle);
                // The record's value is written as the PHY, followed by the record's status.
                out.u8(static_cast<uint8_t>(r.value)).u8(r.status);
                le_event(hci::kLePhyUpdateComplete, out.take());
            }
            break;
        case BleCentralEvent::kDataLength:
            if (link == Link::kConnected) {
                const uint16_t octets = r.value;
                ByteWriter out;
                // Reports the new octets for both directions, each with a time of 2120.
                out.u16(hci::kConnectionHandle).u16(octets).u16(2120).u16(octets).u16(2120);
                le_event(hci::kLeDataLengthChange, out.take());
            }
            break;
        case BleCentralEvent::kEncrypted:
        case BleCentralEvent::kEncryptionFailed:
            if (link == Link::kConnected) {
                const bool ok = r.event == BleCentralEvent::kEncrypted;
                ByteWriter out;
                // Success reports encryption on (1); failure reports the record's status and 0.
                out.u8(ok ? hci::kSuccess : r.status).u16(hci::kConnectionHandle).u8(ok ? 1 : 0);
                const std::vector<uint8_t> parameters = out.take();
                event(hci::kEncryptionChange, parameters);
            }
            break;
        default:
            break;
    }
}

// All state lives in Impl; the public methods only forward to it.
HciController::HciController(BleController& controller, Output output)
    : impl_(std::make_unique<Impl>(controller, std::move(output))) {}

HciController::~HciController() = default;

void HciController::receive(std::span<const uint8_t> packet) {
    impl_->receive(packet);
}

uint64_t HciController::dropped() const {
    return impl_->dropped;
}

// A departed host is handled like HCI Reset, but no Command Complete is sent.
void HciController::host_gone() {
    impl_->reset();
}

// Returns a packet's full length from its header so a byte stream can be split into packets: 0
// means more bytes are needed, and -1 means an unknown indicator. A command is 4 bytes plus the
// one-byte length at index 3, and ACL is 5 bytes plus the two-byte length at indexes 3 and 4. For
// example, 02 40 20 1B 00 gives 5 + 27 = 32.
long HciController::packet_length(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return 0;
    }
    switch (bytes[0]) {
        case hci::kCommandPacket:
            return bytes.size() < 4 ? 0 : 4 + bytes[3];
        case hci::kAclPacket:
            return bytes.size() < 5 ? 0 : 5 + (bytes[3] | (bytes[4] << 8));
        default:
            return -1;
    }
}

}  // namespace nwp
