/*
 * Runs the device's network side over lwIP. A single NetworkNode, placement-constructed in static
 * storage on first use, owns the Matter and mDNS UDP ports, the session manager, the exchanges,
 * the PASE and CASE responders and the interaction model engine. Datagrams on the Matter port pass
 * through the session manager, and mDNS queries are answered from the responder's current records.
 * The server drives the node through NetworkStart, NetworkStop, NetworkOnEvent and
 * NetworkFabricsChanged, and the node mirrors the commissioning window (arming PASE, advertising
 * the commissionable service) and the fabric table (operational records, sessions of removed
 * fabrics).
 */
#include "server_network.h"

#include "reset.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "app/im_engine.h"
#include "attribute_reporting.h"
#include "dnssd/mdns_responder.h"
#include "fabric_credentials.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter/app/server/Server.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/CommissionableDataProvider.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/DeviceInstanceInfoProvider.h"
#include "matter/support/CodeUtils.h"
#include "matter/support/logging/CHIPLogging.h"
#include "matter/system/SystemClock.h"
#include "matter/system/SystemLayer.h"
#include "messaging/exchange_manager.h"
#include "protocols/secure_channel/case_responder.h"
#include "protocols/secure_channel/pase_responder.h"
#include "transport/udp_endpoint.h"

namespace chip::internal {
namespace {

using matter_net::ByteSpan;
using matter_net::PeerAddress;

// Four DRBG bytes read as one word. This is the session manager's random source, and its low byte
// serves the timers' RandomByte.
uint32_t random32() {
    uint32_t value = 0;
    Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
    return value;
}

// This device's reliable-messaging intervals, announced in DNS-SD and in PASE.
constexpr matter_net::MrpIntervals kLocalMrp{};

// A timebase on the system layer's timers that wakes `Target::OnTimer()`: the exchanges
// (acknowledgements, retransmissions) and the interaction model (subscription reports, timed
// windows) each have one of their own.
template <typename Target>
class SystemLayerTimer final : public matter_net::Timebase {
  public:
    explicit SystemLayerTimer(Target& target) : mTarget(target) {}
    uint64_t NowMs() override { return System::Clock::GetMonotonicMilliseconds64().count(); }
    // Turns an absolute deadline into a delay from now; for example, atMs 5250 at now 5000 gives
    // 250 ms, and a past deadline gives 0. The timer is keyed on OnTimer and this, the same pair
    // that Cancel uses.
    void WakeAt(uint64_t atMs) override {
        const uint64_t now = NowMs();
        const uint32_t delay = atMs > now ? static_cast<uint32_t>(atMs - now) : 0;
        DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(delay), OnTimer, this);
    }
    uint8_t RandomByte() override { return static_cast<uint8_t>(random32()); }
    void Cancel() { DeviceLayer::SystemLayer().CancelTimer(OnTimer, this); }

  private:
    static void OnTimer(System::Layer* /*layer*/, void* self) {
        static_cast<SystemLayerTimer*>(self)->mTarget.OnTimer();
    }
    Target& mTarget;
};

// The node is the PASE and CASE listener. It forwards PASE outcomes to the commissioning window
// manager and releases sessions on peer close, eviction and fabric removal.
class NetworkNode final : public matter_net::PaseListener, public matter_net::CaseListener {
  public:
    void OnAttributeChanged(const app::ConcreteAttributePath& path) {
        // Changes reported before Start are dropped, since there are no subscriptions yet.
        if (mStarted) {
            mInteractions.OnAttributeChanged(path);
        }
    }

    void Start();
    void Stop();
    // The operational service of every fabric with certificates, announced.
    void AdvertiseFabrics();
    void OnEvent(const DeviceLayer::ChipDeviceEvent& event);

    void OnPaseEstablished(matter_net::SecureSession& session) override {
        // The manager marks PASE as active, zeroes the failure count and posts
        // kSecureSessionEstablished.
        Server::GetInstance().GetCommissioningWindowManager().HandlePaseEstablished(
            session.localSessionId);
    }
    void OnCaseEstablished(matter_net::SecureSession& session) override {
        ChipLogProgress(SecureChannel, "Operational session %u for fabric %u",
                        static_cast<unsigned>(session.localSessionId),
                        static_cast<unsigned>(session.fabricIndex));
    }
    void OnPaseFailed(bool wrongPasscode) override {
        // Only a wrong passcode counts toward closing the window; other PASE failures are ignored
        // here.
        if (wrongPasscode) {
            Server::GetInstance().GetCommissioningWindowManager().HandlePaseFailed();
        }
    }

    void OnPeerClosedSession(matter_net::SecureSession& session) override {
        ChipLogProgress(SecureChannel, "Session %u closed by the peer",
                        static_cast<unsigned>(session.localSessionId));
        // Release is deferred to scheduled work so the session is not freed while the callback
        // reporting it is still running; Release clears mClosing afterwards.
        mClosing = &session;
        DeviceLayer::SystemLayer().ScheduleWork(ReleaseClosedSession, this);
    }

  private:
    // The commissioner's PASE session may do everything; an operational session only when the
    // fabric's access control names its node an administrator.
    static bool MayUseDataModel(const matter_net::SecureSession& session) {
        if (session.kind == matter_net::SecureSessionKind::kPase) {
            return true;
        }
        uint64_t admin = 0;
        // A fabric with no stored administrator denies every operational session, and an
        // administrator is allowed only when its subject equals the peer's node id.
        return ReadFabricAdmin(session.fabricIndex, admin) && admin == session.peerNodeId;
    }
    static void ReleaseClosedSession(System::Layer* /*layer*/, void* context) {
        auto* self = static_cast<NetworkNode*>(context);
        if (self->mClosing != nullptr) {
            self->Release(*self->mClosing);
        }
    }
    // Called when the session manager makes room for a new session. It goes through Release so the
    // interaction model and exchanges drop the session first.
    static void EvictSession(void* context, matter_net::SecureSession& session) {
        ChipLogProgress(SecureChannel, "Session %u evicted for a new one",
                        static_cast<unsigned>(session.localSessionId));
        static_cast<NetworkNode*>(context)->Release(session);
    }
    void Release(matter_net::SecureSession& session) {
        // The interaction model and exchanges detach before the session manager frees the session.
        // Clearing mClosing keeps a pending scheduled release from running on a freed session.
        mInteractions.OnSessionClosing(session);
        mExchanges.AbortExchangesOn(session);
        mSessions.ReleaseSecureSession(session);
        if (mClosing == &session) {
            mClosing = nullptr;
        }
    }
    // A removed fabric's sessions authenticate nobody any more.
    void ReleaseSessionsOf(FabricIndex fabricIndex) {
        // Loops until the lookup finds nothing, since each Release removes one of the fabric's
        // sessions.
        while (matter_net::SecureSession* session =
                   mSessions.FindOperationalSessionOfFabric(fabricIndex)) {
            Release(*session);
        }
    }
    static void OnMatterDatagram(void* context, const PeerAddress& from, ByteSpan datagram) {
        auto* self = static_cast<NetworkNode*>(context);
        // The session manager's clock is set from the monotonic milliseconds before each datagram,
        // so its timing uses the current time.
        self->mSessions.SetClock(self->mExchangeTimer.NowMs());
        self->mSessions.OnDatagram(from, datagram);
    }
    static void OnMdnsDatagram(void* context, const PeerAddress& from, ByteSpan datagram) {
        static_cast<NetworkNode*>(context)->AnswerQuery(from, datagram);
    }

    void OpenWindow();
    void CloseWindow();
    void AnswerQuery(const PeerAddress& from, ByteSpan query);
    void Announce(bool goodbye);
    bool FillNode(matter_net::CommissionableNode& node);
    bool FillPase(matter_net::PaseParameters& parameters);

    bool mStarted = false;
    matter_net::SecureSession* mClosing = nullptr;
    matter_net::UdpEndpoint mMatterPort;
    matter_net::UdpEndpoint mMdnsPort;
    matter_net::SessionManager mSessions;
    matter_net::ExchangeManager mExchanges;
    SystemLayerTimer<matter_net::ExchangeManager> mExchangeTimer{mExchanges};
    matter_net::PaseResponder mPase;
    FabricCredentials mFabricCredentials;
    matter_net::CaseResponder mCase;
    matter_net::InteractionModelEngine mInteractions;
    SystemLayerTimer<matter_net::InteractionModelEngine> mInteractionTimer{mInteractions};
    matter_net::MdnsResponder mMdns;
    uint8_t mPacket[matter_net::kMaxUdpPayload] = {};
};

void NetworkNode::Start() {
    // Needs a default lwIP interface. If the Matter port cannot be opened, mStarted stays false,
    // so a later address event can try again.
    if (mStarted || netif_default == nullptr) {
        return;
    }
    if (mMatterPort.Listen(matter_net::kMatterPort, OnMatterDatagram, this) != CHIP_NO_ERROR) {
        ChipLogError(Inet, "UDP port %u could not be opened", matter_net::kMatterPort);
        return;
    }
    // The order is set by dependencies: sessions need the port and exchanges, exchanges need
    // sessions and their timer, and the responders need exchanges. PASE hands Sigma messages to
    // CASE.
    mSessions.Init(&mMatterPort, &mExchanges, random32);
    mSessions.SetEvictionHandler(EvictSession, this);
    mExchanges.Init(mSessions, mExchangeTimer);
    mPase.Init(mExchanges, this);
    mCase.Init(mExchanges, &mFabricCredentials, this, kLocalMrp);
    mPase.SetSigmaHandler(&mCase);
    mInteractions.Init(mExchanges, mInteractionTimer);
    mInteractions.SetAccessCheck(MayUseDataModel);
    // A failure of mDNS is only logged; the node still starts, but it answers no queries.
    if (mMdnsPort.Listen(matter_net::kMdnsPort, OnMdnsDatagram, this) != CHIP_NO_ERROR ||
        mMdnsPort.JoinMulticast(matter_net::kMdnsGroup) != CHIP_NO_ERROR) {
        ChipLogError(Discovery, "mDNS could not be started");
    }
    mStarted = true;
    ChipLogProgress(Inet, "Listening on UDP port %u", matter_net::kMatterPort);
    AdvertiseFabrics();
    // A window opened before the network came up is armed and advertised now.
    if (Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen()) {
        OpenWindow();
    }
}

void NetworkNode::Stop() {
    if (!mStarted) {
        return;
    }
    // Disarms PASE and withdraws the commissionable records before the ports close, so the goodbye
    // can still be sent.
    CloseWindow();
    mExchangeTimer.Cancel();
    mInteractionTimer.Cancel();
    mMdnsPort.Close();
    mMatterPort.Close();
    mStarted = false;
}

void NetworkNode::OnEvent(const DeviceLayer::ChipDeviceEvent& event) {
    namespace EventType = DeviceLayer::DeviceEventType;
    switch (event.Type) {
        case EventType::kInterfaceIpAddressChanged:
        case EventType::kDnssdRestartNeeded:
            // Starts the node once the server runs. If the node is already advertising as
            // commissionable, OpenWindow runs again to refresh the addresses; the fabrics are
            // re-advertised in both cases.
            if (!mStarted && Server::GetInstance().IsInitialized()) {
                Start();
            } else if (mStarted && mMdns.IsAdvertising()) {
                OpenWindow();  // the addresses may have changed
            }
            if (mStarted) {
                AdvertiseFabrics();
            }
            break;
        case EventType::kCommissioningWindowOpened:
            if (mStarted) {
                OpenWindow();
            }
            break;
        case EventType::kCommissioningWindowClosed:
            if (mStarted) {
                CloseWindow();
            }
            break;
        case EventType::kFabricRemoved:
            if (mStarted) {
                // Sessions authenticated by the removed fabric are released.
                ReleaseSessionsOf(event.FabricRemoved.fabricIndex);
            }
            break;
        default:
            break;
    }
}

void NetworkNode::OpenWindow() {
    matter_net::PaseParameters pase;
    // PASE is armed independently of advertising, so a failure to fill the node still leaves the
    // passcode usable.
    if (FillPase(pase)) {
        mPase.Arm(pase);
    } else {
        ChipLogError(SecureChannel, "No PASE verifier: commissioning over the network is off");
    }
    // Overwrites the local copy of w0 and L once the responder has been armed.
    pase = matter_net::PaseParameters();
    matter_net::CommissionableNode node;
    if (FillNode(node)) {
        mMdns.Advertise(node);
        Announce(false);
        ChipLogProgress(Discovery, "Advertising %s._matterc._udp (D=%u)", node.instanceName,
                        static_cast<unsigned>(node.longDiscriminator));
    }
}

void NetworkNode::AdvertiseFabrics() {
    // At most kMaxOperational fabrics are advertised. Fabrics that are not initialised, have no
    // certificates, or whose compressed id fails are skipped.
    VerifyOrReturn(mStarted);
    matter_net::OperationalInstance instances[matter_net::MdnsResponder::kMaxOperational];
    size_t count = 0;
    for (const FabricInfo& fabric : Server::GetInstance().GetFabricTable()) {
        uint8_t compressed[8];
        if (!fabric.IsInitialized() || count >= matter_net::MdnsResponder::kMaxOperational ||
            !mFabricCredentials.HasCertificates(fabric.GetFabricIndex()) ||
            CompressedFabricId(fabric.GetRootPublicKey(), fabric.GetFabricId(), compressed) !=
                CHIP_NO_ERROR) {
            continue;
        }
        for (size_t i = 0; i < sizeof(compressed); ++i) {
            // Each byte becomes two uppercase hex characters, and each pair's terminator is
            // overwritten by the next pair; eight bytes give 16 characters.
            std::snprintf(instances[count].compressedFabricId + 2 * i, 3, "%02X", compressed[i]);
        }
        // The node id is printed as 16 hex digits; node 0x1234, for example, gives
        // "0000000000001234".
        std::snprintf(instances[count].nodeId, sizeof(instances[count].nodeId), "%016llX",
                      static_cast<unsigned long long>(fabric.GetNodeId()));
        ChipLogProgress(Discovery, "Advertising %s-%s._matter._tcp",
                        instances[count].compressedFabricId, instances[count].nodeId);
        ++count;
    }
    matter_net::CommissionableNode host;
    // Without host data, nothing is advertised.
    if (count > 0 && !FillNode(host)) {
        count = 0;
    }
    // A goodbye is sent only when nothing is left and operational records were being advertised.
    // An empty list then clears the records, and a non-empty one is announced.
    if (count == 0 && mMdns.IsAdvertisingOperational()) {
        Announce(true);  // the records of fabrics that went
    }
    mMdns.AdvertiseOperational(host, instances, count);
    if (count > 0) {
        Announce(false);
    }
}

void NetworkNode::CloseWindow() {
    // The goodbye goes out before Withdraw so the packet still carries the records being removed.
    mPase.Disarm();
    if (mMdns.IsAdvertising()) {
        Announce(true);
        mMdns.Withdraw();
        ChipLogProgress(Discovery, "Commissionable service withdrawn");
    }
}

bool NetworkNode::FillPase(matter_net::PaseParameters& parameters) {
    // An enhanced window's verifier takes precedence over the provider's. Only w0 and L reach the
    // responder, never the passcode.
    const CommissioningWindowManager::EnhancedWindow* enhanced =
        Server::GetInstance().GetCommissioningWindowManager().GetEnhancedWindow();
    if (enhanced != nullptr) {
        Crypto::Spake2pVerifier verifier;
        VerifyOrReturnValue(verifier.Deserialize(ByteSpan(enhanced->verifier)) == CHIP_NO_ERROR,
                            false);
        parameters.iterations = enhanced->iterations;
        parameters.saltLength = enhanced->saltLength;
        std::memcpy(parameters.salt, enhanced->salt, enhanced->saltLength);
        std::memcpy(parameters.w0, verifier.mW0, sizeof(parameters.w0));
        std::memcpy(parameters.L, verifier.mL, sizeof(parameters.L));
        parameters.local = kLocalMrp;
        return true;
    }
    DeviceLayer::CommissionableDataProvider* provider =
        DeviceLayer::GetCommissionableDataProvider();
    VerifyOrReturnValue(provider != nullptr, false);
    uint8_t verifierBytes[Crypto::kSpake2p_VerifierSerialized_Length];
    MutableByteSpan verifierSpan(verifierBytes);
    size_t verifierLength = 0;
    MutableByteSpan salt(parameters.salt);
    Crypto::Spake2pVerifier verifier;
    const bool ok = provider->GetSpake2pIterationCount(parameters.iterations) == CHIP_NO_ERROR &&
                    provider->GetSpake2pSalt(salt) == CHIP_NO_ERROR &&
                    provider->GetSpake2pVerifier(verifierSpan, verifierLength) == CHIP_NO_ERROR &&
                    verifier.Deserialize(ByteSpan(verifierBytes, verifierLength)) == CHIP_NO_ERROR;
    // The serialised verifier is wiped from the stack whether or not reading succeeded.
    std::memset(verifierBytes, 0, sizeof(verifierBytes));
    VerifyOrReturnValue(ok, false);
    // GetSpake2pSalt has shrunk the span to the salt's actual length.
    parameters.saltLength = salt.size();
    std::memcpy(parameters.w0, verifier.mW0, sizeof(parameters.w0));
    std::memcpy(parameters.L, verifier.mL, sizeof(parameters.L));
    parameters.local = kLocalMrp;
    return true;
}

bool NetworkNode::FillNode(matter_net::CommissionableNode& node) {
    DeviceLayer::CommissionableDataProvider* data = DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider();
    VerifyOrReturnValue(data != nullptr && info != nullptr, false);
    // The discriminator comes from the provider unless an enhanced window supplies its own.
    // Commissioning mode 2 marks an administrator-opened window.
    VerifyOrReturnValue(data->GetSetupDiscriminator(node.longDiscriminator) == CHIP_NO_ERROR,
                        false);
    const CommissioningWindowManager::EnhancedWindow* enhanced =
        Server::GetInstance().GetCommissioningWindowManager().GetEnhancedWindow();
    if (enhanced != nullptr) {
        node.longDiscriminator = enhanced->discriminator;
        node.commissioningMode = 2;  // a window an administrator opened
    }
    // Errors reading the vendor and product ids are not checked; a failed product name becomes an
    // empty string.
    info->GetVendorId(node.vendorId);
    info->GetProductId(node.productId);
    if (info->GetProductName(node.deviceName, sizeof(node.deviceName)) != CHIP_NO_ERROR) {
        node.deviceName[0] = '\0';
    }
    // One instance name for as long as the window stays open, whatever the addresses do.
    if (mMdns.IsAdvertising()) {
        std::memcpy(node.instanceName, mMdns.Node().instanceName, sizeof(node.instanceName));
    } else {
        // Eight random bytes give a 16-character hex instance name.
        uint8_t instance[8];
        Crypto::DRBG_get_bytes(instance, sizeof(instance));
        for (size_t i = 0; i < sizeof(instance); ++i) {
            std::snprintf(node.instanceName + 2 * i, 3, "%02X", instance[i]);
        }
    }
    node.sessionIdleMs = kLocalMrp.idleMs;
    node.sessionActiveMs = kLocalMrp.activeMs;
    node.sessionActiveThresholdMs = static_cast<uint16_t>(kLocalMrp.activeThresholdMs);
    // The interface and its addresses are read under the TCP/IP core lock.
    LOCK_TCPIP_CORE();
    const netif* interface = netif_default;
    if (interface != nullptr) {
        // The host name is the six hardware address bytes in hex, which gives 12 characters.
        for (size_t i = 0; i < 6; ++i) {
            std::snprintf(node.hostName + 2 * i, 3, "%02X", interface->hwaddr[i]);
        }
        // Only valid IPv6 addresses are copied, up to kMaxAddresses.
        for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES &&
                        node.addressCount < matter_net::CommissionableNode::kMaxAddresses;
             ++i) {
            if (!ip6_addr_isvalid(netif_ip6_addr_state(interface, i))) {
                continue;
            }
            const ip6_addr_t* address = netif_ip6_addr(interface, i);
            for (int word = 0; word < 4; ++word) {
                // Each address word is converted to host order and split most significant byte
                // first; for example, 0x20010db8 gives the bytes 20 01 0d b8.
                const uint32_t value = lwip_ntohl(address->addr[word]);
                for (int b = 0; b < 4; ++b) {
                    node.addresses[node.addressCount][4 * word + b] =
                        static_cast<uint8_t>(value >> (24 - 8 * b));
                }
            }
            ++node.addressCount;
        }
    }
    UNLOCK_TCPIP_CORE();
    // Without a default interface, there is no host name or address, and the node is not
    // advertised.
    return interface != nullptr;
}

void NetworkNode::AnswerQuery(const PeerAddress& from, ByteSpan query) {
    // A query from a port other than the mDNS port gets a legacy unicast answer back to its
    // sender. Otherwise the answer is multicast to the group on the mDNS port.
    const bool legacy = from.port != matter_net::kMdnsPort;
    const size_t size = mMdns.Answer(query, MutableByteSpan(mPacket), legacy);
    // A size of zero means nothing to answer, or that the answer did not fit.
    if (size == 0) {
        return;
    }
    PeerAddress to = from;
    if (!legacy) {
        std::memcpy(to.ip, matter_net::kMdnsGroup, sizeof(to.ip));
        to.port = matter_net::kMdnsPort;
    }
    mMdnsPort.SendDatagram(to, ByteSpan(mPacket, size));
}

void NetworkNode::Announce(bool goodbye) {
    // Shares mPacket with AnswerQuery; a size of zero means there is nothing to announce.
    const size_t size = mMdns.Announce(MutableByteSpan(mPacket), goodbye);
    if (size == 0) {
        return;
    }
    PeerAddress group;
    std::memcpy(group.ip, matter_net::kMdnsGroup, sizeof(group.ip));
    group.port = matter_net::kMdnsPort;
    mMdnsPort.SendDatagram(group, ByteSpan(mPacket, size));
}

// Storage for the one node, placement-constructed on first use by the_node.
alignas(NetworkNode) unsigned char node_storage[sizeof(NetworkNode)];
NetworkNode* node = nullptr;

void on_attribute_changed(const app::ConcreteAttributePath& path) {
    // Changes reported before the node exists are dropped.
    if (node != nullptr) {
        node->OnAttributeChanged(path);
    }
}

NetworkNode& the_node() {
    if (node == nullptr) {
        node = new (node_storage) NetworkNode();
        // The listener is registered on each construction, including after NetworkForget.
        SetAttributeChangeListener(on_attribute_changed);
    }
    return *node;
}

}  // namespace

void NetworkStart() {
    the_node().Start();
}

void NetworkStop() {
    the_node().Stop();
}

void NetworkForget() {
    // The next call to the_node constructs a fresh node in the same storage.
    node = nullptr;
}

void NetworkOnEvent(const DeviceLayer::ChipDeviceEvent* event) {
    // The event pointer must not be null. An event creates the node if it does not exist yet.
    the_node().OnEvent(*event);
}

void NetworkFabricsChanged() {
    // Re-advertises only an existing node, so fabric changes before first use do not create one.
    if (node != nullptr) {
        node->AdvertiseFabrics();
    }
}

}  // namespace chip::internal
