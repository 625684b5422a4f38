/*
 * Builds ReportData chunks for reads. PathCursor walks the request's paths and expands wildcards
 * over the enabled fixed endpoints and their server clusters. Within each cluster it visits the
 * cluster's own attributes and then four global list attributes. BuildReportChunk pulls paths from
 * the cursor and drops those excluded by a data-version filter or by options.only. It encodes each
 * remaining path with encode_report and copies it into the message while it fits. A report that
 * would overflow the budget goes back on the cursor and marks the chunk MoreChunkedMessages, so
 * the next call starts with it.
 */
#include "app/report_builder.h"

#include <algorithm>

#include "matter/app-common/cluster-objects.h"
#include "matter/app/InteractionModelEngine.h"
#include "matter/app/util/attribute-storage.h"

namespace matter_net::interaction_model {
namespace {

using chip::app::ConcreteAttributePath;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
namespace Globals = chip::app::Clusters::Globals::Attributes;

// The global attributes every cluster serves from its tables, after its own attributes.
constexpr chip::AttributeId kGlobalLists[] = {Globals::kGeneratedCommandList,
                                              Globals::kAcceptedCommandList, Globals::kEventList,
                                              Globals::kAttributeList};
// Four entries; when expanding a cluster, this count is added to its attributeCount.
constexpr size_t kGlobalListCount = sizeof(kGlobalLists) / sizeof(kGlobalLists[0]);

// The closing bytes of a ReportData: end of the array, MoreChunkedMessages, SuppressResponse,
// the revision and the end of the message, with room to spare.
constexpr size_t kReportTrailer = 16;
// Size of both the value scratch in encode_report and the per-report buffer in BuildReportChunk.
constexpr size_t kValueBytes = 600;

// A cluster with no stored version reads as 0, both in reports and in filter comparisons.
chip::DataVersion version_of(const chip::app::ConcreteClusterPath& cluster) {
    const chip::DataVersion* version = emberAfDataVersionStorage(cluster);
    return version != nullptr ? *version : 0;
}

// One AttributeReportIB (anonymous) into `out`: the value with its data version, or the status.
// Nothing at all for a wildcard's path the client may not see.
CHIP_ERROR encode_report(const ConcreteAttributePath& path, bool expanded,
                         chip::MutableByteSpan& out) {
    uint8_t value[kValueBytes];
    TLVWriter valueWriter;
    // The value writer gets 64 bytes less than the buffer, so a successful read that cannot
    // finalize within 536 bytes, or writes nothing, becomes ResourceExhausted.
    valueWriter.Init(value, sizeof(value) - 64);
    Status status = chip::app::ReadSingleAttribute(path, valueWriter, chip::kUndefinedFabricIndex);
    if (status == Status::Success &&
        (valueWriter.Finalize() != CHIP_NO_ERROR || valueWriter.GetLengthWritten() < 1)) {
        status = Status::ResourceExhausted;
    }
    // Any failure on a path reached by wildcard expansion empties `out`, whatever the status,
    // while a concrete path reports its status. Example: ResourceExhausted on an expanded
    // attribute vanishes, but on a named one it is reported.
    if (status != Status::Success && expanded) {
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    TLVWriter writer;
    writer.Init(out);
    TLVType report, data;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, report));
    if (status != Status::Success) {
        ReturnErrorOnFailure(WriteAttributeStatus(writer, ContextTag(0), path, status));
    } else {
        ReturnErrorOnFailure(
            writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, data));
        ReturnErrorOnFailure(writer.Put(ContextTag(0), version_of(path)));
        ReturnErrorOnFailure(WriteAttributePath(writer, ContextTag(1), path));
        // The value was written as an anonymous element; as Data it carries context tag 2.
        ReturnErrorOnFailure(writer.CopyElement(
            ContextTag(2), chip::ByteSpan(value, valueWriter.GetLengthWritten())));
        ReturnErrorOnFailure(writer.EndContainer(data));
    }
    ReturnErrorOnFailure(writer.EndContainer(report));
    ReturnErrorOnFailure(writer.Finalize());
    // An empty `out` tells BuildReportChunk to skip the path; otherwise it holds exactly one
    // anonymous AttributeReportIB.
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// A path passes when options.only is unset or contains it, and when no version filter excludes its
// cluster.
bool wanted(const AttributeRequest& request, const ChunkOptions& options,
            const ConcreteAttributePath& path) {
    if (options.only != nullptr && !options.only->Contains(path)) {
        return false;
    }
    return !request.FilteredOut(path);
}

}  // namespace

// Only the first filter naming the cluster counts. Example: with a filter version of 5, a cluster
// now at 5 is filtered out, while one at 6 is reported. A cluster that no filter names is always
// reported.
bool AttributeRequest::FilteredOut(const chip::app::ConcreteClusterPath& cluster) const {
    for (size_t i = 0; i < filterCount; ++i) {
        if (filters[i].cluster.mEndpointId == cluster.mEndpointId &&
            filters[i].cluster.mClusterId == cluster.mClusterId) {
            return filters[i].version == version_of(cluster);
        }
    }
    return false;
}

// True when any requested path, wildcard or concrete, matches the given path.
bool AttributeRequest::Covers(const ConcreteAttributePath& path) const {
    for (size_t i = 0; i < pathCount; ++i) {
        if (paths[i].Matches(path)) {
            return true;
        }
    }
    return false;
}

// The count is checked before each write, so at most kMaxRequestPaths are stored; one more returns
// CHIP_ERROR_NO_MEMORY.
CHIP_ERROR ReadAttributeRequests(TLVReader& reader, AttributeRequest& out) {
    return ForEachElement(reader, [&](TLVReader& element) -> CHIP_ERROR {
        VerifyOrReturnError(out.pathCount < kMaxRequestPaths, CHIP_ERROR_NO_MEMORY);
        return ReadAttributePath(element, out.paths[out.pathCount++]);
    });
}

CHIP_ERROR ReadVersionFilters(TLVReader& reader, AttributeRequest& out) {
    return ForEachElement(reader, [&](TLVReader& element) -> CHIP_ERROR {
        VerifyOrReturnError(out.filterCount < kMaxVersionFilters, CHIP_ERROR_NO_MEMORY);
        return ReadDataVersionFilter(element, out.filters[out.filterCount++]);
    });
}

// A resumable nested loop whose position lives in mRequest, mEndpoint, mCluster and mAttribute;
// each loop's increment resets the indices inside it. A put-back path is returned first. For a
// concrete path, mAttribute serves only as an already-returned mark. Such a path comes out once,
// unexpanded, even if its endpoint or cluster does not exist, so its status still reaches the
// client.
bool PathCursor::Next(const AttributeRequest& request, ConcreteAttributePath& out, bool& expanded) {
    if (mHasPutBack) {
        mHasPutBack = false;
        out = mPutBack;
        expanded = mPutBackExpanded;
        return true;
    }
    const chip::Span<const EmberAfFixedEndpoint> endpoints = emberAfFixedEndpoints();
    for (; mRequest < request.pathCount; ++mRequest, mEndpoint = mCluster = mAttribute = 0) {
        const AttributePath& wanted = request.paths[mRequest];
        if (wanted.Concrete()) {
            if (mAttribute++ == 0) {
                out = ConcreteAttributePath(*wanted.endpoint, *wanted.cluster, *wanted.attribute);
                expanded = false;
                return true;
            }
            continue;
        }
        for (; mEndpoint < endpoints.size(); ++mEndpoint, mCluster = mAttribute = 0) {
            const EmberAfFixedEndpoint& endpoint = endpoints[mEndpoint];
            // Disabled endpoints are skipped, as are endpoints other than the one the path names.
            if (!endpoint.enabled || (wanted.endpoint && *wanted.endpoint != endpoint.endpoint)) {
                continue;
            }
            const EmberAfEndpointType& type = *endpoint.endpointType;
            for (; mCluster < type.clusterCount; ++mCluster, mAttribute = 0) {
                const EmberAfCluster& cluster = type.cluster[mCluster];
                // Client-side clusters are never expanded.
                if (!cluster.IsServer() ||
                    (wanted.cluster && *wanted.cluster != cluster.clusterId)) {
                    continue;
                }
                // Example: for a cluster with 3 attributes, indices 0 to 2 give its own ids and
                // indices 3 to 6 give kGlobalLists[0] to [3]. mAttribute is advanced before
                // returning, so the next call continues at the following index.
                while (mAttribute < cluster.attributeCount + kGlobalListCount) {
                    const size_t index = mAttribute++;
                    const chip::AttributeId id = index < cluster.attributeCount
                                                     ? cluster.attributes[index].attributeId
                                                     : kGlobalLists[index - cluster.attributeCount];
                    if (!wanted.attribute || *wanted.attribute == id) {
                        out = ConcreteAttributePath(endpoint.endpoint, cluster.clusterId, id);
                        expanded = true;
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

// Holds a single path; a second PutBack before Next overwrites the first.
void PathCursor::PutBack(const ConcreteAttributePath& path, bool expanded) {
    mHasPutBack = true;
    mPutBack = path;
    mPutBackExpanded = expanded;
}

// Duplicates are ignored. Once kCapacity distinct paths are held, the next new path sets `all`,
// and from then on Contains is true for every path.
void DirtySet::Add(const ConcreteAttributePath& path) {
    if (Contains(path)) {
        return;
    }
    if (count == kCapacity) {
        all = true;  // report everything subscribed rather than lose a change
        return;
    }
    paths[count++] = path;
}

bool DirtySet::Contains(const ConcreteAttributePath& path) const {
    if (all) {
        return true;
    }
    for (size_t i = 0; i < count; ++i) {
        if (paths[i].mEndpointId == path.mEndpointId && paths[i].mClusterId == path.mClusterId &&
            paths[i].mAttributeId == path.mAttributeId) {
            return true;
        }
    }
    return false;
}

CHIP_ERROR BuildReportChunk(const AttributeRequest& request, PathCursor& cursor,
                            const ChunkOptions& options, chip::MutableByteSpan& out, bool& more) {
    // The chunk never exceeds either the engine's budget or the buffer actually supplied.
    const size_t budget = std::min(options.budget, out.size());
    TLVWriter writer;
    writer.Init(out.data(), budget);
    TLVType message, reports;
    ReturnErrorOnFailure(
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, message));
    // The subscription id is written only when the caller supplies one.
    if (options.subscriptionId) {
        ReturnErrorOnFailure(
            writer.Put(ContextTag(report_data::kSubscriptionId), *options.subscriptionId));
    }
    ReturnErrorOnFailure(writer.StartContainer(ContextTag(report_data::kAttributeReports),
                                               chip::TLV::kTLVType_Array, reports));
    more = false;
    size_t written = 0;
    ConcreteAttributePath path;
    bool expanded = false;
    // Each encoded report must fit in these 600 bytes, or encode_report's writer fails and the
    // whole chunk fails with it.
    uint8_t item[kValueBytes];
    while (cursor.Next(request, path, expanded)) {
        if (!wanted(request, options, path)) {
            continue;
        }
        chip::MutableByteSpan encoded(item);
        ReturnErrorOnFailure(encode_report(path, expanded, encoded));
        if (encoded.empty()) {
            continue;
        }
        // Each report must leave kReportTrailer bytes for the closing fields. Example: with a
        // budget of 1000, 900 bytes written and a 90-byte report, 900+90+16=1006 exceeds 1000, so
        // the report is put back and `more` is set.
        if (writer.GetLengthWritten() + encoded.size() + kReportTrailer > budget) {
            // A report too large for an otherwise empty chunk can never be sent, so the chunk
            // fails instead of going out empty.
            if (written == 0) {
                return CHIP_ERROR_BUFFER_TOO_SMALL;  // one attribute outgrows a message
            }
            cursor.PutBack(path, expanded);
            more = true;
            break;
        }
        ReturnErrorOnFailure(writer.CopyElement(AnonymousTag(), encoded));
        ++written;
    }
    ReturnErrorOnFailure(writer.EndContainer(reports));
    // A chunk with more to follow never sets SuppressResponse, so the client must answer it.
    if (more) {
        ReturnErrorOnFailure(writer.Put(ContextTag(report_data::kMoreChunkedMessages), true));
    } else if (options.suppressResponseWhenLast) {
        ReturnErrorOnFailure(writer.Put(ContextTag(report_data::kSuppressResponse), true));
    }
    ReturnErrorOnFailure(writer.Put(ContextTag(kRevisionTag), kRevision));
    ReturnErrorOnFailure(writer.EndContainer(message));
    ReturnErrorOnFailure(writer.Finalize());
    out.reduce_size(writer.GetLengthWritten());
    return CHIP_NO_ERROR;
}

}  // namespace matter_net::interaction_model
