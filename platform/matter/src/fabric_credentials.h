// The fabrics' stored credentials as the CASE responder needs them.
#pragma once

#include "matter/core/DataModelTypes.h"
#include "protocols/secure_channel/case_responder.h"

namespace chip::internal {

class FabricCredentials final : public matter_net::CaseCredentials {
  public:
    bool FindFabric(const uint8_t* destinationId, const uint8_t* initiatorRandom,
                    matter_net::CaseFabric& out) override;
    CHIP_ERROR Sign(uint8_t fabricIndex, ByteSpan message,
                    Crypto::P256ECDSASignature& out) override;
    CHIP_ERROR VerifyPeer(uint8_t fabricIndex, ByteSpan noc, ByteSpan icac, uint64_t& peerNodeId,
                          Crypto::P256PublicKey& peerKey) override;
    // The fabric came with certificates (the in-process commissioner adds fabrics without).
    bool HasCertificates(FabricIndex fabricIndex) const;
};

// The fabric's 64-bit compressed id, from its root key and fabric id.
CHIP_ERROR CompressedFabricId(const Crypto::P256PublicKey& root, uint64_t fabricId, uint8_t out[8]);

}  // namespace chip::internal
