// The compact certificate form is a one-to-one re-encoding of a restricted X.509 profile: each
// field converts to its DER counterpart in order, so the signature can be checked over the
// rebuilt TBSCertificate.
#include "credentials/matter_cert.h"

#include <cstdio>
#include <cstring>

#include "credentials/der_writer.h"
#include "matter/core/TLV.h"
#include "matter/support/CodeUtils.h"

namespace matter_net::credentials {
namespace {

using chip::ByteSpan;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;

// Converts a compact TLV operational certificate into its DER TBSCertificate and a
// MatterCertificate summary in one forward pass, then checks root, intermediate and node
// certificates against each other. convert drives the pass: each context tag must arrive in a
// fixed order through next and next_value, and every converter writes nested DER through the
// shared DerWriter with Begin and End calls that must stay balanced. Names, validity, public key
// and extensions each have their own converter, which also fills the identity, key usage, key ids
// and CA flag. The public entry points rebuild the TBS to verify signatures, and VerifyChain
// combines VerifyRoot, check_link and the fabric checks.
constexpr uint8_t kTagSerial = 1;
constexpr uint8_t kTagSigAlgo = 2;
constexpr uint8_t kTagIssuer = 3;
constexpr uint8_t kTagNotBefore = 4;
constexpr uint8_t kTagNotAfter = 5;
constexpr uint8_t kTagSubject = 6;
constexpr uint8_t kTagKeyAlgo = 7;
constexpr uint8_t kTagCurve = 8;
constexpr uint8_t kTagPublicKey = 9;
constexpr uint8_t kTagExtensions = 10;
constexpr uint8_t kTagSignature = 11;

constexpr uint8_t kEcdsaWithSha256 = 1;
constexpr uint8_t kEcPublicKey = 1;
constexpr uint8_t kPrime256v1 = 1;

constexpr uint8_t kDnNodeId = 17;
constexpr uint8_t kDnIcacId = 19;
constexpr uint8_t kDnRcacId = 20;
constexpr uint8_t kDnFabricId = 21;
constexpr uint8_t kDnNocCat = 22;
// When set in a distinguished-name attribute tag, the value is written as PrintableString instead
// of UTF8String; the operational attributes 17 to 22 reject it.
constexpr uint8_t kDnPrintableFlag = 0x80;

constexpr uint8_t kExtBasicConstraints = 1;
constexpr uint8_t kExtKeyUsage = 2;
constexpr uint8_t kExtExtendedKeyUsage = 3;
constexpr uint8_t kExtSubjectKeyId = 4;
constexpr uint8_t kExtAuthorityKeyId = 5;
constexpr uint8_t kExtFuture = 6;

constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kOidExtendedKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};
// 1.3.6.1.5.5.7.3.x, the key purposes.
constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
// 1.3.6.1.4.1.37244.1.x, the operational identities.
constexpr uint8_t kOidMatterDnPrefix[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01};
// Used only for attribute 16, whose value is written as an IA5String.
constexpr uint8_t kOidDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93,
                                           0xF2, 0x2C, 0x64, 0x01, 0x19};

constexpr uint8_t kDerUtf8String = 0x0C;
constexpr uint8_t kDerPrintableString = 0x13;
constexpr uint8_t kDerIa5String = 0x16;
constexpr uint8_t kDerUtcTime = 0x17;
constexpr uint8_t kDerGeneralizedTime = 0x18;
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerSet = 0x31;
constexpr uint8_t kDerBitString = 0x03;
constexpr uint8_t kDerOctetString = 0x04;

// X.520 attribute type (2.5.4.x) of each standard attribute tag; 0 when not standard.
constexpr uint8_t kStandardAttribute[] = {0,  3,  4,  5,  6,  7,  8,  10, 11,
                                          12, 41, 42, 43, 44, 46, 65, 0};

// Every parse or range failure in this file collapses to this single error code.
CHIP_ERROR fail() {
    return CHIP_ERROR_INVALID_ARGUMENT;
}

// Any non-success code, including end-of-TLV, becomes CHIP_ERROR_INVALID_ARGUMENT, so callers
// cannot tell a reader error from a format error.
#define CERT_TRY(expr)                          \
    do {                                        \
        if ((expr) != CHIP_NO_ERROR) {          \
            return CHIP_ERROR_INVALID_ARGUMENT; \
        }                                       \
    } while (0)

// Advances exactly one element and demands the given context tag, which forces the compact fields
// into their fixed order; a missing or reordered field fails here.
CHIP_ERROR next(TLVReader& reader, uint8_t tag) {
    CERT_TRY(reader.Next());
    return reader.GetTag() == chip::TLV::ContextTag(tag) ? CHIP_NO_ERROR : fail();
}

template <typename T>
CHIP_ERROR next_value(TLVReader& reader, uint8_t tag, T& value) {
    CERT_TRY(next(reader, tag));
    return reader.Get(value) == CHIP_NO_ERROR ? CHIP_NO_ERROR : fail();
}

// ---- distinguished names ----

void write_identity_text(DerWriter& der, uint64_t value, int digits) {
    // Room for 16 hex digits plus the terminator that snprintf always writes.
    char text[17];
    // For example, value 0x1234 with 16 digits gives "0000000000001234". Only `digits` bytes are
    // emitted, so the terminator never reaches the DER.
    std::snprintf(text, sizeof(text), "%0*llX", digits, static_cast<unsigned long long>(value));
    der.Primitive(kDerUtf8String, reinterpret_cast<const uint8_t*>(text),
                  static_cast<size_t>(digits));
}

// Records only node, fabric, root and intermediate ids; attributes 18 and 22 are converted to DER
// but leave the identity untouched. A repeated attribute overwrites the earlier value.
void note_identity(MatterIdentity& identity, uint8_t attribute, uint64_t value) {
    switch (attribute) {
        case kDnNodeId:
            identity.nodeId = value;
            identity.hasNodeId = true;
            break;
        case kDnFabricId:
            identity.fabricId = value;
            identity.hasFabricId = true;
            break;
        case kDnRcacId:
            identity.rcacId = value;
            identity.hasRcacId = true;
            break;
        case kDnIcacId:
            identity.icacId = value;
            identity.hasIcacId = true;
            break;
        default:
            break;
    }
}

CHIP_ERROR convert_attribute(TLVReader& reader, DerWriter& der, MatterIdentity& identity) {
    const uint8_t tag = chip::TLV::TagNumFromTag(reader.GetTag());
    // The flag is stripped before lookup, so tag 0x81 means attribute 1 written as
    // PrintableString.
    const bool printable = (tag & kDnPrintableFlag) != 0;
    const uint8_t attribute = static_cast<uint8_t>(tag & ~kDnPrintableFlag);
    // Each attribute becomes its own single-member SET holding a SEQUENCE of type and value; the
    // two End calls at the bottom close them.
    der.Begin(kDerSet);
    der.Begin(kDerSequence);
    // Operational identities: an unsigned integer that must not carry the printable flag.
    if (attribute >= kDnNodeId && attribute <= kDnNocCat) {
        uint64_t value = 0;
        VerifyOrReturnError(!printable && reader.Get(value) == CHIP_NO_ERROR, fail());
        // The last OID byte is the attribute minus 16, so node id 17 gives 1 and fabric id 21
        // gives 5.
        const uint8_t oid[] = {
            0x2B, 0x06, 0x01, 0x04, 0x01,
            0x82, 0xA2, 0x7C, 0x01, static_cast<uint8_t>(attribute - kDnNodeId + 1)};
        static_assert(sizeof(oid) == sizeof(kOidMatterDnPrefix) + 1);
        der.Oid(oid, sizeof(oid));
        const bool cat = attribute == kDnNocCat;
        // Attribute 22 is written with 8 hex digits, so its value must fit in 32 bits; the others
        // use 16.
        VerifyOrReturnError(!cat || value <= UINT32_MAX, fail());
        write_identity_text(der, value, cat ? 8 : 16);
        note_identity(identity, attribute, value);
    } else {
        chip::CharSpan text;
        VerifyOrReturnError(reader.Get(text) == CHIP_NO_ERROR, fail());
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        if (attribute == 16) {
            der.Oid(kOidDomainComponent, sizeof(kOidDomainComponent));
            der.Primitive(kDerIa5String, bytes, text.size());
        } else {
            // Only attributes 1 to 15 have a non-zero entry; 0 and anything above 22 fail here.
            VerifyOrReturnError(
                attribute < sizeof(kStandardAttribute) && kStandardAttribute[attribute] != 0,
                fail());
            // Attribute 1, for example, becomes the OID bytes 55 04 03.
            const uint8_t oid[] = {0x55, 0x04, kStandardAttribute[attribute]};
            der.Oid(oid, sizeof(oid));
            der.Primitive(printable ? kDerPrintableString : kDerUtf8String, bytes, text.size());
        }
    }
    der.End();
    der.End();
    return CHIP_NO_ERROR;
}

// Reads the name at the given context tag as a TLV list and writes it as a sequence of RDNs, in
// the order the attributes appear. An empty list yields an empty SEQUENCE.
CHIP_ERROR convert_name(TLVReader& reader, uint8_t tag, DerWriter& der, MatterIdentity& identity) {
    CERT_TRY(next(reader, tag));
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_List, fail());
    TLVType outer;
    CERT_TRY(reader.EnterContainer(outer));
    der.Begin(kDerSequence);
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(convert_attribute(reader, der, identity));
    }
    // The loop must end exactly at the list's end; any other reader error fails the name.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, fail());
    der.End();
    CERT_TRY(reader.ExitContainer(outer));
    return CHIP_NO_ERROR;
}

// ---- validity ----

void civil_from_days(int64_t days, int& year, int& month, int& day) {
    // Days since 1970-01-01 to a proleptic Gregorian date.
    days += 719468;
    // Floor division sends days before the shifted origin into the previous era. Worked example
    // for days 0: days becomes 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, giving day
    // 1, month 1 and year 1970.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Writes one validity time. matterSeconds counts from kMatterEpochUnix, and notAfter selects the
// open-ended encoding for zero.
void write_time(DerWriter& der, uint32_t matterSeconds, bool notAfter) {
    char text[16];
    // A notAfter of 0 means no expiry and is written as a fixed 15-character GeneralizedTime; a
    // notBefore of 0 is converted normally.
    if (notAfter && matterSeconds == 0) {
        der.Primitive(kDerGeneralizedTime, reinterpret_cast<const uint8_t*>("99991231235959Z"), 15);
        return;
    }
    constexpr int64_t kMatterEpochUnix = 946684800;
    const int64_t unixSeconds = kMatterEpochUnix + matterSeconds;
    int year = 0, month = 0, day = 0;
    // kMatterEpochUnix is a whole number of days (10957 × 86400). So matterSeconds 90061 lands one
    // day after the epoch day with second 3661, giving hh 1, mm 1, ss 1.
    civil_from_days(unixSeconds / 86400, year, month, day);
    const int64_t second = unixSeconds % 86400;
    const int hh = static_cast<int>(second / 3600);
    const int mm = static_cast<int>(second / 60 % 60);
    const int ss = static_cast<int>(second % 60);
    // Years before 2050 use a 13-byte UTCTime with a two-digit year; later years use a 15-byte
    // GeneralizedTime. A uint32_t input keeps the year at four digits, so text always fits.
    if (year < 2050) {
        std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", year % 100, month, day, hh,
                      mm, ss);
        der.Primitive(kDerUtcTime, reinterpret_cast<const uint8_t*>(text), 13);
    } else {
        std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", year, month, day, hh, mm,
                      ss);
        der.Primitive(kDerGeneralizedTime, reinterpret_cast<const uint8_t*>(text), 15);
    }
}

// ---- extensions ----

void begin_extension(DerWriter& der, const uint8_t* oid, size_t oidLength, bool critical) {
    // Opens an Extension SEQUENCE of OID, a critical BOOLEAN only when true, and an OCTET STRING.
    // The caller writes the value inside the octet string and closes both with end_extension.
    der.Begin(kDerSequence);
    der.Oid(oid, oidLength);
    if (critical) {
        der.Boolean(true);
    }
    der.Begin(kDerOctetString);
}

void end_extension(DerWriter& der) {
    der.End();
    der.End();
}

// Expects a structure with isCa at tag 1 and an optional path length at tag 2.
CHIP_ERROR convert_basic_constraints(TLVReader& reader, DerWriter& der, MatterCertificate& cert) {
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_Structure, fail());
    TLVType outer;
    CERT_TRY(reader.EnterContainer(outer));
    bool isCa = false;
    CERT_TRY(next_value(reader, 1, isCa));
    begin_extension(der, kOidBasicConstraints, sizeof(kOidBasicConstraints), true);
    der.Begin(kDerSequence);
    // DER omits the default FALSE, so a non-CA gets an empty SEQUENCE.
    if (isCa) {
        der.Boolean(true);
    }
    const CHIP_ERROR err = reader.Next();
    if (err == CHIP_NO_ERROR) {
        uint8_t pathLength = 0;
        // A path length is accepted only on a CA and only at tag 2.
        VerifyOrReturnError(reader.GetTag() == chip::TLV::ContextTag(2) &&
                                reader.Get(pathLength) == CHIP_NO_ERROR && isCa,
                            fail());
        der.SmallInteger(pathLength);
    } else if (err != CHIP_ERROR_END_OF_TLV) {
        return fail();
    }
    der.End();
    end_extension(der);
    CERT_TRY(reader.ExitContainer(outer));
    // Set only after the whole extension has converted, so a failure leaves isCa at the false
    // value from the reset in convert.
    cert.isCa = isCa;
    return CHIP_NO_ERROR;
}

// Accepts usage bits 0 to 8, with at least one set, and writes them as a DER BIT STRING with the
// unused-bit count first.
CHIP_ERROR convert_key_usage(TLVReader& reader, DerWriter& der, MatterCertificate& cert) {
    uint16_t usage = 0;
    VerifyOrReturnError(reader.Get(usage) == CHIP_NO_ERROR && usage != 0 && usage < 0x200, fail());
    // X.509 numbers the bits from the most significant bit of the first byte.
    uint8_t bits[2] = {};
    int highest = 0;
    // Bit n of usage becomes X.509 bit n. Usage 0x0021 sets bits 0 and 5, so bits[0] is 0x84,
    // highest is 5, bytes is 1 and the body is 02 84 (two unused bits). Usage 0x0100 gives highest
    // 8, two bytes and the body 07 00 80.
    for (int bit = 0; bit < 9; ++bit) {
        if ((usage & (1u << bit)) != 0) {
            bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | (0x80 >> (bit % 8)));
            highest = bit;
        }
    }
    // Bytes past the highest set bit are dropped, which keeps the encoding minimal.
    const uint8_t bytes = static_cast<uint8_t>(highest / 8 + 1);
    const uint8_t body[3] = {static_cast<uint8_t>(7 - highest % 8), bits[0], bits[1]};
    begin_extension(der, kOidKeyUsage, sizeof(kOidKeyUsage), true);
    der.Primitive(kDerBitString, body, 1u + bytes);
    end_extension(der);
    cert.keyUsage = usage;
    return CHIP_NO_ERROR;
}

// Converts an array of compact purpose ids into a critical ExtendedKeyUsage. An empty array gives
// an empty SEQUENCE, and a repeated id is written again.
CHIP_ERROR convert_extended_key_usage(TLVReader& reader, DerWriter& der) {
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_Array, fail());
    TLVType outer;
    CERT_TRY(reader.EnterContainer(outer));
    begin_extension(der, kOidExtendedKeyUsage, sizeof(kOidExtendedKeyUsage), true);
    der.Begin(kDerSequence);
    // Key purpose ids 1..6 of the compact form stand for .1, .2, .3, .4, .8 and .9.
    constexpr uint8_t kPurpose[] = {0, 1, 2, 3, 4, 8, 9};
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        uint8_t purpose = 0;
        // 0 and anything above 6 have no entry in kPurpose and fail.
        VerifyOrReturnError(reader.Get(purpose) == CHIP_NO_ERROR && purpose >= 1 && purpose <= 6,
                            fail());
        uint8_t oid[sizeof(kOidKeyPurposePrefix) + 1];
        std::memcpy(oid, kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix));
        oid[sizeof(kOidKeyPurposePrefix)] = kPurpose[purpose];
        der.Oid(oid, sizeof(oid));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, fail());
    der.End();
    end_extension(der);
    CERT_TRY(reader.ExitContainer(outer));
    return CHIP_NO_ERROR;
}

// Key ids must be exactly kKeyIdLength bytes; out receives them only on success.
CHIP_ERROR read_key_id(TLVReader& reader, uint8_t* out) {
    ByteSpan id;
    VerifyOrReturnError(reader.Get(id) == CHIP_NO_ERROR && id.size() == kKeyIdLength, fail());
    std::memcpy(out, id.data(), kKeyIdLength);
    return CHIP_NO_ERROR;
}

// Dispatches on the extension's context tag, and an unknown tag rejects the whole certificate. A
// repeated key id extension overwrites the stored id.
CHIP_ERROR convert_extension(TLVReader& reader, DerWriter& der, MatterCertificate& cert) {
    switch (chip::TLV::TagNumFromTag(reader.GetTag())) {
        case kExtBasicConstraints:
            return convert_basic_constraints(reader, der, cert);
        case kExtKeyUsage:
            return convert_key_usage(reader, der, cert);
        case kExtExtendedKeyUsage:
            return convert_extended_key_usage(reader, der);
        case kExtSubjectKeyId:
            ReturnErrorOnFailure(read_key_id(reader, cert.subjectKeyId));
            begin_extension(der, kOidSubjectKeyId, sizeof(kOidSubjectKeyId), false);
            der.Primitive(kDerOctetString, cert.subjectKeyId, kKeyIdLength);
            end_extension(der);
            return CHIP_NO_ERROR;
        case kExtAuthorityKeyId:
            ReturnErrorOnFailure(read_key_id(reader, cert.authorityKeyId));
            begin_extension(der, kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId), false);
            der.Begin(kDerSequence);
            // Context-specific [0] primitive tag holding the key identifier inside
            // AuthorityKeyIdentifier.
            der.Primitive(0x80, cert.authorityKeyId, kKeyIdLength);
            der.End();
            end_extension(der);
            return CHIP_NO_ERROR;
        // The byte string is appended verbatim inside the extensions sequence, so it must already
        // be one complete DER Extension.
        case kExtFuture: {
            ByteSpan extension;
            VerifyOrReturnError(reader.Get(extension) == CHIP_NO_ERROR, fail());
            der.Raw(extension.data(), extension.size());
            return CHIP_NO_ERROR;
        }
        default:
            return fail();
    }
}

CHIP_ERROR convert_extensions(TLVReader& reader, DerWriter& der, MatterCertificate& cert) {
    CERT_TRY(next(reader, kTagExtensions));
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_List, fail());
    TLVType outer;
    CERT_TRY(reader.EnterContainer(outer));
    // Explicit [3] wrapper that TBSCertificate puts around its extensions sequence.
    der.Begin(0xA3);
    der.Begin(kDerSequence);
    CHIP_ERROR err;
    while ((err = reader.Next()) == CHIP_NO_ERROR) {
        ReturnErrorOnFailure(convert_extension(reader, der, cert));
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, fail());
    der.End();
    der.End();
    CERT_TRY(reader.ExitContainer(outer));
    return CHIP_NO_ERROR;
}

// Reads algorithm, curve and key in that order, then writes SubjectPublicKeyInfo.
CHIP_ERROR convert_public_key(TLVReader& reader, DerWriter& der, MatterCertificate& cert) {
    uint8_t keyAlgo = 0;
    uint8_t curve = 0;
    ByteSpan key;
    CERT_TRY(next_value(reader, kTagKeyAlgo, keyAlgo));
    CERT_TRY(next_value(reader, kTagCurve, curve));
    CERT_TRY(next_value(reader, kTagPublicKey, key));
    // Only a 65-byte uncompressed P-256 point (leading 0x04) is accepted, so the copy below always
    // fills publicKey exactly.
    VerifyOrReturnError(keyAlgo == kEcPublicKey && curve == kPrime256v1 &&
                            key.size() == chip::Crypto::kP256_PublicKey_Length && key[0] == 0x04,
                        fail());
    std::memcpy(cert.publicKey, key.data(), key.size());
    der.Begin(kDerSequence);
    der.Begin(kDerSequence);
    der.Oid(kOidEcPublicKey, sizeof(kOidEcPublicKey));
    der.Oid(kOidPrime256v1, sizeof(kOidPrime256v1));
    der.End();
    der.Begin(kDerBitString);
    const uint8_t noUnusedBits = 0;
    // Leading BIT STRING byte: zero unused bits, followed by the raw key.
    der.Raw(&noUnusedBits, 1);
    der.Raw(key.data(), key.size());
    der.End();
    der.End();
    return CHIP_NO_ERROR;
}

// Walks the certificate once: fills `cert` and writes the TBSCertificate to `der`.
CHIP_ERROR convert(ByteSpan tlv, MatterCertificate& cert, DerWriter& der) {
    // Empty input, or input longer than kMaxCertificateTlv bytes, is rejected before any parsing.
    VerifyOrReturnError(tlv.size() > 0 && tlv.size() <= kMaxCertificateTlv, fail());
    // Reset so that fields of an absent extension keep their defaults, which same_identity and the
    // key usage checks rely on.
    cert = MatterCertificate();
    TLVReader reader;
    reader.Init(tlv);
    CERT_TRY(reader.Next());
    VerifyOrReturnError(reader.GetType() == chip::TLV::kTLVType_Structure, fail());
    TLVType outer;
    CERT_TRY(reader.EnterContainer(outer));
    der.Begin(kDerSequence);
    // Explicit [0] holding INTEGER 2, the value DER uses for version 3.
    const uint8_t version[] = {0x02, 0x01, 0x02};
    der.Begin(0xA0);
    der.Raw(version, sizeof(version));
    der.End();
    ByteSpan serial;
    CERT_TRY(next_value(reader, kTagSerial, serial));
    // The serial must be 1 to 20 bytes and is copied into the INTEGER content byte for byte.
    VerifyOrReturnError(serial.size() > 0 && serial.size() <= 20, fail());
    der.Primitive(0x02, serial.data(), serial.size());
    uint8_t sigAlgo = 0;
    CERT_TRY(next_value(reader, kTagSigAlgo, sigAlgo));
    VerifyOrReturnError(sigAlgo == kEcdsaWithSha256, fail());
    // The AlgorithmIdentifier holds only the OID, with no parameters.
    der.Begin(kDerSequence);
    der.Oid(kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256));
    der.End();
    ReturnErrorOnFailure(convert_name(reader, kTagIssuer, der, cert.issuer));
    CERT_TRY(next_value(reader, kTagNotBefore, cert.notBefore));
    CERT_TRY(next_value(reader, kTagNotAfter, cert.notAfter));
    der.Begin(kDerSequence);
    write_time(der, cert.notBefore, false);
    write_time(der, cert.notAfter, true);
    der.End();
    ReturnErrorOnFailure(convert_name(reader, kTagSubject, der, cert.subject));
    ReturnErrorOnFailure(convert_public_key(reader, der, cert));
    ReturnErrorOnFailure(convert_extensions(reader, der, cert));
    // Closes the TBSCertificate; the signature that follows lies outside the bytes it covers.
    der.End();
    ByteSpan signature;
    CERT_TRY(next_value(reader, kTagSignature, signature));
    // Only the raw r||s size is accepted.
    VerifyOrReturnError(signature.size() == sizeof(cert.signature), fail());
    std::memcpy(cert.signature, signature.data(), signature.size());
    // Anything after the signature rejects the certificate.
    VerifyOrReturnError(reader.Next() == CHIP_ERROR_END_OF_TLV, fail());
    CERT_TRY(reader.ExitContainer(outer));
    // Writer state is checked once, after all writes. If Ok() is false, the result is
    // CHIP_ERROR_BUFFER_TOO_SMALL even though the TLV parsed and cert is filled.
    return der.Ok() ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

// Compares every flag and every value. Absent ids stay 0 from the reset, so two names that both
// lack an id still match on it.
bool same_identity(const MatterIdentity& a, const MatterIdentity& b) {
    return a.hasNodeId == b.hasNodeId && a.nodeId == b.nodeId && a.hasFabricId == b.hasFabricId &&
           a.fabricId == b.fabricId && a.hasRcacId == b.hasRcacId && a.rcacId == b.rcacId &&
           a.hasIcacId == b.hasIcacId && a.icacId == b.icacId;
}

constexpr uint16_t kKeyCertSign = 0x0020;
constexpr uint16_t kDigitalSignature = 0x0001;

// `child` names `parent` as its issuer and was signed by it.
CHIP_ERROR check_link(ByteSpan childTlv, const MatterCertificate& child,
                      const MatterCertificate& parent) {
    // The parent must be a CA whose key usage allows certificate signing (bit 0x0020).
    VerifyOrReturnError(parent.isCa && (parent.keyUsage & kKeyCertSign) != 0, fail());
    VerifyOrReturnError(same_identity(child.issuer, parent.subject), fail());
    VerifyOrReturnError(std::memcmp(child.authorityKeyId, parent.subjectKeyId, kKeyIdLength) == 0,
                        fail());
    // Rebuilds the child's TBS a second time inside VerifySignedBy to check the signature with the
    // parent's key.
    return VerifySignedBy(childTlv, parent.publicKey);
}

}  // namespace

// The DER is built into stack scratch and discarded; only the decoded fields reach out, which may
// be partly filled on failure.
CHIP_ERROR DecodeCertificate(ByteSpan tlv, MatterCertificate& out) {
    uint8_t scratch[kMaxTbsDer];
    DerWriter der(scratch, sizeof(scratch));
    return convert(tlv, out, der);
}

CHIP_ERROR BuildTbsDer(ByteSpan tlv, chip::MutableByteSpan& out) {
    MatterCertificate cert;
    DerWriter der(out.data(), out.size());
    ReturnErrorOnFailure(convert(tlv, cert, der));
    // out is shortened to the DER length only on success; on failure its size is left unchanged.
    out.reduce_size(der.Length());
    return CHIP_NO_ERROR;
}

// issuerKey must point to kP256_PublicKey_Length bytes of uncompressed key.
CHIP_ERROR VerifySignedBy(ByteSpan child, const uint8_t* issuerKey) {
    uint8_t tbs[kMaxTbsDer];
    MatterCertificate cert;
    DerWriter der(tbs, sizeof(tbs));
    ReturnErrorOnFailure(convert(child, cert, der));
    chip::Crypto::P256PublicKey key(ByteSpan(issuerKey, chip::Crypto::kP256_PublicKey_Length));
    chip::Crypto::P256ECDSASignature signature;
    // The stored signature is raw r||s, the form the P-256 verifier checks.
    std::memcpy(signature.Bytes(), cert.signature, sizeof(cert.signature));
    signature.SetLength(sizeof(cert.signature));
    // Any verifier failure, including a malformed key, is reported as
    // CHIP_ERROR_INVALID_SIGNATURE.
    return key.ECDSA_validate_msg_signature(tbs, der.Length(), signature) == CHIP_NO_ERROR
               ? CHIP_NO_ERROR
               : CHIP_ERROR_INVALID_SIGNATURE;
}

// A root must be a certificate-signing CA with a root id and no node id. It must also name itself
// as issuer and carry a signature made by its own key.
CHIP_ERROR VerifyRoot(ByteSpan rcac, MatterCertificate& outRoot) {
    ReturnErrorOnFailure(DecodeCertificate(rcac, outRoot));
    VerifyOrReturnError(outRoot.isCa && outRoot.subject.hasRcacId && !outRoot.subject.hasNodeId &&
                            same_identity(outRoot.issuer, outRoot.subject) &&
                            (outRoot.keyUsage & kKeyCertSign) != 0,
                        fail());
    return VerifySignedBy(rcac, outRoot.publicKey);
}

CHIP_ERROR VerifyChain(ByteSpan rcac, ByteSpan icac, ByteSpan noc, MatterCertificate& outNoc) {
    MatterCertificate root;
    ReturnErrorOnFailure(VerifyRoot(rcac, root));
    // With no intermediate, the root itself issues the node certificate.
    MatterCertificate issuer = root;
    if (!icac.empty()) {
        MatterCertificate intermediate;
        ReturnErrorOnFailure(DecodeCertificate(icac, intermediate));
        // The intermediate must carry an intermediate id and no node id before its link to the
        // root is checked.
        VerifyOrReturnError(intermediate.subject.hasIcacId && !intermediate.subject.hasNodeId,
                            fail());
        ReturnErrorOnFailure(check_link(icac, intermediate, root));
        issuer = intermediate;
    }
    // outNoc is filled before the remaining checks, so its contents count only when the call
    // succeeds.
    ReturnErrorOnFailure(DecodeCertificate(noc, outNoc));
    // The node must not be a CA, must name both a node and a fabric, and must have the
    // digital-signature bit (0x0001).
    VerifyOrReturnError(!outNoc.isCa && outNoc.subject.hasNodeId && outNoc.subject.hasFabricId &&
                            (outNoc.keyUsage & kDigitalSignature) != 0,
                        fail());
    // Every CA that names a fabric names the node's.
    VerifyOrReturnError(
        !issuer.subject.hasFabricId || issuer.subject.fabricId == outNoc.subject.fabricId, fail());
    // With no intermediate, issuer equals root and this repeats the check above.
    VerifyOrReturnError(
        !root.subject.hasFabricId || root.subject.fabricId == outNoc.subject.fabricId, fail());
    // The node must be issued and signed by the intermediate when present, otherwise by the root.
    return check_link(noc, outNoc, issuer);
}

}  // namespace matter_net::credentials
