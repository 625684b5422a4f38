// ReportData for reads and subscriptions: requested paths expand over the data model (wildcards
// included), values come through attribute access, and a report that does not fit one message
// goes out in chunks, the expansion resuming where the previous chunk stopped.
#pragma once

#include <cstddef>

#include "app/im_protocol.h"

namespace matter_net::interaction_model {

inline constexpr size_t kMaxRequestPaths = 9;
inline constexpr size_t kMaxVersionFilters = 9;

struct AttributeRequest {
    AttributePath paths[kMaxRequestPaths];
    size_t pathCount = 0;
    DataVersionFilter filters[kMaxVersionFilters];
    size_t filterCount = 0;

    // The cluster is left out of the report because the client holds its current version.
    bool FilteredOut(const chip::app::ConcreteClusterPath& cluster) const;
    bool Covers(const chip::app::ConcreteAttributePath& path) const;
};

// `reader` is on the AttributeRequests array / the DataVersionFilters array.
CHIP_ERROR ReadAttributeRequests(chip::TLV::TLVReader& reader, AttributeRequest& out);
CHIP_ERROR ReadVersionFilters(chip::TLV::TLVReader& reader, AttributeRequest& out);

// Concrete paths of a request, one at a time; a wildcard expands over the enabled endpoints,
// their server clusters and each cluster's attributes (global ones included).
class PathCursor {
  public:
    void Reset() { *this = PathCursor(); }
    // False when the request is exhausted. `expanded` tells a wildcard's path from a concrete one.
    bool Next(const AttributeRequest& request, chip::app::ConcreteAttributePath& out,
              bool& expanded);
    // The path comes again on the next call (it did not fit the chunk).
    void PutBack(const chip::app::ConcreteAttributePath& path, bool expanded);

  private:
    size_t mRequest = 0;
    size_t mEndpoint = 0;
    size_t mCluster = 0;
    size_t mAttribute = 0;
    bool mHasPutBack = false;
    bool mPutBackExpanded = false;
    chip::app::ConcreteAttributePath mPutBack;
};

// Attributes that changed since a subscription's last report.
struct DirtySet {
    static constexpr size_t kCapacity = 8;
    chip::app::ConcreteAttributePath paths[kCapacity];
    size_t count = 0;
    bool all = false;

    void Add(const chip::app::ConcreteAttributePath& path);
    bool Contains(const chip::app::ConcreteAttributePath& path) const;
    bool Empty() const { return count == 0 && !all; }
    void Clear() { *this = DirtySet(); }
};

struct ChunkOptions {
    std::optional<uint32_t> subscriptionId;
    // Set on a read's last chunk: the client answers no StatusResponse.
    bool suppressResponseWhenLast = false;
    // Only these attributes (a subscription's report on change); null reports everything.
    const DirtySet* only = nullptr;
    // Bytes of payload one message may carry.
    size_t budget = 0;
};

// Writes the next ReportData of `request` into `out`; `more` says whether chunks follow.
CHIP_ERROR BuildReportChunk(const AttributeRequest& request, PathCursor& cursor,
                            const ChunkOptions& options, chip::MutableByteSpan& out, bool& more);

}  // namespace matter_net::interaction_model
