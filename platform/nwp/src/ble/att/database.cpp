/*
 * Implements the group-end walk shared by every Database, and the in-memory Table over a
 * handle-ordered map.
 */
#include "database.h"

namespace nwp::ble::att {
namespace {

bool is_service(const AttributeView& attribute) {
    const uint16_t type = attribute.type.short16();
    return type == kPrimaryServiceType || type == kSecondaryServiceType;
}

}  // namespace

uint16_t Database::group_end(uint16_t handle) const {
    uint16_t end = handle;
    AttributeView next;
    // Extends the group over each following attribute until the next service declaration or the
    // end of the table. The end < 0xFFFF test keeps end + 1 from wrapping to 0. Example: a service
    // at 5 with attributes through 13 and another service at 14 gives 13.
    while (end < 0xFFFF && at_or_after(static_cast<uint16_t>(end + 1), &next) &&
           !is_service(next)) {
        end = next.handle;
    }
    return end;
}

const Table::Entry* Table::entry(uint16_t handle) const {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : &it->second;
}

bool Table::at_or_after(uint16_t handle, AttributeView* out) const {
    auto it = entries_.lower_bound(handle);
    if (it == entries_.end()) {
        return false;
    }
    out->handle = it->first;
    out->type = it->second.type;
    out->value = it->second.value;
    out->access = it->second.access;
    out->max_length = it->second.max_length;
    return true;
}

// Unknown handles are ignored: store never adds an entry.
void Table::store(uint16_t handle, std::span<const uint8_t> value) {
    auto it = entries_.find(handle);
    if (it != entries_.end()) {
        it->second.value.assign(value.begin(), value.end());
    }
}

}  // namespace nwp::ble::att
