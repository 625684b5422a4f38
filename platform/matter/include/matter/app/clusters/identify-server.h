// The Identify cluster server: IdentifyTime counts down once a second while the device
// identifies itself; the application's start and stop callbacks run when identification starts
// and ends.
#pragma once

#include <cstdint>

#include "matter/core/DataModelTypes.h"

namespace chip::app::Clusters::Identify {
enum class IdentifyTypeEnum : uint8_t {
    kNone = 0,
    kLightOutput = 1,
    kVisibleIndicator = 2,
    kAudibleBeep = 3,
    kDisplay = 4,
    kActuator = 5,
};
enum class EffectIdentifierEnum : uint8_t {
    kBlink = 0x00,
    kBreathe = 0x01,
    kOkay = 0x02,
    kChannelChange = 0x0B,
    kFinishEffect = 0xFE,
    kStopEffect = 0xFF,
};
enum class EffectVariantEnum : uint8_t {
    kDefault = 0x00,
};
}  // namespace chip::app::Clusters::Identify

struct Identify {
    using onIdentifyStartCb = void (*)(Identify*);
    using onIdentifyStopCb = void (*)(Identify*);
    using onEffectIdentifierCb = void (*)(Identify*);

    // Registers the server of `endpoint` (one per endpoint; it lives as long as the program).
    Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart,
             onIdentifyStopCb onIdentifyStop,
             chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
             onEffectIdentifierCb onEffectIdentifier = nullptr,
             chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier =
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
             chip::app::Clusters::Identify::EffectVariantEnum effectVariant =
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
    ~Identify();
    Identify(const Identify&) = delete;
    Identify& operator=(const Identify&) = delete;

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart = nullptr;
    onIdentifyStopCb mOnIdentifyStop = nullptr;
    chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
    chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
    bool mActive = false;
    Identify* nextIdentify = nullptr;
};
