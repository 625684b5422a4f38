/*
 * Answers multicast DNS queries for a commissionable Matter node and for a set of operational
 * instances, and builds unsolicited announcements. Answer parses each question with read_name,
 * then select and select_operational mark the wanted records in two flag sets. write_records and
 * write_operational then emit them through PacketBuilder, which writes records and patches the
 * header counts in place. Records a resolver will need next (SRV, TXT, addresses) go out as
 * additional records. Advertise and AdvertiseOperational store copies of the node data, which
 * Answer and Announce later read; until one of them is called, Answer returns 0.
 */
#include "dnssd/mdns_responder.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "transport/wire.h"

namespace matter_net {
namespace {

constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
// Top bit of the class field; it is set on unique records (SRV, TXT, AAAA) and masked off when
// questions are parsed.
constexpr uint16_t kCacheFlush = 0x8000;
constexpr size_t kMaxLabels = 8;
constexpr size_t kMaxNameText = 256;

// A domain name as labels, e.g. {"_L3840", "_sub", "_matterc", "_udp", "local"}.
struct Name {
    // Each label holds up to 63 characters plus NUL, the largest a DNS label length byte allows.
    char text[kMaxLabels][64] = {};
    size_t count = 0;

    // Labels past the eighth are silently dropped, and longer labels are truncated by snprintf to
    // 63 characters.
    Name& Add(const char* label) {
        if (count < kMaxLabels) {
            std::snprintf(text[count++], sizeof(text[0]), "%s", label);
        }
        return *this;
    }
    // Names match only with the same label count and each label equal ignoring ASCII case, as DNS
    // names compare.
    bool operator==(const Name& other) const {
        if (count != other.count) {
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            if (strcasecmp(text[i], other.text[i]) != 0) {
                return false;
            }
        }
        return true;
    }
};

Name service_name() {
    return Name().Add("_matterc").Add("_udp").Add("local");
}

Name subtype_name(const char* subtype) {
    return Name().Add(subtype).Add("_sub").Add("_matterc").Add("_udp").Add("local");
}

Name instance_name(const CommissionableNode& node) {
    return Name().Add(node.instanceName).Add("_matterc").Add("_udp").Add("local");
}

Name host_name(const CommissionableNode& node) {
    return Name().Add(node.hostName).Add("local");
}

Name enumeration_name() {
    return Name().Add("_services").Add("_dns-sd").Add("_udp").Add("local");
}

// Reads a possibly compressed name at `offset` of `packet`; returns the offset after it in
// the question (0 on a malformed name).
size_t read_name(chip::ByteSpan packet, size_t offset, Name& out) {
    // Stays 0 until the first compression pointer. After that it holds the position just past that
    // pointer, which is where the question continues.
    size_t end = 0;
    for (int jumps = 0; jumps < 16; ++jumps) {
        if (offset >= packet.size()) {
            return 0;
        }
        const uint8_t length = packet[offset];
        if (length == 0) {
            // Example: "\x05local\x00" at offset 12 returns 19; if instead a pointer C0 0C sits at
            // offset 30, the labels are read from 12 and 32 is returned.
            return end != 0 ? end : offset + 1;
        }
        if ((length & 0xC0) == 0xC0) {
            if (offset + 1 >= packet.size()) {
                return 0;
            }
            if (end == 0) {
                end = offset + 2;
            }
            // The pointer target is the low 6 bits of the first byte and the whole second byte, a
            // 14-bit offset.
            offset = static_cast<size_t>(length & 0x3F) << 8 | packet[offset + 1];
            continue;
        }
        // Label lengths with only one of the top two bits set are reserved, so they are rejected.
        // A label that runs past the packet, or a ninth label, also makes the name malformed.
        if ((length & 0xC0) != 0 || offset + 1 + length > packet.size() ||
            out.count == kMaxLabels) {
            return 0;
        }
        std::memcpy(out.text[out.count], packet.data() + offset + 1, length);
        out.text[out.count][length] = '\0';
        ++out.count;
        offset += 1 + length;
        // Ordinary labels undo the loop's increment, so only pointers use up the 16 allowed
        // iterations. This stops pointer loops while still allowing long names.
        --jumps;  // only pointers count against the loop limit
    }
    return 0;
}

class PacketBuilder {
  public:
    explicit PacketBuilder(chip::MutableByteSpan out) : mWriter(out), mOut(out) {}

    // Writes the six 16-bit header fields as zeros, then patches id, flags and question count. The
    // answer and additional counts start at 0 and are bumped by Finish.
    void Header(uint16_t id, uint16_t questions) {
        mWriter.U16(0).U16(0).U16(0).U16(0).U16(0).U16(0);
        Put16(0, id);
        Put16(2, 0x8400);  // response, authoritative
        Put16(4, questions);
    }
    // Writes the name uncompressed, label by label, ending with the zero root label.
    void Name(const struct Name& name) {
        for (size_t i = 0; i < name.count; ++i) {
            const size_t length = std::strlen(name.text[i]);
            mWriter.U8(static_cast<uint8_t>(length))
                .Bytes(reinterpret_cast<const uint8_t*>(name.text[i]), length);
        }
        mWriter.U8(0);
    }
    void Question(const struct Name& name, uint16_t type, uint16_t klass) {
        Name(name);
        Big16(type);
        Big16(klass);
    }
    // Starts a record; Finish() fills in its data length.
    void Record(const struct Name& name, uint16_t type, bool unique, uint32_t ttl) {
        Name(name);
        Big16(type);
        Big16(static_cast<uint16_t>(kClassIn | (unique ? kCacheFlush : 0)));
        Big16(static_cast<uint16_t>(ttl >> 16));
        Big16(static_cast<uint16_t>(ttl));
        mLengthAt = mWriter.Length();
        Big16(0);
    }
    void Finish(bool answer) {
        // Data length is everything written after the 2-byte placeholder. The answer count sits at
        // header offset 6 and the additional count at offset 10.
        Put16(mLengthAt, static_cast<uint16_t>(mWriter.Length() - mLengthAt - 2));
        const size_t counter = answer ? 6 : 10;
        Put16(counter, static_cast<uint16_t>(Get16(counter) + 1));
    }
    void Big16(uint16_t value) { mWriter.U8(static_cast<uint8_t>(value >> 8)).U8(value & 0xFF); }
    void Bytes(const uint8_t* data, size_t size) { mWriter.Bytes(data, size); }
    void Text(const char* text) {
        const size_t length = std::strlen(text);
        mWriter.U8(static_cast<uint8_t>(length))
            .Bytes(reinterpret_cast<const uint8_t*>(text), length);
    }
    // Reports 0 when any write overran the buffer, so a response that did not fit is not sent at
    // all.
    size_t Length() const { return mWriter.Ok() ? mWriter.Length() : 0; }

  private:
    void Put16(size_t at, uint16_t value) {
        // Patching is skipped once the writer has failed, so header counts never change for a
        // truncated packet.
        if (mWriter.Ok() && at + 1 < mOut.size()) {
            mOut[at] = static_cast<uint8_t>(value >> 8);
            mOut[at + 1] = static_cast<uint8_t>(value);
        }
    }
    uint16_t Get16(size_t at) const {
        return at + 1 < mOut.size() ? static_cast<uint16_t>(mOut[at] << 8 | mOut[at + 1]) : 0;
    }

    WireWriter mWriter;
    chip::MutableByteSpan mOut;
    size_t mLengthAt = 0;
};

// Which records a response carries.
struct Selection {
    bool servicePtr = false;
    bool longPtr = false;
    bool shortPtr = false;
    bool modePtr = false;
    bool vendorPtr = false;
    bool enumeration = false;
    bool srv = false;
    bool txt = false;
    bool aaaa = false;
    bool Any() const {
        return servicePtr || longPtr || shortPtr || modePtr || vendorPtr || enumeration || srv ||
               txt || aaaa;
    }
};

struct Subtypes {
    char longSubtype[8];
    char shortSubtype[8];
    char vendorSubtype[8];
    explicit Subtypes(const CommissionableNode& node) {
        // The long discriminator is kept to 12 bits, and the short subtype is its top 4 bits. For
        // example, discriminator 3840 (0xF00) gives "_L3840" and "_S15".
        std::snprintf(longSubtype, sizeof(longSubtype), "_L%u", node.longDiscriminator & 0xFFFu);
        std::snprintf(shortSubtype, sizeof(shortSubtype), "_S%u",
                      (node.longDiscriminator >> 8) & 0xFu);
        std::snprintf(vendorSubtype, sizeof(vendorSubtype), "_V%u", node.vendorId);
    }
};

// Each key=value pair becomes one length-prefixed TXT string. DT is left out when zero and DN when
// empty, and longer entries are cut to 63 characters.
void write_txt(PacketBuilder& packet, const CommissionableNode& node) {
    char entry[64];
    std::snprintf(entry, sizeof(entry), "D=%u", node.longDiscriminator & 0xFFFu);
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "CM=%u", node.commissioningMode);
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "VP=%u+%u", node.vendorId, node.productId);
    packet.Text(entry);
    if (node.deviceType != 0) {
        std::snprintf(entry, sizeof(entry), "DT=%lu", static_cast<unsigned long>(node.deviceType));
        packet.Text(entry);
    }
    if (node.deviceName[0] != '\0') {
        std::snprintf(entry, sizeof(entry), "DN=%s", node.deviceName);
        packet.Text(entry);
    }
    std::snprintf(entry, sizeof(entry), "SII=%lu", static_cast<unsigned long>(node.sessionIdleMs));
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "SAI=%lu",
                  static_cast<unsigned long>(node.sessionActiveMs));
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "SAT=%u", node.sessionActiveThresholdMs);
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "PH=%u", node.pairingHint);
    packet.Text(entry);
}

void write_records(PacketBuilder& packet, const CommissionableNode& node, const Selection& pick,
                   bool answers, uint32_t ttlScale) {
    // Subtype labels and the instance name are derived from the node on every call, so they always
    // reflect the current node data.
    const Subtypes subtypes(node);
    const struct Name instance = instance_name(node);
    auto ptr = [&](const struct Name& owner) {
        // A ttlScale of 0 gives TTL 0 for every record, which is how Announce builds goodbye
        // packets.
        packet.Record(owner, kTypePtr, false, MdnsResponder::kServiceTtl * ttlScale);
        packet.Name(instance);
        packet.Finish(answers);
    };
    if (pick.servicePtr) {
        ptr(service_name());
    }
    if (pick.longPtr) {
        ptr(subtype_name(subtypes.longSubtype));
    }
    if (pick.shortPtr) {
        ptr(subtype_name(subtypes.shortSubtype));
    }
    if (pick.modePtr) {
        ptr(subtype_name("_CM"));
    }
    if (pick.vendorPtr) {
        ptr(subtype_name(subtypes.vendorSubtype));
    }
    if (pick.enumeration) {
        packet.Record(enumeration_name(), kTypePtr, false, MdnsResponder::kServiceTtl * ttlScale);
        packet.Name(service_name());
        packet.Finish(answers);
    }
    if (pick.srv) {
        // SRV data is priority 0, weight 0, the node's port, then the host name as target.
        packet.Record(instance, kTypeSrv, true, MdnsResponder::kHostTtl * ttlScale);
        packet.Big16(0);
        packet.Big16(0);
        packet.Big16(node.port);
        packet.Name(host_name(node));
        packet.Finish(answers);
    }
    if (pick.txt) {
        packet.Record(instance, kTypeTxt, true, MdnsResponder::kServiceTtl * ttlScale);
        write_txt(packet, node);
        packet.Finish(answers);
    }
    if (pick.aaaa) {
        // One AAAA record per stored address, all owned by the host name.
        for (size_t i = 0; i < node.addressCount; ++i) {
            packet.Record(host_name(node), kTypeAaaa, true, MdnsResponder::kHostTtl * ttlScale);
            packet.Bytes(node.addresses[i], 16);
            packet.Finish(answers);
        }
    }
}

bool type_matches(uint16_t asked, uint16_t type) {
    // A question of type ANY (255) matches every record type.
    return asked == type || asked == kTypeAny;
}

// Adds to `pick` what answers the question (name, type).
void select(const CommissionableNode& node, const struct Name& name, uint16_t type,
            Selection& pick) {
    const Subtypes subtypes(node);
    if (type_matches(type, kTypePtr)) {
        pick.servicePtr |= name == service_name();
        pick.longPtr |= name == subtype_name(subtypes.longSubtype);
        pick.shortPtr |= name == subtype_name(subtypes.shortSubtype);
        // The _CM subtype is only answered while the node reports a nonzero commissioning mode,
        // matching what Announce advertises.
        pick.modePtr |= node.commissioningMode != 0 && name == subtype_name("_CM");
        pick.vendorPtr |= name == subtype_name(subtypes.vendorSubtype);
        pick.enumeration |= name == enumeration_name();
    }
    // SRV and TXT are owned by the instance name, and AAAA by the host name, so the name decides
    // which record set a question can hit.
    if (name == instance_name(node)) {
        pick.srv |= type_matches(type, kTypeSrv);
        pick.txt |= type_matches(type, kTypeTxt);
    }
    if (name == host_name(node)) {
        pick.aaaa |= type_matches(type, kTypeAaaa);
    }
}

// ---- the operational service ----

struct OperationalSelection {
    bool ptr[MdnsResponder::kMaxOperational] = {};
    bool srv[MdnsResponder::kMaxOperational] = {};
    bool txt[MdnsResponder::kMaxOperational] = {};
    bool enumeration = false;
    bool aaaa = false;
    bool Any() const {
        for (size_t i = 0; i < MdnsResponder::kMaxOperational; ++i) {
            if (ptr[i] || srv[i] || txt[i]) {
                return true;
            }
        }
        return enumeration || aaaa;
    }
    bool Pointed() const {
        for (bool pointed : ptr) {
            if (pointed) {
                return true;
            }
        }
        return false;
    }
};

Name operational_service() {
    return Name().Add("_matter").Add("_tcp").Add("local");
}

Name operational_subtype(const OperationalInstance& instance) {
    char label[20];
    std::snprintf(label, sizeof(label), "_I%s", instance.compressedFabricId);
    return Name().Add(label).Add("_sub").Add("_matter").Add("_tcp").Add("local");
}

Name operational_instance(const OperationalInstance& instance) {
    char label[40];
    std::snprintf(label, sizeof(label), "%s-%s", instance.compressedFabricId, instance.nodeId);
    return Name().Add(label).Add("_matter").Add("_tcp").Add("local");
}

void select_operational(const OperationalInstance* instances, size_t count,
                        const CommissionableNode& host, const struct Name& name, uint16_t type,
                        OperationalSelection& pick) {
    for (size_t i = 0; i < count; ++i) {
        if (type_matches(type, kTypePtr)) {
            // A question for the generic _matter._tcp name selects every instance, while a fabric
            // subtype selects only the instances whose compressed fabric id gives that label.
            pick.ptr[i] |=
                name == operational_service() || name == operational_subtype(instances[i]);
        }
        if (name == operational_instance(instances[i])) {
            pick.srv[i] |= type_matches(type, kTypeSrv);
            pick.txt[i] |= type_matches(type, kTypeTxt);
        }
    }
    if (type_matches(type, kTypePtr)) {
        // The enumeration record and the host addresses are offered only when at least one
        // operational instance exists.
        pick.enumeration |= count > 0 && name == enumeration_name();
    }
    pick.aaaa |= count > 0 && name == host_name(host) && type_matches(type, kTypeAaaa);
}

void write_operational_txt(PacketBuilder& packet, const CommissionableNode& host) {
    char entry[32];
    std::snprintf(entry, sizeof(entry), "SII=%lu", static_cast<unsigned long>(host.sessionIdleMs));
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "SAI=%lu",
                  static_cast<unsigned long>(host.sessionActiveMs));
    packet.Text(entry);
    std::snprintf(entry, sizeof(entry), "SAT=%u", host.sessionActiveThresholdMs);
    packet.Text(entry);
}

void write_operational(PacketBuilder& packet, const OperationalInstance* instances, size_t count,
                       const CommissionableNode& host, const OperationalSelection& pick,
                       bool answers, uint32_t ttlScale) {
    for (size_t i = 0; i < count; ++i) {
        const struct Name instance = operational_instance(instances[i]);
        // A pointed instance always gets both PTRs, from the generic service and from its fabric
        // subtype, whichever name was asked.
        if (pick.ptr[i]) {
            for (const struct Name& owner :
                 {operational_service(), operational_subtype(instances[i])}) {
                packet.Record(owner, kTypePtr, false, MdnsResponder::kServiceTtl * ttlScale);
                packet.Name(instance);
                packet.Finish(answers);
            }
        }
        if (pick.srv[i]) {
            packet.Record(instance, kTypeSrv, true, MdnsResponder::kHostTtl * ttlScale);
            packet.Big16(0);
            packet.Big16(0);
            packet.Big16(host.port);
            packet.Name(host_name(host));
            packet.Finish(answers);
        }
        if (pick.txt[i]) {
            packet.Record(instance, kTypeTxt, true, MdnsResponder::kServiceTtl * ttlScale);
            write_operational_txt(packet, host);
            packet.Finish(answers);
        }
    }
    if (pick.enumeration) {
        packet.Record(enumeration_name(), kTypePtr, false, MdnsResponder::kServiceTtl * ttlScale);
        packet.Name(operational_service());
        packet.Finish(answers);
    }
    if (pick.aaaa) {
        for (size_t i = 0; i < host.addressCount; ++i) {
            packet.Record(host_name(host), kTypeAaaa, true, MdnsResponder::kHostTtl * ttlScale);
            packet.Bytes(host.addresses[i], 16);
            packet.Finish(answers);
        }
    }
}

// What a resolver needs after the records of `pick`: the instances' SRV and TXT, the addresses.
OperationalSelection operational_extra(const OperationalSelection& pick, bool addressesSent) {
    OperationalSelection extra;
    bool any = false;
    for (size_t i = 0; i < MdnsResponder::kMaxOperational; ++i) {
        // A pointed instance gets its SRV and TXT as additional records unless they were already
        // answered.
        extra.srv[i] = pick.ptr[i] && !pick.srv[i];
        extra.txt[i] = pick.ptr[i] && !pick.txt[i];
        any |= pick.ptr[i] || pick.srv[i];
    }
    // Addresses are added only if some instance was pointed to or its SRV sent, and only if no
    // AAAA set has gone out yet in this packet.
    extra.aaaa = any && !pick.aaaa && !addressesSent;
    return extra;
}

}  // namespace

void MdnsResponder::AdvertiseOperational(const CommissionableNode& host,
                                         const OperationalInstance* instances, size_t count) {
    mHost = host;
    // Instances beyond kMaxOperational are dropped. Each call replaces the previous set and host
    // entirely.
    mOperationalCount = count < kMaxOperational ? count : kMaxOperational;
    for (size_t i = 0; i < mOperationalCount; ++i) {
        mOperational[i] = instances[i];
    }
}

void MdnsResponder::Advertise(const CommissionableNode& node) {
    mNode = node;
    mAdvertising = true;
}

size_t MdnsResponder::Answer(chip::ByteSpan query, chip::MutableByteSpan out,
                             bool legacyUnicast) const {
    // Shorter than a DNS header; this counts as malformed in mMalformed, which Answer can update
    // despite being const.
    if (query.size() < 12) {
        ++mMalformed;
        return 0;
    }
    if (!mAdvertising && mOperationalCount == 0) {
        return 0;
    }
    // DNS is big-endian.
    const uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
    const uint8_t flags = query[2];
    const uint16_t questions = static_cast<uint16_t>(query[4] << 8 | query[5]);
    // Bit 0x80 marks a response and bits 0x78 hold the opcode, so only standard queries (opcode 0)
    // are answered.
    if ((flags & 0x80) != 0 || (flags & 0x78) != 0) {
        return 0;  // a response, or not a standard query
    }
    Selection pick;
    OperationalSelection operational;
    struct Name firstName;
    uint16_t firstType = 0;
    size_t offset = 12;
    for (uint16_t i = 0; i < questions; ++i) {
        struct Name name;
        offset = read_name(query, offset, name);
        if (offset == 0 || offset + 4 > query.size()) {
            ++mMalformed;
            return 0;
        }
        const uint16_t type = static_cast<uint16_t>(query[offset] << 8 | query[offset + 1]);
        const uint16_t klass =
            static_cast<uint16_t>((query[offset + 2] << 8 | query[offset + 3]) & 0x7FFF);
        offset += 4;
        // Class ANY is also 255, which is why kTypeAny doubles as that class value.
        if (klass != kClassIn && klass != kTypeAny) {
            continue;
        }
        const bool before = pick.Any() || operational.Any();
        if (mAdvertising) {
            select(mNode, name, type, pick);
        }
        select_operational(mOperational, mOperationalCount, mHost, name, type, operational);
        // The question echoed in a legacy unicast reply is question 0, unless that one selected
        // nothing and a later one did; then it is the first later question that did. A question
        // skipped for its class does not update it.
        if (i == 0 || (!before && (pick.Any() || operational.Any()))) {
            firstName = name;
            firstType = type;
        }
    }
    if (!pick.Any() && !operational.Any()) {
        return 0;
    }
    PacketBuilder packet(out);
    // A legacy unicast reply echoes the query id and one question; a multicast reply uses id 0 and
    // no questions.
    packet.Header(legacyUnicast ? id : 0, legacyUnicast ? 1 : 0);
    if (legacyUnicast) {
        packet.Question(firstName, firstType, kClassIn);
    }
    write_records(packet, mNode, pick, true, 1);
    write_operational(packet, mOperational, mOperationalCount, mHost, operational, true, 1);
    // What a resolver needs next comes along as additional records.
    Selection extra;
    // Only subtype and service PTRs count here; an enumeration PTR does not pull in SRV, TXT or
    // addresses.
    const bool pointed =
        pick.servicePtr || pick.longPtr || pick.shortPtr || pick.modePtr || pick.vendorPtr;
    extra.srv = pointed && !pick.srv;
    extra.txt = pointed && !pick.txt;
    extra.aaaa = (pointed || pick.srv) && !pick.aaaa;
    write_records(packet, mNode, extra, false, 1);
    // Tells the operational pass whether an AAAA set is already in the packet, so a second set is
    // not added.
    const bool addressesSent = pick.aaaa || extra.aaaa;
    write_operational(packet, mOperational, mOperationalCount, mHost,
                      operational_extra(operational, addressesSent), false, 1);
    return packet.Length();
}

size_t MdnsResponder::Announce(chip::MutableByteSpan out, bool goodbye) const {
    PacketBuilder packet(out);
    packet.Header(0, 0);
    if (mAdvertising) {
        Selection all;
        // Announcements carry every commissionable record, but the _CM subtype PTR is included
        // only while commissioning mode is nonzero.
        all.servicePtr = all.longPtr = all.shortPtr = all.vendorPtr = all.enumeration = true;
        all.modePtr = mNode.commissioningMode != 0;
        all.srv = all.txt = all.aaaa = true;
        write_records(packet, mNode, all, true, goodbye ? 0 : 1);
    }
    OperationalSelection operational;
    for (size_t i = 0; i < mOperationalCount; ++i) {
        operational.ptr[i] = operational.srv[i] = operational.txt[i] = true;
    }
    // When the commissionable node is advertised its AAAA set is already written above, so the
    // operational pass adds the addresses only when it runs alone.
    operational.aaaa = mOperationalCount > 0 && !mAdvertising;
    write_operational(packet, mOperational, mOperationalCount, mHost, operational, true,
                      goodbye ? 0 : 1);
    return packet.Length();
}

}  // namespace matter_net
