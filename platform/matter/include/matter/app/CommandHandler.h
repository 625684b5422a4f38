// The answer to one invoked command: a status, or a response command with its fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "matter/app/InteractionModelStatus.h"
#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/Span.h"

namespace chip::app {

class CommandHandler {
  public:
    static constexpr size_t kMaxResponseSize = 512;

    explicit CommandHandler(FabricIndex accessingFabricIndex = kUndefinedFabricIndex)
        : mAccessingFabricIndex(accessingFabricIndex) {}

    void AddStatus(const ConcreteCommandPath& path, Protocols::InteractionModel::Status status,
                   const char* context = nullptr);
    // Failure with a status code of the cluster's own (StatusIB's ClusterStatus).
    void AddClusterSpecificFailure(const ConcreteCommandPath& path, uint8_t clusterStatus,
                                   const char* context = nullptr) {
        AddStatus(path, Protocols::InteractionModel::Status::Failure, context);
        mClusterStatus = clusterStatus;
    }
    std::optional<uint8_t> GetClusterStatus() const { return mClusterStatus; }
    // Encodes `response` (its fields structure, anonymous tag) as the answer.
    template <typename Response>
    CHIP_ERROR AddResponse(const ConcreteCommandPath& path, CommandId responseId,
                           const Response& response) {
        TLV::TLVWriter writer;
        writer.Init(mResponse, sizeof(mResponse));
        ReturnErrorOnFailure(response.Encode(writer, TLV::AnonymousTag()));
        ReturnErrorOnFailure(writer.Finalize());
        mPath = path;
        mResponseId = responseId;
        mResponseLength = writer.GetLengthWritten();
        mAnswered = true;
        return CHIP_NO_ERROR;
    }

    FabricIndex GetAccessingFabricIndex() const { return mAccessingFabricIndex; }
    // The secure session's attestation challenge (empty for an in-process invoke): signatures
    // made for the commissioner cover it, tying them to the session they travel on.
    void SetAttestationChallenge(ByteSpan challenge) { mAttestationChallenge = challenge; }
    ByteSpan GetAttestationChallenge() const { return mAttestationChallenge; }

    bool Answered() const { return mAnswered; }
    // The status, or Success when a response command answered.
    Protocols::InteractionModel::Status GetStatus() const { return mStatus; }
    std::optional<CommandId> GetResponseId() const { return mResponseId; }
    ByteSpan GetResponse() const { return ByteSpan(mResponse, mResponseLength); }

  private:
    FabricIndex mAccessingFabricIndex;
    ByteSpan mAttestationChallenge;
    ConcreteCommandPath mPath;
    bool mAnswered = false;
    Protocols::InteractionModel::Status mStatus = Protocols::InteractionModel::Status::Success;
    std::optional<CommandId> mResponseId;
    std::optional<uint8_t> mClusterStatus;
    uint8_t mResponse[kMaxResponseSize] = {};
    size_t mResponseLength = 0;
};

}  // namespace chip::app
