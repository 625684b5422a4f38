// The certificate signing request a commissioner turns into the node's certificate: PKCS#10
// over the operational key, with an empty subject, signed by that key.
#pragma once

#include "matter/core/CHIPError.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/support/Span.h"

namespace matter_net::credentials {

inline constexpr size_t kMaxCsrDer = 256;

CHIP_ERROR BuildCsr(const chip::Crypto::P256Keypair& key, chip::MutableByteSpan& out);

// r||s as a DER ECDSA-Sig-Value.
CHIP_ERROR RawSignatureToDer(const uint8_t* raw, chip::MutableByteSpan& out);

}  // namespace matter_net::credentials
