// Status codes of the interaction model and the concrete paths of attributes and commands.
#pragma once

#include <cstdint>

#include "matter/core/DataModelTypes.h"

namespace chip::Protocols::InteractionModel {

// The underlying uint8_t is the code itself; the Failure of AddClusterSpecificFailure travels with
// a separate cluster status byte.
enum class Status : uint8_t {
    Success = 0x00,
    Failure = 0x01,
    InvalidSubscription = 0x7D,
    UnsupportedAccess = 0x7E,
    UnsupportedEndpoint = 0x7F,
    InvalidAction = 0x80,
    UnsupportedCommand = 0x81,
    InvalidCommand = 0x85,
    UnsupportedAttribute = 0x86,
    ConstraintError = 0x87,
    UnsupportedWrite = 0x88,
    ResourceExhausted = 0x89,
    NotFound = 0x8B,
    UnreportableAttribute = 0x8C,
    InvalidDataType = 0x8D,
    UnsupportedRead = 0x8F,
    DataVersionMismatch = 0x92,
    Timeout = 0x94,
    Busy = 0x9C,
    UnsupportedCluster = 0xC3,
    NoUpstreamSubscription = 0xC5,
    NeedsTimedInteraction = 0xC6,
    UnsupportedEvent = 0xC7,
    PathsExhausted = 0xC8,
    TimedRequestMismatch = 0xC9,
    FailsafeRequired = 0xCA,
    InvalidInState = 0xCB,
    NoCommandResponse = 0xCC,
};

}  // namespace chip::Protocols::InteractionModel

namespace chip::app {

struct ConcreteClusterPath {
    // A default-constructed path names the invalid endpoint and cluster, so a path never filled in
    // can be detected.
    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
};

struct ConcreteAttributePath : ConcreteClusterPath {
    ConcreteAttributePath() = default;
    ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
        : ConcreteClusterPath{endpoint, cluster}, mAttributeId(attribute) {}
    AttributeId mAttributeId = kInvalidAttributeId;
};

struct ConcreteCommandPath : ConcreteClusterPath {
    ConcreteCommandPath() = default;
    ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
        : ConcreteClusterPath{endpoint, cluster}, mCommandId(command) {}
    // Defaults to 0, which is itself a valid command id (OnOff Off, Groups AddGroup). A
    // default-constructed command path can't be told from one naming command 0x00.
    CommandId mCommandId = 0;
};

}  // namespace chip::app
