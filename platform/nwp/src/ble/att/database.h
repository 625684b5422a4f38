// The attribute database as the ATT server sees it: attributes in handle order with their type,
// value and access. The server reaches it through this seam only, so it runs over the NWP's table
// or over a small table in a test.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "common/uuid.h"

namespace nwp::ble::att {

struct Access {
    bool read = false;
    bool write = false;
    bool write_command = false;
    // The value lives with the host: reads and writes are handed to it and answered later.
    bool host_reads = false;
    bool host_writes = false;
};

struct AttributeView {
    uint16_t handle = 0;
    Uuid type;
    std::span<const uint8_t> value;  // empty for a value the host keeps
    Access access;
    uint16_t max_length = kMaxValueLengthDefault;

    static constexpr uint16_t kMaxValueLengthDefault = 512;
};

class Database {
  public:
    virtual ~Database() = default;
    // The attribute with the lowest handle at or above `handle`; false when there is none.
    virtual bool at_or_after(uint16_t handle, AttributeView* out) const = 0;
    // Replaces a value the server keeps (not one the host keeps).
    virtual void store(uint16_t handle, std::span<const uint8_t> value) = 0;

    bool find(uint16_t handle, AttributeView* out) const {
        return at_or_after(handle, out) && out->handle == handle;
    }
    // The last handle of the group a service declaration at `handle` opens.
    uint16_t group_end(uint16_t handle) const;
};

// A database in memory.
class Table : public Database {
  public:
    struct Entry {
        Uuid type;
        std::vector<uint8_t> value;
        Access access;
        uint16_t max_length = AttributeView::kMaxValueLengthDefault;
    };
    void add(uint16_t handle, Entry entry) { entries_[handle] = std::move(entry); }
    const Entry* entry(uint16_t handle) const;

    bool at_or_after(uint16_t handle, AttributeView* out) const override;
    void store(uint16_t handle, std::span<const uint8_t> value) override;

  private:
    std::map<uint16_t, Entry> entries_;
};

}  // namespace nwp::ble::att
