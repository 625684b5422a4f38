// Command-line sessions over the Intercom channel Cli (4): the other side asks for a session, then
// both sides exchange terminal bytes until either ends it. One session at a time; each runs a
// shell on the system command registry (record "cli").
//
// A message is one status byte (bits 7..6 the type, bits 5..0 the payload length) and, for Data,
// 1..63 payload bytes: Spawn 0x00, Disconnect 0x40, Data 0x80 | length.
#pragma once

#include <cstddef>
#include <cstdint>

enum CliIntercomMessageType : uint8_t {
    CliIntercomMessageTypeSpawn = 0,       // other side -> this side: open a session
    CliIntercomMessageTypeDisconnect = 1,  // either direction: end the session
    CliIntercomMessageTypeData = 2,        // terminal bytes
    CliIntercomMessageTypeMAX = 3,
};

inline constexpr size_t kCliIntercomMaxPayload = 63;

inline constexpr uint8_t cli_intercom_status_byte(CliIntercomMessageType type, size_t length) {
    return static_cast<uint8_t>((type << 6) | (length & kCliIntercomMaxPayload));
}

// The service thread's entry ("CliIntercomSrv").
int32_t cli_intercom_srv(void* arg);
