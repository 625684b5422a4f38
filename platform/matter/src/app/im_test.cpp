/*
 * Tests for the interaction-model layer. Small encoders turn paths, writes, invokes and
 * subscriptions into TLV request bytes, and decoders turn report and response bytes back into
 * plain structs. The report builder is checked on its own for wildcard expansion, per-path
 * statuses, chunking and data version filters. InteractionModelEngine is then driven across a
 * loopback pair of sides joined by a hand-built secure session, covering chunked reads, invokes,
 * timed requests, writes, subscriptions, session closure and access checks. Every test body runs
 * inside in_firmware with a started TestPlatform server, and each ImLink takes over the global
 * attribute-change listener for its lifetime.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "app/im_engine.h"
#include "attribute_reporting.h"
#include "loopback.h"
#include "matter/app/server/Server.h"
#include "matter/app/util/attribute-storage.h"
#include "matter/core/TLV.h"
#include "teko/testing/harness.h"
#include "test_platform.h"

namespace matter_net {
namespace {

namespace im = interaction_model;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using im::Status;
using matter_test::Bytes;

constexpr uint32_t kOnOff = 0x0006, kDescriptor = 0x001D, kBasic = 0x0028, kAdmin = 0x003C;

// Runs body on a teko thread with a freshly constructed platform whose server is already started,
// then expects the run to stop on its condition, printing the halt message and log if it does not.
// The platform lives only inside the thread lambda, so body must not keep references to it.
template <typename Body>
void in_firmware(Body body) {
    const auto run = teko::testing::run_in_thread([&] {
        matter_test::TestPlatform platform;
        platform.StartServer();
        body(platform);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message << run.log;
}

// ---- encoding requests ----

struct Path {
    // An empty optional leaves that field out of the encoded path, which is how the tests ask for
    // a wildcard on it.
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
    std::optional<uint32_t> attribute;
};

// Wraps a TLVWriter over a 512-byte buffer whose anonymous outer structure is opened in the
// constructor. Callers add fields through writer or the helpers and finish with Done, which closes
// that structure.
class Message {
  public:
    Message() {
        writer.Init(buffer, sizeof(buffer));
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    }
    // Public so that the request builders can put their own top-level fields between construction
    // and Done.
    TLVWriter writer;
    // Must be the last call: it appends the context-0xFF field, closes the outer structure and
    // finalizes. It then copies exactly the written bytes out, so the returned Bytes outlive the
    // Message.
    Bytes Done() {
        writer.Put(ContextTag(0xFF), static_cast<uint8_t>(11));
        writer.EndContainer(outer);
        writer.Finalize();
        return Bytes(buffer, buffer + writer.GetLengthWritten());
    }
    // Writes an array under tag, with one list per path holding endpoint, cluster and attribute
    // under context tags 2, 3 and 4. For example {1, kOnOff, nullopt} becomes a list with tags 2
    // and 3 only.
    void Paths(uint8_t tag, const std::vector<Path>& paths) {
        TLVType list, path;
        writer.StartContainer(ContextTag(tag), chip::TLV::kTLVType_Array, list);
        for (const Path& p : paths) {
            writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_List, path);
            if (p.endpoint)
                writer.Put(ContextTag(2), *p.endpoint);
            if (p.cluster)
                writer.Put(ContextTag(3), *p.cluster);
            if (p.attribute)
                writer.Put(ContextTag(4), *p.attribute);
            writer.EndContainer(path);
        }
        writer.EndContainer(list);
    }
    // Writes an array holding exactly one version filter: a structure with a path list (endpoint
    // under tag 1, cluster under tag 2) under tag 0 and the data version under tag 1.
    void Filter(uint8_t tag, uint16_t endpoint, uint32_t cluster, uint32_t version) {
        TLVType list, filter, path;
        writer.StartContainer(ContextTag(tag), chip::TLV::kTLVType_Array, list);
        writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, filter);
        writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_List, path);
        writer.Put(ContextTag(1), endpoint);
        writer.Put(ContextTag(2), cluster);
        writer.EndContainer(path);
        writer.Put(ContextTag(1), version);
        writer.EndContainer(filter);
        writer.EndContainer(list);
    }

  private:
    uint8_t buffer[512];
    TLVType outer;
};

// Puts the attribute paths under tag 0, which is the field build_all parses, followed by false
// under tag 3.
Bytes read_request(const std::vector<Path>& paths) {
    Message m;
    m.Paths(0, paths);
    m.writer.Put(ContextTag(3), false);
    return m.Done();
}

// Encodes a single command with an empty fields structure. Tag 1 carries the timed flag, which the
// engine tests pair, or deliberately mismatch, with a preceding TimedRequest.
Bytes invoke_request(uint16_t endpoint, uint32_t cluster, uint32_t command, bool timedFlag) {
    Message m;
    TLVType list, data, path, fields;
    m.writer.Put(ContextTag(0), false);
    m.writer.Put(ContextTag(1), timedFlag);
    m.writer.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
    m.writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, data);
    m.writer.StartContainer(ContextTag(0), chip::TLV::kTLVType_List, path);
    m.writer.Put(ContextTag(0), endpoint);
    m.writer.Put(ContextTag(1), cluster);
    m.writer.Put(ContextTag(2), command);
    m.writer.EndContainer(path);
    m.writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, fields);
    m.writer.EndContainer(fields);
    m.writer.EndContainer(data);
    m.writer.EndContainer(list);
    return m.Done();
}

// One attribute write. value must write the data itself, as the tests' text and number helpers do
// under context tag 2. When version is set it goes under tag 0, ahead of the path.
struct WriteItem {
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t attribute;
    std::function<void(TLVWriter&)> value;
    std::optional<uint32_t> version = std::nullopt;
};

// Writes one data structure per item, in item order. The engine tests rely on that order, because
// WriteResponse statuses come back in the same order.
Bytes write_request(const std::vector<WriteItem>& items, bool timedFlag = false) {
    Message m;
    TLVType list, data, path;
    m.writer.Put(ContextTag(0), false);
    m.writer.Put(ContextTag(1), timedFlag);
    m.writer.StartContainer(ContextTag(2), chip::TLV::kTLVType_Array, list);
    for (const WriteItem& item : items) {
        m.writer.StartContainer(AnonymousTag(), chip::TLV::kTLVType_Structure, data);
        if (item.version)
            m.writer.Put(ContextTag(0), *item.version);
        m.writer.StartContainer(ContextTag(1), chip::TLV::kTLVType_List, path);
        m.writer.Put(ContextTag(2), item.endpoint);
        m.writer.Put(ContextTag(3), item.cluster);
        m.writer.Put(ContextTag(4), item.attribute);
        m.writer.EndContainer(path);
        item.value(m.writer);
        m.writer.EndContainer(data);
    }
    m.writer.EndContainer(list);
    return m.Done();
}

// floor and ceiling go under tags 1 and 2. The subscription test shows a ceiling of 10 read back
// as MaxIntervalS 10, and a floor of 2 holding a change report until 2000 ms after priming.
Bytes subscribe_request(const std::vector<Path>& paths, uint16_t floor, uint16_t ceiling) {
    Message m;
    m.writer.Put(ContextTag(0), false);
    m.writer.Put(ContextTag(1), floor);
    m.writer.Put(ContextTag(2), ceiling);
    m.Paths(3, paths);
    m.writer.Put(ContextTag(7), false);
    return m.Done();
}

// Encodes into a 16-byte stack buffer and returns the span as the encoder leaves it, copied out so
// the Bytes survive the buffer.
Bytes status_response(Status status) {
    uint8_t buffer[16];
    chip::MutableByteSpan out(buffer);
    EXPECT_EQ(im::EncodeStatusResponse(status, out), CHIP_NO_ERROR);
    return Bytes(out.data(), out.data() + out.size());
}

// ---- decoding answers ----

struct Report {
    // One decoded attribute report. operator< orders by path alone, so !(a<b || b<a) means the
    // paths match, even when versions or values differ.
    uint16_t endpoint = 0;
    uint32_t cluster = 0;
    uint32_t attribute = 0;
    int status = -1;  // -1: a value
    uint32_t version = 0;
    // Holds either an unsigned value or a boolean read as 0 or 1.
    uint64_t number = 0;
    bool operator<(const Report& o) const {
        return std::tie(endpoint, cluster, attribute) <
               std::tie(o.endpoint, o.cluster, o.attribute);
    }
};

// Top-level fields of a ReportData message: subscription id from tag 0, reports from tag 1,
// more-chunks flag from tag 3 and suppress-response flag from tag 4.
struct ReportData {
    std::vector<Report> reports;
    std::optional<uint32_t> subscriptionId;
    bool more = false;
    bool suppress = false;
};

// Enters the path list and picks out tags 2, 3 and 4, ignoring every other tag. Get results are
// not checked, so a field of an unexpected type leaves the Report's default. A failed
// EnterContainer returns early through ASSERT.
void read_path(TLVReader& reader, Report& r) {
    TLVType list;
    ASSERT_EQ(reader.EnterContainer(list), CHIP_NO_ERROR);
    while (reader.Next() == CHIP_NO_ERROR) {
        const uint32_t tag = chip::TLV::TagNumFromTag(reader.GetTag());
        if (tag == 2)
            reader.Get(r.endpoint);
        if (tag == 3)
            reader.Get(r.cluster);
        if (tag == 4)
            reader.Get(r.attribute);
    }
    reader.ExitContainer(list);
}

// Each path with either its status or its version and (unsigned or boolean) value.
ReportData parse_report(const Bytes& bytes) {
    ReportData out;
    const CHIP_ERROR err = im::ForEachMessageField(
        chip::ByteSpan(bytes.data(), bytes.size()), [&](uint8_t tag, TLVReader& field) {
            if (tag == 0) {
                uint32_t id = 0;
                field.Get(id);
                out.subscriptionId = id;
            } else if (tag == 3) {
                field.Get(out.more);
            } else if (tag == 4) {
                field.Get(out.suppress);
            } else if (tag == 1) {
                // Each report item wraps one IB. A context-0 IB is an attribute status (path under
                // 0, status structure under 1); any other tag is attribute data (version under 0,
                // path under 1, value under 2).
                return im::ForEachElement(field, [&](TLVReader& item) {
                    Report r;
                    im::ForEachElement(item, [&](TLVReader& ib) {
                        const bool isStatus = ib.GetTag() == ContextTag(0);
                        return im::ForEachElement(ib, [&](TLVReader& part) {
                            const uint32_t t = chip::TLV::TagNumFromTag(part.GetTag());
                            if (isStatus && t == 0)
                                read_path(part, r);
                            if (isStatus && t == 1) {
                                // Every element of the status structure is read as a uint8 into
                                // status in turn, so the last element read is the one kept.
                                im::ForEachElement(part, [&](TLVReader& code) {
                                    uint8_t c = 0;
                                    code.Get(c);
                                    r.status = c;
                                    return CHIP_NO_ERROR;
                                });
                            }
                            if (!isStatus && t == 0)
                                part.Get(r.version);
                            if (!isStatus && t == 1)
                                read_path(part, r);
                            if (!isStatus && t == 2) {
                                bool flag = false;
                                // Tries a boolean first and falls back to an unsigned read, so a
                                // true OnOff value and the unsigned 1 both end up as number 1.
                                if (part.Get(flag) == CHIP_NO_ERROR) {
                                    r.number = flag;
                                } else {
                                    part.Get(r.number);
                                }
                            }
                            return CHIP_NO_ERROR;
                        });
                    });
                    // One Report is pushed per item even if some parts were missing, in which case
                    // those fields keep their defaults.
                    out.reports.push_back(r);
                    return CHIP_NO_ERROR;
                });
            }
            return CHIP_NO_ERROR;
        });
    // EXPECT rather than ASSERT, so a decode error is recorded but whatever was parsed so far is
    // still returned.
    EXPECT_EQ(err, CHIP_NO_ERROR);
    return out;
}

// The status codes in an InvokeResponse's or WriteResponse's status blocks, in order.
std::vector<int> statuses_in(const Bytes& bytes) {
    std::vector<int> out;
    TLVReader reader;
    reader.Init(bytes.data(), bytes.size());
    // Every StatusIB is a structure whose first element is the context-0 status code; walk the
    // whole message and pick those out.
    std::function<void(TLVReader&, bool)> walk = [&](TLVReader& r, bool statusIb) {
        TLVType outer;
        r.EnterContainer(outer);
        bool first = true;
        while (r.Next() == CHIP_NO_ERROR) {
            // Only the first element of a structure flagged as a StatusIB counts, and only when it
            // is an unsigned integer. Later fields such as cluster status are therefore not
            // collected.
            if (statusIb && first && r.GetTag() == ContextTag(0) &&
                r.GetType() == chip::TLV::kTLVType_UnsignedInteger) {
                uint8_t code = 0;
                r.Get(code);
                out.push_back(code);
            }
            first = false;
            if (chip::TLV::TLVTypeIsContainer(r.GetType())) {
                // A child container counts as a StatusIB when it is a structure under context tag
                // 1.
                walk(r,
                     r.GetType() == chip::TLV::kTLVType_Structure && r.GetTag() == ContextTag(1));
            }
        }
        r.ExitContainer(outer);
    };
    // Positions the reader on the outermost anonymous structure so that walk can enter it.
    reader.Next();
    walk(reader, false);
    return out;
}

// Dereferences the version storage pointer directly, so it is only valid for a cluster that exists
// on that endpoint, as every call here uses.
uint32_t version_of(uint16_t endpoint, uint32_t cluster) {
    return *emberAfDataVersionStorage(chip::app::ConcreteClusterPath{endpoint, cluster});
}

// Parses the request's attribute paths (tag 0) and version filters (tag 4) into one
// AttributeRequest. It then calls BuildReportChunk repeatedly with a shared cursor until more
// turns false, checking that every chunk fits budget and decoding each one.
std::vector<ReportData> build_all(const Bytes& request, size_t budget) {
    im::AttributeRequest parsed;
    EXPECT_EQ(im::ForEachMessageField(chip::ByteSpan(request.data(), request.size()),
                                      [&](uint8_t tag, TLVReader& field) {
                                          if (tag == 0)
                                              return im::ReadAttributeRequests(field, parsed);
                                          if (tag == 4)
                                              return im::ReadVersionFilters(field, parsed);
                                          return CHIP_NO_ERROR;
                                      }),
              CHIP_NO_ERROR);
    std::vector<ReportData> chunks;
    im::PathCursor cursor;
    im::ChunkOptions options;
    // Asks the builder to mark the final chunk with suppress, which the chunking test checks
    // together with more.
    options.suppressResponseWhenLast = true;
    options.budget = budget;
    bool more = true;
    // The cap of 50 keeps a builder that never clears more from looping forever; such a run ends
    // with 50 chunks and fails the size checks.
    while (more && chunks.size() < 50) {
        // 1280 bytes exceeds every budget used here (at most 1200), so the EXPECT_LE check, not
        // the buffer, is what enforces the budget.
        uint8_t buffer[1280];
        chip::MutableByteSpan out(buffer);
        EXPECT_EQ(im::BuildReportChunk(parsed, cursor, options, out, more), CHIP_NO_ERROR);
        EXPECT_LE(out.size(), budget);
        chunks.push_back(parse_report(Bytes(out.data(), out.data() + out.size())));
    }
    return chunks;
}

// ---- reports: wildcards, statuses, versions, chunking, filters ----

TEST(ReportBuilderTest, WildcardsExpandOverTheDataModelAndConcretePathsGetStatuses) {
    in_firmware([](matter_test::TestPlatform&) {
        struct Case {
            const char* name;
            std::vector<Path> paths;
            std::set<std::tuple<uint16_t, uint32_t, uint32_t, int>> expected;
        };
        // Each expected tuple is endpoint, cluster, attribute and status, with -1 marking a value
        // report rather than a status.
        const std::vector<Case> cases = {
            {"cluster's attributes",
             {{1, kOnOff, std::nullopt}},
             {{1, kOnOff, 0x0000, -1},
              {1, kOnOff, 0x4003, -1},
              {1, kOnOff, 0xFFF8, -1},
              {1, kOnOff, 0xFFF9, -1},
              {1, kOnOff, 0xFFFA, -1},
              {1, kOnOff, 0xFFFB, -1}}},
            {"every endpoint's descriptor device types",
             {{std::nullopt, kDescriptor, 0u}},
             {{0, kDescriptor, 0, -1}, {1, kDescriptor, 0, -1}}},
            {"a global attribute everywhere on an endpoint",
             {{1, std::nullopt, 0xFFFBu}},
             {{1, 0x0003, 0xFFFB, -1}, {1, kOnOff, 0xFFFB, -1}, {1, kDescriptor, 0xFFFB, -1}}},
            {"a wildcard that matches nothing reports nothing",
             {{7, std::nullopt, std::nullopt}, {std::nullopt, 0x0101, std::nullopt}},
             {}},
            {"concrete paths name their failure",
             {{0, kBasic, 0xBEEFu}, {9, kBasic, 1u}, {0, 0x0101, 0u}},
             {{0, kBasic, 0xBEEF, 0x86}, {9, kBasic, 1, 0x7F}, {0, 0x0101, 0, 0xC3}}},
        };
        for (const Case& c : cases) {
            // A 1024-byte budget is expected to fit each case in a single chunk.
            const std::vector<ReportData> chunks = build_all(read_request(c.paths), 1024);
            ASSERT_EQ(chunks.size(), 1u) << c.name;
            std::set<std::tuple<uint16_t, uint32_t, uint32_t, int>> got;
            for (const Report& r : chunks[0].reports) {
                got.insert({r.endpoint, r.cluster, r.attribute, r.status});
                if (r.status < 0) {
                    // Every value report must carry its cluster's current data version.
                    EXPECT_EQ(r.version, version_of(r.endpoint, r.cluster)) << c.name;
                }
            }
            // Only the first case has an absent attribute and endpoint 1, so only it is checked as
            // a subset; every other case must match its expected set exactly.
            if (c.paths[0].attribute == std::nullopt && c.paths[0].endpoint == 1) {
                // The table's attributes beyond the ones named above come too.
                for (const auto& e : c.expected) {
                    EXPECT_TRUE(got.count(e)) << c.name;
                }
            } else {
                EXPECT_EQ(got, c.expected) << c.name;
            }
        }
    });
}

TEST(ReportBuilderTest, ALargeReportGoesInChunksThatTogetherEqualTheWhole) {
    in_firmware([](matter_test::TestPlatform&) {
        const Bytes request = read_request({{std::nullopt, std::nullopt, std::nullopt}});
        // 1200 bytes gives the reference report; its chunks are joined in the same way in case it
        // needed more than one.
        const std::vector<ReportData> whole = build_all(request, 1200);
        // A 200-byte budget has to split the full wildcard read into more than three chunks.
        const std::vector<ReportData> chunks = build_all(request, 200);
        ASSERT_GT(chunks.size(), 3u);
        std::vector<Report> joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            // more must be set on every chunk but the last, suppress only on the last, and no
            // chunk may be empty.
            EXPECT_EQ(chunks[i].more, !last) << i;
            EXPECT_EQ(chunks[i].suppress, last) << i;
            EXPECT_FALSE(chunks[i].reports.empty()) << i;
            joined.insert(joined.end(), chunks[i].reports.begin(), chunks[i].reports.end());
        }
        std::vector<Report> all;
        for (const ReportData& chunk : whole) {
            all.insert(all.end(), chunk.reports.begin(), chunk.reports.end());
        }
        ASSERT_EQ(joined.size(), all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            // Compares by path only, through operator<, so the chunked run must produce the same
            // paths in the same order as the whole run.
            EXPECT_FALSE(joined[i] < all[i] || all[i] < joined[i]) << i;
        }
    });
}

TEST(ReportBuilderTest, ACurrentDataVersionFilterLeavesItsClusterOut) {
    in_firmware([](matter_test::TestPlatform&) {
        const uint32_t current = version_of(1, kOnOff);
        // A filter at the current version must drop every OnOff report, while one version behind
        // must let them through.
        for (const auto& [version, expectReports] :
             std::vector<std::pair<uint32_t, bool>>{{current, false}, {current - 1, true}}) {
            Message m;
            m.Paths(0, {{1, kOnOff, std::nullopt}, {0, kBasic, 1u}});
            m.Filter(4, 1, kOnOff, version);
            const std::vector<ReportData> chunks = build_all(m.Done(), 1024);
            ASSERT_EQ(chunks.size(), 1u);
            size_t onOff = 0;
            for (const Report& r : chunks[0].reports) {
                onOff += r.cluster == kOnOff ? 1 : 0;
            }
            EXPECT_EQ(onOff > 0, expectReports) << version;
            // Both runs end with the Basic attribute, so the filter removes only its own cluster
            // and leaves the remaining path in place.
            EXPECT_EQ(chunks[0].reports.back().cluster, kBasic);
        }
    });
}

// ---- the engine over a secure session ----

struct Received {
    // exchange points at the client's exchange the message arrived on, so a test can answer on it.
    uint8_t opcode;
    Bytes payload;
    ExchangeContext* exchange;
};

// The client: keeps every message it receives and leaves answering to the test.
struct Client : ExchangeDelegate, UnsolicitedHandler {
    // Becomes the delegate for every unsolicited interaction-model message, so reports the device
    // starts on new exchanges also land in inbox.
    ExchangeDelegate* OnUnsolicited(const ReceivedMessage&) override { return this; }
    void OnMessage(ExchangeContext& exchange, const ReceivedMessage& message) override {
        inbox.push_back(
            {message.payloadHeader.opcode,
             Bytes(message.payload.data(), message.payload.data() + message.payload.size()),
             &exchange});
    }
    std::vector<Received> inbox;
};

// Both sides are started with this same constant source.
uint32_t fixed_random() {
    return 0x2000;
}

// A global because SetAttributeChangeListener takes a plain function. forward_change routes
// data-model changes to the current link's engine and drops them when no link exists.
InteractionModelEngine* listening = nullptr;
void forward_change(const chip::app::ConcreteAttributePath& path) {
    if (listening != nullptr) {
        listening->OnAttributeChanged(path);
    }
}

// The client side (2) and the device side (1) share net, and the engine runs on the device's
// exchanges and timer. The constructor builds a matching PASE session pair by hand: the local ids
// 10 and 20 are crossed as peer ids, and each side's encrypt key equals the other side's decrypt
// key.
struct ImLink {
    ImLink() {
        net.sides[0] = &client;
        net.sides[1] = &device;
        client.Start(fixed_random);
        device.Start(fixed_random);
        engine.Init(device.exchanges, time);
        client.exchanges.RegisterUnsolicitedHandler(kProtocolInteractionModel, &peer);
        SecureSession* c = client.sessions.AllocateSecureSession(SecureSessionKind::kPase, 10);
        SecureSession* d = device.sessions.AllocateSecureSession(SecureSessionKind::kPase, 20);
        c->peerSessionId = 20;
        d->peerSessionId = 10;
        for (size_t i = 0; i < kSessionKeyLength; ++i) {
            c->encryptKey[i] = d->decryptKey[i] = static_cast<uint8_t>(i);
            d->encryptKey[i] = c->decryptKey[i] = static_cast<uint8_t>(0x80 + i);
        }
        c->peer = device.self;
        d->peer = client.self;
        clientSession = c;
        deviceSession = d;
        // Only one ImLink should exist at a time: a second one would take over listening, and the
        // first one's destructor would then clear it.
        listening = &engine;
        chip::internal::SetAttributeChangeListener(forward_change);
    }
    ~ImLink() {
        listening = nullptr;
        chip::internal::SetAttributeChangeListener(nullptr);
    }

    // Opens a new exchange on the client session with peer as delegate, sends the payload and
    // pumps the net. The device's immediate answer is therefore already in inbox on return, and
    // the exchange is returned for follow-ups.
    ExchangeContext* Request(uint8_t opcode, const Bytes& payload) {
        ExchangeContext* exchange = client.exchanges.NewExchange(*clientSession, &peer);
        EXPECT_NE(exchange, nullptr);
        EXPECT_EQ(exchange->Send(kProtocolInteractionModel, opcode,
                                 ByteSpan(payload.data(), payload.size())),
                  CHIP_NO_ERROR);
        net.Pump();
        return exchange;
    }
    // Sends on an existing exchange, either one from Request or the one a received message arrived
    // on, then pumps.
    void Answer(ExchangeContext* exchange, uint8_t opcode, const Bytes& payload) {
        EXPECT_EQ(exchange->Send(kProtocolInteractionModel, opcode,
                                 ByteSpan(payload.data(), payload.size())),
                  CHIP_NO_ERROR);
        net.Pump();
    }
    // Pops the oldest message. When inbox is empty it records a failure and returns opcode 0 with
    // a null exchange.
    Received Take() {
        EXPECT_FALSE(peer.inbox.empty());
        if (peer.inbox.empty()) {
            return {0, {}, nullptr};
        }
        Received first = peer.inbox.front();
        peer.inbox.erase(peer.inbox.begin());
        return first;
    }
    // Runs the exchanges' timers and the engine's in time order until `until`.
    void RunUntil(uint64_t until) { net.RunUntil(until, &time); }

    // Members are built in declaration order, so net exists before the sides and the timer that
    // take it. The timer's callback reaches engine only when it fires, after construction is done.
    matter_test::Net net;
    matter_test::Side client{net, 2};
    matter_test::Side device{net, 1};
    matter_test::Timer time{net, 0x5A, [this] { engine.OnTimer(); }};
    InteractionModelEngine engine;
    Client peer;
    SecureSession* clientSession = nullptr;
    SecureSession* deviceSession = nullptr;
};

// Starts from Failure so that a decode which does not set a status cannot pass as success; it also
// expects a StatusResponse opcode.
Status status_of(const Received& message) {
    Status status = Status::Failure;
    EXPECT_EQ(message.opcode, im::kStatusResponse);
    EXPECT_EQ(
        im::DecodeStatusResponse(ByteSpan(message.payload.data(), message.payload.size()), status),
        CHIP_NO_ERROR);
    return status;
}

TEST(InteractionEngineTest, AChunkedReadWaitsForTheClientsStatusBetweenChunks) {
    in_firmware([](matter_test::TestPlatform&) {
        ImLink link;
        // A 300-byte budget forces the full wildcard read into several chunks.
        link.engine.SetReportBudget(300);
        ExchangeContext* exchange = link.Request(
            im::kReadRequest, read_request({{std::nullopt, std::nullopt, std::nullopt}}));
        size_t chunks = 0, reports = 0;
        for (;;) {
            // The device must hold each next chunk until the client's Success status arrives, so
            // exactly one chunk waits at a time.
            ASSERT_EQ(link.peer.inbox.size(), 1u) << "one chunk at a time";
            const Received chunk = link.Take();
            ASSERT_EQ(chunk.opcode, im::kReportData);
            const ReportData data = parse_report(chunk.payload);
            ++chunks;
            reports += data.reports.size();
            if (!data.more) {
                EXPECT_TRUE(data.suppress);
                break;
            }
            link.Answer(exchange, im::kStatusResponse, status_response(Status::Success));
        }
        EXPECT_GT(chunks, 2u);
        EXPECT_GT(reports, 20u);
        // Running the timers to 1000 ms lets the finished read close its exchange on the device.
        link.RunUntil(1000);
        EXPECT_EQ(link.device.exchanges.ActiveExchanges(), 0u);

        // A client that stops the read with an error status gets nothing more.
        exchange = link.Request(im::kReadRequest,
                                read_request({{std::nullopt, std::nullopt, std::nullopt}}));
        ASSERT_TRUE(parse_report(link.Take().payload).more);
        // A Failure status after the first chunk ends the read: no further chunks come, and the
        // device's exchange closes.
        link.Answer(exchange, im::kStatusResponse, status_response(Status::Failure));
        link.RunUntil(2000);
        EXPECT_TRUE(link.peer.inbox.empty());
        EXPECT_EQ(link.device.exchanges.ActiveExchanges(), 0u);
    });
}

TEST(InteractionEngineTest, InvokeRunsTheCommandThroughTheDataModelAndAnswersItsStatus) {
    in_firmware([](matter_test::TestPlatform& platform) {
        ImLink link;
        // Cleared so that only writes caused by this Toggle are counted.
        platform.Changes().clear();
        link.Request(im::kInvokeRequest, invoke_request(1, kOnOff, 0x02, false));  // Toggle
        Received answer = link.Take();
        ASSERT_EQ(answer.opcode, im::kInvokeResponse);
        EXPECT_EQ(statuses_in(answer.payload), std::vector<int>{0x00});
        ASSERT_EQ(platform.Changes().size(), 1u);
        EXPECT_EQ(platform.Changes()[0].path.mClusterId, kOnOff);
        // Toggle on a fresh platform writes 1, which means OnOff started at off.
        EXPECT_EQ(platform.Changes()[0].value, std::vector<uint8_t>{1});

        struct Case {
            uint16_t endpoint;
            uint32_t cluster;
            uint32_t command;
            int status;
        };
        for (const Case& c : std::vector<Case>{
                 {1, kOnOff, 0x77, 0x81},  // UnsupportedCommand
                 {5, kOnOff, 0x02, 0x7F},  // UnsupportedEndpoint
                 {1, 0x0101, 0x00, 0xC3},  // UnsupportedCluster
                 {0, kAdmin, 0x02, 0xC6},  // RevokeCommissioning needs a timed invoke
             }) {
            link.Request(im::kInvokeRequest,
                         invoke_request(c.endpoint, c.cluster, c.command, false));
            answer = link.Take();
            ASSERT_EQ(answer.opcode, im::kInvokeResponse);
            EXPECT_EQ(statuses_in(answer.payload), std::vector<int>{c.status}) << c.command;
        }
        // The timed flag without a TimedRequest first.
        link.Request(im::kInvokeRequest, invoke_request(1, kOnOff, 0x02, true));
        // The timed flag with no preceding TimedRequest is answered with a whole-message status,
        // not an InvokeResponse.
        EXPECT_EQ(status_of(link.Take()), Status::TimedRequestMismatch);
        // Garbage.
        link.Request(im::kInvokeRequest, Bytes{0x15, 0x36, 0x02, 0x18});
        EXPECT_EQ(status_of(link.Take()), Status::InvalidAction);
    });
}

// Carries the window length in milliseconds under tag 0.
Bytes timed_request(uint16_t timeoutMs) {
    Message m;
    m.writer.Put(ContextTag(0), timeoutMs);
    return m.Done();
}

TEST(InteractionEngineTest, ATimedRequestOpensAWindowForTheInvokeThatFollows) {
    in_firmware([](matter_test::TestPlatform& platform) {
        ImLink link;
        // In time: the command runs (Toggle twice: the second one timed).
        ExchangeContext* exchange = link.Request(im::kTimedRequest, timed_request(500));
        EXPECT_EQ(status_of(link.Take()), Status::Success);
        // 400 ms into a 500 ms window, so the timed invoke still arrives in time.
        link.RunUntil(link.net.now + 400);
        platform.Changes().clear();
        link.Answer(exchange, im::kInvokeRequest, invoke_request(1, kOnOff, 0x02, true));
        Received answer = link.Take();
        ASSERT_EQ(answer.opcode, im::kInvokeResponse);
        EXPECT_EQ(statuses_in(answer.payload), std::vector<int>{0x00});
        EXPECT_EQ(platform.Changes().size(), 1u);

        // Late: Timeout, and the command does not run.
        exchange = link.Request(im::kTimedRequest, timed_request(100));
        EXPECT_EQ(status_of(link.Take()), Status::Success);
        // 300 ms after a 100 ms window opened, so the invoke is late and the Toggle must not run.
        link.RunUntil(link.net.now + 300);
        platform.Changes().clear();
        link.Answer(exchange, im::kInvokeRequest, invoke_request(1, kOnOff, 0x02, true));
        EXPECT_EQ(status_of(link.Take()), Status::Timeout);
        EXPECT_TRUE(platform.Changes().empty());

        // The window's follow-up without the timed flag.
        exchange = link.Request(im::kTimedRequest, timed_request(500));
        EXPECT_EQ(status_of(link.Take()), Status::Success);
        // The invoke follows inside the window but without the timed flag, so the device reports a
        // mismatch.
        link.Answer(exchange, im::kInvokeRequest, invoke_request(1, kOnOff, 0x02, false));
        EXPECT_EQ(status_of(link.Take()), Status::TimedRequestMismatch);

        // A window nobody uses closes by itself.
        link.Request(im::kTimedRequest, timed_request(100));
        EXPECT_EQ(status_of(link.Take()), Status::Success);
        // Ten seconds of timers let the unused window expire and its exchange close.
        link.RunUntil(link.net.now + 10000);
        EXPECT_EQ(link.device.exchanges.ActiveExchanges(), 0u);
    });
}

TEST(InteractionEngineTest, WriteAnswersEachAttributeWithItsOwnStatus) {
    in_firmware([](matter_test::TestPlatform&) {
        ImLink link;
        // Captured before the write so that the bump can be measured.
        const uint32_t version = version_of(0, kBasic);
        // text and number build WriteItem value callbacks that put the data under context tag 2.
        auto text = [](const char* value) {
            return [value](TLVWriter& w) { w.PutString(ContextTag(2), value); };
        };
        auto number = [](uint32_t value) {
            return [value](TLVWriter& w) { w.Put(ContextTag(2), value); };
        };
        link.Request(im::kWriteRequest,
                     write_request({
                         {0, kBasic, 0x0005, text("Desk")},            // NodeLabel
                         {0, kBasic, 0x0002, number(1)},               // VendorID: read-only
                         {0, kBasic, 0x0010, number(7)},               // a bool given a number
                         {0, kBasic, 0x0005, text("Stale"), version},  // version moved on
                         {0, kBasic, 0xBEEF, number(1)},               // no such attribute
                         {1, kOnOff, 0x4003, number(9)},               // out of range
                     }));
        const Received answer = link.Take();
        ASSERT_EQ(answer.opcode, im::kWriteResponse);
        // One status per item, in request order.
        EXPECT_EQ(statuses_in(answer.payload),
                  (std::vector<int>{0x00, 0x88, 0x8D, 0x92, 0x86, 0x87}));
        // Only the NodeLabel write succeeds, and the version rises by exactly one.
        EXPECT_EQ(version_of(0, kBasic), version + 1);

        // Reading NodeLabel back shows the report carrying the bumped version.
        link.Request(im::kReadRequest, read_request({{0, kBasic, 0x0005u}}));
        const ReportData read = parse_report(link.Take().payload);
        ASSERT_EQ(read.reports.size(), 1u);
        EXPECT_EQ(read.reports[0].version, version + 1);
    });
}

TEST(InteractionEngineTest, ASubscriptionPrimesReportsChangesAndKeepsAlive) {
    in_firmware([](matter_test::TestPlatform&) {
        ImLink link;
        ExchangeContext* exchange =
            link.Request(im::kSubscribeRequest, subscribe_request({{1, kOnOff, 0u}}, 2, 10));
        // The priming report carries the subscription id and the single current value, 0.
        const ReportData priming = parse_report(link.Take().payload);
        ASSERT_TRUE(priming.subscriptionId.has_value());
        ASSERT_EQ(priming.reports.size(), 1u);
        EXPECT_EQ(priming.reports[0].number, 0u);
        // The client's Success acknowledges priming, and only then does the device send
        // SubscribeResponse.
        link.Answer(exchange, im::kStatusResponse, status_response(Status::Success));
        const Received response = link.Take();
        ASSERT_EQ(response.opcode, im::kSubscribeResponse);
        ASSERT_NE(link.engine.FindSubscription(*priming.subscriptionId), nullptr);
        EXPECT_EQ(link.engine.FindSubscription(*priming.subscriptionId)->MaxIntervalS(), 10);
        // The time reference is taken after the handshake, and the interval checks below count
        // from it.
        const uint64_t primed = link.net.now;

        // A change right away waits for the minimum interval.
        uint8_t on = 1;
        ASSERT_EQ(emberAfWriteAttribute(1, kOnOff, 0, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE),
                  Status::Success);
        // Nothing by 1900 ms, then a report at 2000 ms: the change made at once waits out the 2 s
        // floor.
        link.RunUntil(primed + 1900);
        EXPECT_TRUE(link.peer.inbox.empty());
        link.RunUntil(primed + 2000);
        Received report = link.Take();
        ReportData data = parse_report(report.payload);
        EXPECT_EQ(data.subscriptionId, priming.subscriptionId);
        ASSERT_EQ(data.reports.size(), 1u);
        EXPECT_EQ(data.reports[0].number, 1u);
        // Acknowledges the report on the exchange the device opened for it.
        link.Answer(report.exchange, im::kStatusResponse, status_response(Status::Success));

        // Unsubscribed attributes change silently; with nothing to say, the max interval
        // brings an empty report.
        uint8_t startUp = 1;
        // 0x4003 lies outside the subscribed path, so this write produces no report.
        emberAfWriteAttribute(1, kOnOff, 0x4003, &startUp, ZCL_ENUM8_ATTRIBUTE_TYPE);
        // The last report went out at primed + 2000 ms, so the 10 s ceiling brings the empty
        // report at primed + 12000 ms and not at 11900 ms.
        link.RunUntil(primed + 11900);
        EXPECT_TRUE(link.peer.inbox.empty());
        link.RunUntil(primed + 12000);
        report = link.Take();
        data = parse_report(report.payload);
        EXPECT_EQ(data.subscriptionId, priming.subscriptionId);
        EXPECT_TRUE(data.reports.empty());

        // The client refuses the report: the subscription ends.
        link.Answer(report.exchange, im::kStatusResponse,
                    status_response(Status::InvalidSubscription));
        EXPECT_EQ(link.engine.ActiveSubscriptions(), 0u);
    });
}

TEST(InteractionEngineTest, ASubscriptionEndsWithItsSession) {
    in_firmware([](matter_test::TestPlatform&) {
        ImLink link;
        ExchangeContext* exchange =
            link.Request(im::kSubscribeRequest, subscribe_request({{1, kOnOff, 0u}}, 0, 5));
        link.Take();
        link.Answer(exchange, im::kStatusResponse, status_response(Status::Success));
        ASSERT_EQ(link.Take().opcode, im::kSubscribeResponse);
        EXPECT_EQ(link.engine.ActiveSubscriptions(), 1u);
        // The engine is told of the closing first, then the device's exchanges on that session are
        // aborted; the subscription count must already be zero.
        link.engine.OnSessionClosing(*link.deviceSession);
        link.device.exchanges.AbortExchangesOn(*link.deviceSession);
        EXPECT_EQ(link.engine.ActiveSubscriptions(), 0u);
        uint8_t on = 1;
        // A later change must send nothing, even after the timers run to 60000 ms.
        emberAfWriteAttribute(1, kOnOff, 0, &on, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
        link.RunUntil(60000);
        EXPECT_TRUE(link.peer.inbox.empty());

        // Unencrypted sessions never reach the data model.
        UnsecuredSession* plain = link.client.sessions.UnsecuredSessionFor(0x77, link.device.self);
        ExchangeContext* open = link.client.exchanges.NewExchange(*plain, &link.peer);
        const Bytes request = read_request({{0, kBasic, 1u}});
        open->Send(kProtocolInteractionModel, im::kReadRequest,
                   ByteSpan(request.data(), request.size()));
        // The read sent over the unsecured session gets no answer, and the engine's read counter
        // stays at zero.
        link.RunUntil(70000);
        EXPECT_TRUE(link.peer.inbox.empty());
        EXPECT_EQ(link.engine.Counts().reads, 0u);
    });
}

TEST(InteractionEngineTest, TheAccessCheckRefusesEveryRequestOfASessionItDoesNotAdmit) {
    in_firmware([](matter_test::TestPlatform&) {
        ImLink link;
        // Admits only sessions whose peer node id is 0x42.
        link.engine.SetAccessCheck(
            [](const SecureSession& session) { return session.peerNodeId == 0x42; });
        // Operational nonces carry the node ids: both ends name the peer.
        link.deviceSession->kind = SecureSessionKind::kCase;
        // Both ends are set to 0x99, so the device sees a peer that the check refuses.
        link.deviceSession->peerNodeId = link.clientSession->localNodeId = 0x99;
        const Bytes read = read_request({{0, kBasic, 1u}});
        // The same read body is sent under every opcode, and each one must be refused with
        // UnsupportedAccess whatever its body.
        for (uint8_t opcode : {im::kReadRequest, im::kSubscribeRequest, im::kWriteRequest,
                               im::kInvokeRequest, im::kTimedRequest}) {
            link.Request(opcode, read);
            link.RunUntil(link.net.now + 1000);
            EXPECT_EQ(status_of(link.Take()), Status::UnsupportedAccess) << int(opcode);
        }
        // No refused request reaches the read path.
        EXPECT_EQ(link.engine.Counts().reads, 0u);
        // Switching both ends to 0x42 makes the check admit the read, which is answered with a
        // report.
        link.deviceSession->peerNodeId = link.clientSession->localNodeId = 0x42;
        link.Request(im::kReadRequest, read);
        link.RunUntil(link.net.now + 1000);
        EXPECT_EQ(link.Take().opcode, im::kReportData);
    });
}

}  // namespace
}  // namespace matter_net
