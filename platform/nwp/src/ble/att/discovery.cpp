/*
 * Walks a GATT server in three phases: primary services across all handles, then characteristics
 * within each service, then descriptors between each characteristic's value handle and its end.
 * Each answer is parsed into services_ or characteristics_, and next_ moves past its last handle.
 * The same request then repeats for the rest of the range, or the walk moves to the next range or
 * phase. An error response closes the current range. A wrong opcode, a bad entry length or an
 * out-of-range handle ends everything with malformed set, keeping what was found. An empty
 * returned PDU means the walk is done.
 */
#include "discovery.h"

#include "att.h"
#include "common/bytes.h"

namespace nwp::ble::att {
namespace {

constexpr uint16_t kLastHandle = 0xFFFF;
constexpr uint8_t kFormat16 = 0x01;
constexpr uint8_t kFormat128 = 0x02;

// The entries of a list answer: each `length` bytes long, at least `least`, none left over.
bool entries(std::span<const uint8_t> list, size_t length, size_t least) {
    // Example: a service list with length 6 and 12 bytes holds two entries; 13 bytes, or a length
    // under the minimum, fails.
    return length >= least && !list.empty() && list.size() % length == 0;
}

}  // namespace

std::vector<uint8_t> Discovery::start() {
    *this = Discovery{};
    return request();
}

// Builds the current phase's request over next_ to until_. Services always run to 0xFFFF, and
// kDone writes nothing.
std::vector<uint8_t> Discovery::request() const {
    ByteWriter out;
    switch (phase_) {
        case Phase::kServices:
            out.u8(kReadByGroupTypeRequest).u16(next_).u16(kLastHandle).u16(kPrimaryServiceType);
            break;
        case Phase::kCharacteristics:
            out.u8(kReadByTypeRequest).u16(next_).u16(until_).u16(kCharacteristicType);
            break;
        case Phase::kDescriptors:
            out.u8(kFindInformationRequest).u16(next_).u16(until_);
            break;
        case Phase::kDone:
            break;
    }
    return out.take();
}

std::vector<uint8_t> Discovery::on_response(std::span<const uint8_t> pdu) {
    if (phase_ == Phase::kDone) {
        return {};
    }
    if (pdu.empty()) {
        return end_early();
    }
    // Indexed by phase_, which cannot be kDone here: the opcode each phase sent. Its response
    // opcode is that value + 1.
    static constexpr uint8_t kAsked[] = {kReadByGroupTypeRequest, kReadByTypeRequest,
                                         kFindInformationRequest};
    const uint8_t asked = kAsked[static_cast<size_t>(phase_)];
    bool more = false;
    if (pdu[0] == kErrorResponse) {
        // An error must be 5 bytes and name the request just sent; an error for another opcode
        // counts as malformed.
        if (pdu.size() != kErrorResponseSize || pdu[1] != asked) {
            return end_early();
        }
        more = false;  // Attribute Not Found, or anything else: this range has nothing more
    } else if (pdu[0] == asked + 1) {
        const bool ok = phase_ == Phase::kServices          ? take_services(pdu)
                        : phase_ == Phase::kCharacteristics ? take_characteristics(pdu)
                                                            : take_descriptors(pdu);
        if (!ok) {
            return end_early();
        }
        // next_ wraps to 0 after handle 0xFFFF, which also ends the range.
        more = next_ != 0 && next_ <= until_;
    } else {
        return end_early();
    }
    if (more) {
        return request();
    }
    // The range is done: on to the next one, or the next phase.
    if (phase_ == Phase::kServices) {
        // With no services, the checks below finish an empty characteristic list and the walk
        // ends.
        phase_ = Phase::kCharacteristics;
        index_ = 0;
        if (!services_.empty()) {
            next_ = services_[0].start;
            until_ = services_[0].end;
            return request();
        }
    } else if (phase_ == Phase::kCharacteristics && next_service()) {
        return request();
    }
    // Once every service is walked, each characteristic's end is fixed so its descriptor range is
    // known.
    if (phase_ == Phase::kCharacteristics) {
        finish_characteristics();
        phase_ = Phase::kDescriptors;
        index_ = 0;
        if (next_characteristic()) {
            return request();
        }
    } else if (phase_ == Phase::kDescriptors && (++index_, next_characteristic())) {
        return request();
    }
    phase_ = Phase::kDone;
    return {};
}

std::vector<uint8_t> Discovery::end_early() {
    malformed_ = true;
    // Characteristics found before the failure still get their end handles.
    if (phase_ == Phase::kCharacteristics) {
        finish_characteristics();
    }
    phase_ = Phase::kDone;
    return {};
}

bool Discovery::take_services(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const size_t length = in.u8();
    const auto list = in.rest();
    // Each entry is start, end and a 2- or 16-byte UUID: 6 or 20 bytes.
    if (!entries(list, length, 6) || (length != 6 && length != 20)) {
        return false;
    }
    uint16_t last = 0;
    for (size_t at = 0; at < list.size(); at += length) {
        ByteReader entry(list.subspan(at, length));
        DiscoveredService service;
        service.start = entry.u16();
        service.end = entry.u16();
        const auto uuid = Uuid::from_air(entry.rest());
        // A group may not begin before the asked start, nor end before it starts.
        if (!uuid || service.start < next_ || service.end < service.start) {
            return false;
        }
        service.uuid = *uuid;
        last = service.end;
        services_.push_back(service);
    }
    // until_ stays at 0xFFFF for services, so whether to ask again depends on next_ alone.
    until_ = kLastHandle;
    next_ = static_cast<uint16_t>(last + 1);  // 0 after the last handle: nothing more
    return true;
}

bool Discovery::take_characteristics(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const size_t length = in.u8();
    const auto list = in.rest();
    // Each entry is declaration, properties, value handle and UUID: 7 or 21 bytes.
    if (!entries(list, length, 7) || (length != 7 && length != 21)) {
        return false;
    }
    uint16_t last = 0;
    for (size_t at = 0; at < list.size(); at += length) {
        ByteReader entry(list.subspan(at, length));
        DiscoveredCharacteristic c;
        c.declaration = entry.u16();
        c.properties = entry.u8();
        c.value_handle = entry.u16();
        const auto uuid = Uuid::from_air(entry.rest());
        // Every declaration must fall within the service range that was asked about.
        if (!uuid || c.declaration < next_ || c.declaration > until_) {
            return false;
        }
        c.uuid = *uuid;
        last = c.declaration;
        characteristics_.push_back(c);
    }
    next_ = static_cast<uint16_t>(last + 1);
    return true;
}

bool Discovery::take_descriptors(std::span<const uint8_t> pdu) {
    ByteReader in(pdu.subspan(1));
    const uint8_t format = in.u8();
    const auto list = in.rest();
    // Format 0x01 means a 2-byte handle plus a 16-bit UUID (4 bytes), and 0x02 a 128-bit one (18
    // bytes). Any other format gives 0 and fails.
    const size_t length = format == kFormat16 ? 4 : format == kFormat128 ? 18 : 0;
    if (length == 0 || !entries(list, length, 4)) {
        return false;
    }
    // index_ names the characteristic whose range next_characteristic chose.
    DiscoveredCharacteristic& c = characteristics_[index_];
    uint16_t last = 0;
    for (size_t at = 0; at < list.size(); at += length) {
        ByteReader entry(list.subspan(at, length));
        const uint16_t handle = entry.u16();
        const auto uuid = Uuid::from_air(entry.rest());
        if (!uuid || handle < next_ || handle > until_) {
            return false;
        }
        // Only the first CCCD in a characteristic's range is kept.
        if (*uuid == Uuid::from16(kCccdType) && c.cccd_handle == 0) {
            c.cccd_handle = handle;
        }
        last = handle;
    }
    next_ = static_cast<uint16_t>(last + 1);
    return true;
}

bool Discovery::next_service() {
    // Pre-increment: on entry, index_ still names the service just finished.
    if (++index_ >= services_.size()) {
        return false;
    }
    next_ = services_[index_].start;
    until_ = services_[index_].end;
    return true;
}

void Discovery::finish_characteristics() {
    // A characteristic's descriptors run to the next declaration or the end of its service.
    for (size_t i = 0; i < characteristics_.size(); ++i) {
        DiscoveredCharacteristic& c = characteristics_[i];
        uint16_t end = kLastHandle;
        for (const DiscoveredService& s : services_) {
            // A declaration outside every known service keeps 0xFFFF as its service end.
            if (c.declaration >= s.start && c.declaration <= s.end) {
                end = s.end;
            }
        }
        // Example: declarations at 6, 10 and 12 in service 5-13 give ends 9, 11 and 13.
        if (i + 1 < characteristics_.size() && characteristics_[i + 1].declaration <= end) {
            end = static_cast<uint16_t>(characteristics_[i + 1].declaration - 1);
        }
        c.end = end;
    }
}

bool Discovery::next_characteristic() {
    for (; index_ < characteristics_.size(); ++index_) {
        const DiscoveredCharacteristic& c = characteristics_[index_];
        // Only a characteristic with handles after its value gets a Find Information. Example:
        // value 16 with end 16 is skipped, and value 7 with end 9 asks for 8-9.
        if (c.value_handle < c.end) {
            next_ = static_cast<uint16_t>(c.value_handle + 1);
            until_ = c.end;
            return true;
        }
    }
    return false;
}

}  // namespace nwp::ble::att
