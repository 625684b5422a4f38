// The Attribute Protocol on the wire (Core Vol 3 Part F): opcodes, error codes and the fixed
// sizes of its PDUs, shared by the server and by every client on the air.
#pragma once

#include <cstdint>

namespace nwp::ble::att {

// 3.3.1: the opcode's bit 6 marks a command (no response, and never an error response).
inline constexpr uint8_t kCommandFlag = 0x40;

enum Opcode : uint8_t {
    kErrorResponse = 0x01,            // 3.4.1.1
    kExchangeMtuRequest = 0x02,       // 3.4.2.1
    kExchangeMtuResponse = 0x03,      // 3.4.2.2
    kFindInformationRequest = 0x04,   // 3.4.3.1
    kFindInformationResponse = 0x05,  // 3.4.3.2
    kFindByTypeValueRequest = 0x06,   // 3.4.3.3
    kFindByTypeValueResponse = 0x07,  // 3.4.3.4
    kReadByTypeRequest = 0x08,        // 3.4.4.1
    kReadByTypeResponse = 0x09,       // 3.4.4.2
    kReadRequest = 0x0A,              // 3.4.4.3
    kReadResponse = 0x0B,             // 3.4.4.4
    kReadBlobRequest = 0x0C,          // 3.4.4.5
    kReadBlobResponse = 0x0D,         // 3.4.4.6
    kReadMultipleRequest = 0x0E,      // 3.4.4.7
    kReadMultipleResponse = 0x0F,     // 3.4.4.8
    kReadByGroupTypeRequest = 0x10,   // 3.4.4.9
    kReadByGroupTypeResponse = 0x11,  // 3.4.4.10
    kWriteRequest = 0x12,             // 3.4.5.1
    kWriteResponse = 0x13,            // 3.4.5.2
    kPrepareWriteRequest = 0x16,      // 3.4.6.1
    kPrepareWriteResponse = 0x17,     // 3.4.6.2
    kExecuteWriteRequest = 0x18,      // 3.4.6.3
    kExecuteWriteResponse = 0x19,     // 3.4.6.4
    kHandleValueNotification = 0x1B,  // 3.4.7.1
    kHandleValueIndication = 0x1D,    // 3.4.7.2
    kHandleValueConfirmation = 0x1E,  // 3.4.7.3
    kWriteCommand = 0x52,             // 3.4.5.3
    kSignedWriteCommand = 0xD2,       // 3.4.5.4
};

// 3.4.1.1, Table 3.4.
enum Error : uint8_t {
    kNoError = 0x00,
    kInvalidHandle = 0x01,
    kReadNotPermitted = 0x02,
    kWriteNotPermitted = 0x03,
    kInvalidPdu = 0x04,
    kInsufficientAuthentication = 0x05,
    kRequestNotSupported = 0x06,
    kInvalidOffset = 0x07,
    kPrepareQueueFull = 0x09,
    kAttributeNotFound = 0x0A,
    kAttributeNotLong = 0x0B,
    kInvalidAttributeValueLength = 0x0D,
    kUnlikelyError = 0x0E,
    kUnsupportedGroupType = 0x10,
};

inline constexpr uint16_t kDefaultMtu = 23;       // 3.2.8: every bearer starts here
inline constexpr uint16_t kMaxValueLength = 512;  // 3.2.9
inline constexpr uint8_t kExecuteCancel = 0x00;
inline constexpr uint8_t kExecuteWrite = 0x01;
inline constexpr uint64_t kTransactionTimeoutNs = 30'000'000'000;  // 3.3.3

// Fixed part of each PDU, opcode included.
inline constexpr size_t kErrorResponseSize = 5;
inline constexpr size_t kExchangeMtuSize = 3;
inline constexpr size_t kFindInformationRequestSize = 5;
inline constexpr size_t kFindByTypeValueRequestMin = 7;
inline constexpr size_t kReadByTypeRequestMin = 7;  // 16-bit type; 21 with a 128-bit one
inline constexpr size_t kReadRequestSize = 3;
inline constexpr size_t kReadBlobRequestSize = 5;
inline constexpr size_t kReadMultipleRequestMin = 5;  // at least two handles
inline constexpr size_t kWriteRequestMin = 3;
inline constexpr size_t kPrepareWriteRequestMin = 5;
inline constexpr size_t kExecuteWriteRequestSize = 2;
inline constexpr size_t kHandleValueMin = 3;
inline constexpr size_t kConfirmationSize = 1;

inline bool is_command(uint8_t opcode) {
    return (opcode & kCommandFlag) != 0;
}

}  // namespace nwp::ble::att
