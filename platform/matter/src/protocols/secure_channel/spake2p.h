// SPAKE2+ over P-256 with SHA-256, HKDF and HMAC, as PASE uses it: the device is the verifier
// (it holds w0 and L = w1*G, never the passcode); the prover side serves tests and commissioners.
#pragma once

#include <cstddef>
#include <cstdint>

#include "matter/core/CHIPError.h"
#include "matter/support/Span.h"

namespace matter_net {

inline constexpr size_t kP256PointLength = 65;  // uncompressed
inline constexpr size_t kP256ScalarLength = 32;
inline constexpr size_t kSpakeConfirmLength = 32;
inline constexpr size_t kSpakeSharedKeyLength = 16;

class Spake2p {
  public:
    // `context` is the hash of the protocol's context; w0 and (for the prover) w1 are scalars,
    // L the verifier's point.
    CHIP_ERROR InitVerifier(chip::ByteSpan context, const uint8_t w0[kP256ScalarLength],
                            const uint8_t L[kP256PointLength]);
    CHIP_ERROR InitProver(chip::ByteSpan context, const uint8_t w0[kP256ScalarLength],
                          const uint8_t w1[kP256ScalarLength]);

    // Prover: X = x*G + w0*M.
    CHIP_ERROR ComputeX(uint8_t X[kP256PointLength]);
    // Verifier: takes X, gives Y = y*G + w0*N and its confirmation cB.
    CHIP_ERROR RespondToX(const uint8_t X[kP256PointLength], uint8_t Y[kP256PointLength],
                          uint8_t cB[kSpakeConfirmLength]);
    // Prover: takes Y and cB (wrong cB: CHIP_ERROR_INVALID_PASE_PARAMETER), gives cA.
    CHIP_ERROR RespondToY(const uint8_t Y[kP256PointLength], const uint8_t cB[kSpakeConfirmLength],
                          uint8_t cA[kSpakeConfirmLength]);
    // Verifier: the prover's confirmation.
    bool ConfirmationMatches(const uint8_t cA[kSpakeConfirmLength]) const;

    // Ke, the secret the session keys come from (valid once both shares are known).
    const uint8_t* SharedKey() const { return mKe; }

    ~Spake2p();

  private:
    CHIP_ERROR Finish(const uint8_t X[kP256PointLength], const uint8_t Y[kP256PointLength],
                      const uint8_t Z[kP256PointLength], const uint8_t V[kP256PointLength]);

    bool mProver = false;
    uint8_t mContext[32] = {};
    uint8_t mW0[kP256ScalarLength] = {};
    uint8_t mW1[kP256ScalarLength] = {};
    uint8_t mL[kP256PointLength] = {};
    uint8_t mRandom[kP256ScalarLength] = {};  // x or y
    uint8_t mX[kP256PointLength] = {};
    uint8_t mKe[kSpakeSharedKeyLength] = {};
    uint8_t mExpectedPeerConfirm[kSpakeConfirmLength] = {};
    uint8_t mOwnConfirm[kSpakeConfirmLength] = {};
};

}  // namespace matter_net
