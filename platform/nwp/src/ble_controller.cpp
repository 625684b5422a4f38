/*
 * Simulates the device's BLE controller behind the SDK's command calls. Each do_* command runs
 * through sdk_command, which blocks the calling task until the simulation runs the command after a
 * fixed latency. Results and air activity reach the firmware as queued event records, which are
 * handed to the registered GAP, GATT and SMP callbacks as the interrupt is serviced. The
 * controller keeps the attribute table, the advertising set, the accept and resolving lists, and
 * at most one Connection to a simulated BleCentral; the central's side calls the air_* methods.
 * Work scheduled through after() carries the connection's generation, so it is dropped once that
 * link is gone.
 */
#include "ble_controller.h"

#include <mbedtls/aes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>

#include "ble_central.h"
#include "ble_tasks.h"
#include "kernel/cpu.h"
#include "world.h"

namespace nwp {
namespace {

// Set by the constructor and cleared by the destructor; the constructor aborts if it is already
// set, so at most one controller exists.
BleController* current_controller = nullptr;

// 100'000 ns, that is 0.1 ms between issuing a command and its completion interrupt.
constexpr sim::Nanoseconds kCommandLatency = 100'000;
// How long a pairing request raised to the firmware waits for do_pair_response before SMP rejects
// it.
constexpr sim::Nanoseconds kSmpTimeout = 30 * sim::kNsPerSecond;
// Highest handle the table hands out: do_add_service refuses once next_handle_ passes it, and the
// last service's attributes may reach it but not go beyond.
constexpr uint16_t kMaxHandle = 0x00FF;
// Buffer count every connection starts with, and the count do_set_buffers restores in mode 0.
constexpr uint8_t kSharedBuffers = 3;
// Upper bound on the per-connection buffer count do_set_buffers accepts in mode 1.
constexpr uint8_t kMaxBuffers = 20;
// Capacity of the accept list; a new entry beyond it gets RSI_ERROR_BLE_NO_RESOURCES.
constexpr size_t kAcceptListSize = 8;
// Capacity of the resolving list, also what do_resolving_list_size reports.
constexpr uint8_t kResolvingListSize = 4;
// TX power used when the parameters state no preference; do_set_ae_params then clamps every choice
// to kMinTxPower..kMaxTxPower.
constexpr int8_t kDefaultTxPower = 10;
constexpr int8_t kMaxTxPower = 20;
constexpr int8_t kMinTxPower = -20;

// Attribute type of every service declaration do_add_service creates.
constexpr uint16_t kPrimaryServiceUuid = 0x2800;
// 128-bit form in text order into which uuid_from_16 writes a 16-bit value and uuid_text_order a
// 32-bit value.
constexpr std::array<uint8_t, 16> kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Feature bits a central reports.
constexpr uint8_t kFeatureEncryption = 0;
// Bit numbers into the 8-byte feature mask air_connect reports; a bit n lands in byte n / 8, bit n
// % 8, so bit 8 sets bit 0 of byte 1.
constexpr uint8_t kFeatureDataLength = 5;
constexpr uint8_t kFeaturePrivacy = 6;
constexpr uint8_t kFeature2mPhy = 8;

// Places the 16-bit value in bytes 2 and 3, most significant first; for example 0x2800 gives bytes
// 2 and 3 of 0x28 and 0x00, with the other 14 bytes from kBaseUuid.
std::vector<uint8_t> uuid_from_16(uint16_t value) {
    std::vector<uint8_t> uuid(kBaseUuid.begin(), kBaseUuid.end());
    uuid[2] = static_cast<uint8_t>(value >> 8);
    uuid[3] = static_cast<uint8_t>(value);
    return uuid;
}

// The SDK's UUID record in text order; the 128-bit form is the inverse of how the firmware
// builds it (data1..data3 big-endian values, data4 in its byte-swapped order).
std::optional<std::vector<uint8_t>> uuid_text_order(const uuid_t& uuid) {
    // Sizes 2 and 4 go into the base form, 16 is rebuilt from its fields, and any other size
    // yields nullopt, which callers turn into RSI_ERROR_INVALID_PARAM.
    switch (uuid.size) {
        case 2:
            return uuid_from_16(uuid.val.val16);
        case 4: {
            std::vector<uint8_t> out(kBaseUuid.begin(), kBaseUuid.end());
            const uint32_t value = uuid.val.val32;
            // The 32-bit value fills the first four bytes most significant first: 0x12345678 gives
            // 12 34 56 78.
            for (int i = 0; i < 4; ++i) {
                out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
            }
            return out;
        }
        case 16: {
            const uuid128_t& v = uuid.val.val128;
            std::vector<uint8_t> out(16);
            for (int i = 0; i < 4; ++i) {
                out[i] = static_cast<uint8_t>(v.data1 >> (24 - 8 * i));
            }
            out[4] = static_cast<uint8_t>(v.data2 >> 8);
            out[5] = static_cast<uint8_t>(v.data2);
            out[6] = static_cast<uint8_t>(v.data3 >> 8);
            out[7] = static_cast<uint8_t>(v.data3);
            // Output byte 8 + i takes data4[kData4Source[i]]: bytes 8 and 9 take data4[1] and
            // data4[0], bytes 10 to 15 take data4[3], data4[2], data4[7], data4[6], data4[5],
            // data4[4].
            static constexpr int kData4Source[8] = {1, 0, 3, 2, 7, 6, 5, 4};
            for (int i = 0; i < 8; ++i) {
                out[8 + i] = v.data4[kData4Source[i]];
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

// Copies exactly address.size() bytes, so `bytes` must hold that many.
BleAddress address_of(const uint8_t* bytes) {
    BleAddress address;
    std::memcpy(address.data(), bytes, address.size());
    return address;
}

// Works for any SDK record with a dev_addr array of at least the address size.
template <typename Record>
void copy_address(Record& record, const BleAddress& address) {
    std::memcpy(record.dev_addr, address.data(), address.size());
}

}  // namespace

// Registers as the current controller before creating the centrals, so the BleCentral constructors
// already find it through current().
BleController::BleController(sim::Simulation& simulation, WorldBle world)
    : simulation_(simulation), world_(std::move(world)) {
    if (current_controller != nullptr) {
        std::fprintf(stderr, "nwp: only one BLE controller may exist at a time\n");
        std::abort();
    }
    current_controller = this;
    // The random address starts out as the world's identity address until do_set_random_address
    // replaces it.
    random_address_ = world_.address;
    for (const WorldBleCentral& central : world_.centrals) {
        add_central(central);
    }
}

// Clears the current controller and tells the BLE tasks to drop their reference.
BleController::~BleController() {
    current_controller = nullptr;
    ble_tasks_forget();
}

BleController* BleController::current() {
    return current_controller;
}

// Linear search; with duplicate names the first one added wins, and an unknown name gives nullptr.
BleCentral* BleController::find_central(const std::string& name) {
    for (auto& central : centrals_) {
        if (central->name() == name) {
            return central.get();
        }
    }
    return nullptr;
}

// Centrals live behind unique_ptr, so the returned reference and the pointers a Connection keeps
// stay valid as the vector grows.
BleCentral& BleController::add_central(WorldBleCentral configuration) {
    centrals_.push_back(std::make_unique<BleCentral>(*this, std::move(configuration)));
    return *centrals_.back();
}

// nullptr when no attribute has this handle.
const BleAttribute* BleController::attribute(uint16_t handle) const {
    auto it = attributes_.find(handle);
    return it == attributes_.end() ? nullptr : &it->second;
}

// Each of these accessors reports nullptr, 0 or false while there is no connection.
BleCentral* BleController::connected_central() const {
    return connection_ ? connection_->central : nullptr;
}

uint16_t BleController::mtu() const {
    return connection_ ? connection_->att->mtu() : 0;
}

uint8_t BleController::tx_phy() const {
    return connection_ ? connection_->tx_phy : 0;
}

uint16_t BleController::max_tx_octets() const {
    return connection_ ? connection_->max_tx_octets : 0;
}

bool BleController::encrypted() const {
    return connection_ && connection_->encrypted;
}

uint8_t BleController::notify_buffers() const {
    return connection_ ? connection_->buffer_count : 0;
}

// Interval is in 1.25 ms units; with no connection 24 is used, giving 24 x 1'250'000 ns = 30 ms.
sim::Nanoseconds BleController::connection_event() const {
    const uint16_t interval = connection_ ? connection_->interval : 24;
    return static_cast<sim::Nanoseconds>(interval) * 1'250'000;
}

// Each output byte is the low 8 bits of one draw from random_.
void BleController::random_bytes(uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(random_() & 0xFF);
    }
}

// ---- private addresses ----

namespace {

// ah(k, r) = e(k, r') mod 2^24, with r' = padding || r; the block cipher sees the most
// significant byte first.
uint32_t address_hash(const BleKey& irk, uint32_t prand) {
    // The key bytes are reversed so the cipher sees the most significant byte first; prand fills
    // the last three bytes of an otherwise zero block, and the hash is the last three bytes of the
    // ciphertext.
    uint8_t key[16];
    uint8_t block[16] = {};
    uint8_t out[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = irk[15 - i];
    }
    block[13] = static_cast<uint8_t>(prand >> 16);
    block[14] = static_cast<uint8_t>(prand >> 8);
    block[15] = static_cast<uint8_t>(prand);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, block, out);
    mbedtls_aes_free(&aes);
    return (static_cast<uint32_t>(out[13]) << 16) | (static_cast<uint32_t>(out[14]) << 8) | out[15];
}

}  // namespace

BleAddress BleController::make_rpa(const BleKey& irk, uint32_t prand) {
    // Forces the two most significant bits of the 24-bit prand to 01, as a resolvable private
    // address needs; for example 0xFFFFFF becomes 0x7FFFFF and 0x000000 becomes 0x400000.
    prand = (prand & 0x3FFFFF) | 0x400000;
    const uint32_t hash = address_hash(irk, prand);
    // Least significant byte first: the hash fills bytes 0 to 2 and prand bytes 3 to 5.
    return {static_cast<uint8_t>(hash),       static_cast<uint8_t>(hash >> 8),
            static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(prand),
            static_cast<uint8_t>(prand >> 8), static_cast<uint8_t>(prand >> 16)};
}

// Reads back the layout make_rpa writes and recomputes the hash with this IRK; any address that is
// not an RPA is false at once.
bool BleController::rpa_resolves(const BleKey& irk, const BleAddress& address) {
    if (!is_rpa(address)) {
        return false;
    }
    const uint32_t prand = address[3] | (address[4] << 8) | (address[5] << 16);
    const uint32_t hash = address[0] | (address[1] << 8) | (address[2] << 16);
    return address_hash(irk, prand) == hash;
}

// Returns the first entry whose peer IRK resolves the address; unlike accepts and air_connect it
// does not look at resolution_enabled_.
std::optional<BleAddress> BleController::resolve(const BleAddress& address) const {
    for (const BleResolvingEntry& entry : resolving_list_) {
        if (rpa_resolves(entry.peer_irk, address)) {
            return entry.identity;
        }
    }
    return std::nullopt;
}

// An RPA is mapped to its identity only when it is random and resolution is on; if several entries
// resolve it the last one wins. An unresolved address is looked up as it is, with its own type.
bool BleController::accepts(const BleAddress& address, bool random) const {
    BleAddress identity = address;
    uint8_t type = random ? LE_RANDOM_ADDRESS : LE_PUBLIC_ADDRESS;
    if (random && is_rpa(address) && resolution_enabled_) {
        for (const BleResolvingEntry& entry : resolving_list_) {
            if (rpa_resolves(entry.peer_irk, address)) {
                identity = entry.identity;
                type = entry.identity_type;
            }
        }
    }
    return std::find(accept_list_.begin(), accept_list_.end(), std::make_pair(type, identity)) !=
           accept_list_.end();
}

// Chooses the address the device advertises and connects from, according to own_addr_type, and
// reports through `random` whether it is a random one.
BleAddress BleController::advertising_address(bool* random) {
    const uint8_t own = adv_params_.own_addr_type;
    *random = own == RSI_BLE_AE_OWN_ADDR_RANDOM;
    if (own == RSI_BLE_AE_OWN_ADDR_RANDOM) {
        return random_address_;
    }
    if (own == RSI_BLE_AE_OWN_ADDR_PUBLIC) {
        return world_.address;
    }
    // For the resolvable types, the resolving entry is found by the peer address and type named in
    // the advertising parameters.
    const BleAddress peer = address_of(adv_params_.peer_dev_addr);
    const BleResolvingEntry* entry = nullptr;
    // No break: with several matching entries the last one is used.
    for (const BleResolvingEntry& candidate : resolving_list_) {
        if (candidate.identity == peer && candidate.identity_type == adv_params_.peer_addr_type) {
            entry = &candidate;
        }
    }
    // Without resolution, a matching entry or a local IRK other than the default BleKey, the
    // resolvable-or-random type falls back to the random address and the other resolvable type to
    // the public one.
    if (!resolution_enabled_ || entry == nullptr || entry->local_irk == BleKey{}) {
        *random = own == RSI_BLE_AE_OWN_ADDR_RESOLVABLE_OR_RANDOM;
        return *random ? random_address_ : world_.address;
    }
    // rpa_timeout_s_ is in seconds, set by do_resolution_enable.
    const sim::Nanoseconds lifetime =
        static_cast<sim::Nanoseconds>(rpa_timeout_s_) * sim::kNsPerSecond;
    // A new RPA is made when there is none yet, when the current one has lived its lifetime, or
    // when it no longer resolves with this entry's local IRK; with a 900 s timeout an RPA made at
    // 0 is reused until 900 s.
    if (!current_rpa_ || simulation_.now() - rpa_made_at_ >= lifetime ||
        !rpa_resolves(entry->local_irk, *current_rpa_)) {
        uint8_t prand[3];
        random_bytes(prand, sizeof(prand));
        // Three random bytes form prand, the first one least significant.
        current_rpa_ = make_rpa(entry->local_irk, prand[0] | (prand[1] << 8) | (prand[2] << 16));
        rpa_made_at_ = simulation_.now();
    }
    *random = true;
    return *current_rpa_;
}

// nullopt while not advertising; every call goes through advertising_address, so it may roll the
// RPA over.
std::optional<BleAdvertisement> BleController::advertisement() {
    if (!advertising_) {
        return std::nullopt;
    }
    BleAdvertisement ad;
    // Sets both the address and ad.random_address.
    ad.address = advertising_address(&ad.random_address);
    ad.connectable = (adv_params_.adv_event_prop & RSI_BLE_AE_EVENT_CONNECTABLE) != 0;
    ad.scannable = (adv_params_.adv_event_prop & RSI_BLE_AE_EVENT_SCANNABLE) != 0;
    ad.data = adv_data_;
    ad.scan_response = scan_response_;
    ad.filter_policy = adv_params_.adv_filter_policy;
    return ad;
}

// Every central is told; each decides on its own whether to connect.
void BleController::advertising_changed() {
    for (auto& central : centrals_) {
        central->on_advertising_changed();
    }
}

// ---- commands and events ----

int32_t BleController::sdk_command(const char* operation, std::function<int32_t()> action) {
    // Starting the tasks first lets the completion interrupt reach them; the command lock keeps
    // one command in flight at a time.
    ble_tasks_start();
    ble_command_lock();
    int32_t status = RSI_SUCCESS;
    // An injected failure is taken when the command is issued, so it uses up one of its count and
    // the action never runs.
    const bool fail = take_failure(operation, &status);
    // After kCommandLatency the simulation runs the action, or keeps the injected status, stores
    // it and raises the command-done cause.
    simulation_.schedule_after(kCommandLatency, [this, fail, status, action] {
        command_status_ = fail ? status : action();
        interrupt_causes_ |= kBleCauseCommandDone;
        interrupt();
    });
    // Blocks until the scheduled completion has run; command_status_ is read before unlocking so a
    // following command cannot overwrite it first.
    ble_command_wait();
    status = command_status_;
    ble_command_unlock();
    return status;
}

// Each match decrements the remaining count and erases the entry at zero; after fail_next("op", s,
// 2) the first two calls fail with s and the third runs normally.
bool BleController::take_failure(const char* operation, int32_t* status) {
    auto it = failures_.find(operation);
    if (it == failures_.end()) {
        return false;
    }
    *status = it->second.first;
    if (--it->second.second == 0) {
        failures_.erase(it);
    }
    return true;
}

// A count of 0 withdraws any failure planned for the operation; another count replaces the old
// plan.
void BleController::fail_next(const std::string& operation, int32_t status, uint32_t count) {
    if (count == 0) {
        failures_.erase(operation);
    } else {
        failures_[operation] = {status, count};
    }
}

// The IRQ is raised only once the BLE tasks run; the causes still accumulate in interrupt_causes_
// until take_interrupt_causes collects them.
void BleController::interrupt() {
    if (ble_tasks_started()) {
        cpu_irq_set_pending(kNwpBleIrq);
    }
}

// Returns every cause gathered so far and clears them in one step.
uint32_t BleController::take_interrupt_causes() {
    return std::exchange(interrupt_causes_, 0);
}

// Events are delivered in the order raised, one per deliver_next_event call.
void BleController::raise(std::function<void()> deliver) {
    events_.push_back({std::move(deliver)});
    interrupt_causes_ |= kBleCauseEvent;
    interrupt();
}

// false on an empty queue, so the servicing loop knows to stop.
bool BleController::deliver_next_event() {
    if (events_.empty()) {
        return false;
    }
    // The event leaves the queue before it runs, so events its callback raises go behind the rest.
    Event event = std::move(events_.front());
    events_.pop_front();
    event.deliver();
    return true;
}

// Nothing is scheduled without a connection; the action runs only if the same link, by generation,
// still exists when the delay ends.
void BleController::after(sim::Nanoseconds delay, std::function<void(Connection&)> action) {
    if (!connection_) {
        return;
    }
    const uint64_t generation = connection_->generation;
    simulation_.schedule_after(delay, [this, generation, action] {
        if (connection_ && connection_->generation == generation) {
            action(*connection_);
        }
    });
}

// A connection being torn down matches nothing; otherwise either the address reported to the
// firmware or the one seen on the air names it.
bool BleController::matches(const Connection& connection, const BleAddress& address) const {
    return !connection.disconnecting &&
           (address == connection.reported || address == connection.peer_address);
}

// ---- registration ----

int32_t BleController::do_register_gap(const GapCallbacks& callbacks) {
    // The two extended callbacks are carried over, so register_gap and register_gap_extended work
    // in either order.
    const auto features = gap_.remote_features;
    const auto more_data = gap_.more_data_request;
    gap_ = callbacks;
    gap_.remote_features = features;
    gap_.more_data_request = more_data;
    gap_registered_ = true;
    return RSI_SUCCESS;
}

// Sets only the extended callbacks and leaves the rest of gap_ and gap_registered_ alone.
int32_t BleController::do_register_gap_extended(rsi_ble_on_remote_features_t features,
                                                rsi_ble_on_le_more_data_req_t more_data) {
    gap_.remote_features = features;
    gap_.more_data_request = more_data;
    return RSI_SUCCESS;
}

int32_t BleController::do_register_gatt(const GattCallbacks& callbacks) {
    gatt_ = callbacks;
    return RSI_SUCCESS;
}

int32_t BleController::do_register_smp(const SmpCallbacks& callbacks) {
    smp_ = callbacks;
    return RSI_SUCCESS;
}

// ---- addresses ----

int32_t BleController::do_get_local_address(uint8_t* address) {
    // Always the world's identity address, whatever random address is set.
    std::memcpy(address, world_.address.data(), world_.address.size());
    return RSI_SUCCESS;
}

int32_t BleController::do_set_random_address(const BleAddress& address) {
    // The random address cannot change while it is the one being advertised.
    if (advertising_ && adv_params_.own_addr_type == RSI_BLE_AE_OWN_ADDR_RANDOM) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    random_address_ = address;
    return RSI_SUCCESS;
}

// ---- attribute table ----

int32_t BleController::do_add_service(const uuid_t& uuid, rsi_ble_resp_add_serv_t* response) {
    // 32-bit UUIDs are refused for services, though do_add_attribute takes them.
    auto text = uuid_text_order(uuid);
    if (!text || uuid.size == 4) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // Refused once the handle space above kMaxHandle is reached.
    if (next_handle_ > kMaxHandle) {
        return RSI_ERROR_BLE_NO_RESOURCES;
    }
    BleService service;
    // The service's declaration takes the first free handle.
    service.start_handle = next_handle_;
    service.uuid = *text;
    service.uuid16 = uuid.size == 2;
    BleAttribute declaration;
    declaration.handle = service.start_handle;
    declaration.uuid = uuid_from_16(kPrimaryServiceUuid);
    declaration.uuid16 = true;
    declaration.property = RSI_BLE_ATT_PROPERTY_READ;
    declaration.service = service.start_handle;
    // On the air a UUID travels least significant byte first.
    declaration.value.assign(text->rbegin(), text->rend());
    if (service.uuid16) {
        declaration.value = {static_cast<uint8_t>(uuid.val.val16),
                             static_cast<uint8_t>(uuid.val.val16 >> 8)};
    }
    attributes_[declaration.handle] = declaration;
    services_.push_back(service);
    // Handles the service's attributes later take raise next_handle_ further through
    // do_add_attribute.
    next_handle_ = static_cast<uint16_t>(service.start_handle + 1);
    // The handler token is the service's 1-based index in services_, never 0; do_add_attribute
    // decodes it.
    response->serv_handler = reinterpret_cast<void*>(static_cast<uintptr_t>(services_.size()));
    response->start_handle = service.start_handle;
    return RSI_SUCCESS;
}

int32_t BleController::do_add_attribute(const rsi_ble_req_add_att_t& attribute) {
    // A token of 0 or beyond the services added is no service.
    const uintptr_t token = reinterpret_cast<uintptr_t>(attribute.serv_handler);
    if (token == 0 || token > services_.size()) {
        return RSI_ERROR_BLE_INVALID_HANDLE;
    }
    const BleService& service = services_[token - 1];
    // An attribute must lie after its service's start and before the next service's start, or up
    // to kMaxHandle for the last; with services at 1 and 10, service 1 takes handles 2 to 9.
    const uint16_t limit =
        token < services_.size() ? services_[token].start_handle : kMaxHandle + 1;
    auto uuid = uuid_text_order(attribute.att_uuid);
    if (!uuid || attribute.data_len > RSI_BLE_MAX_ATT_VALUE_LEN) {
        return RSI_ERROR_INVALID_PARAM;
    }
    if (attribute.handle <= service.start_handle || attribute.handle >= limit) {
        return RSI_ERROR_BLE_INVALID_HANDLE;
    }
    // A handle already in the table is refused rather than replaced.
    if (attributes_.count(attribute.handle) != 0) {
        return RSI_ERROR_BLE_INVALID_HANDLE;
    }
    BleAttribute entry;
    entry.handle = attribute.handle;
    entry.uuid = *uuid;
    entry.uuid16 = attribute.att_uuid.size == 2;
    entry.property = attribute.property;
    entry.config = attribute.config_bitmap;
    entry.value.assign(attribute.data, attribute.data + attribute.data_len);
    entry.service = service.start_handle;
    attributes_[entry.handle] = std::move(entry);
    // Keeps the next service after the highest attribute so far: an attribute at 0x0015 makes the
    // next service start at 0x0016 at the earliest.
    next_handle_ = std::max<uint16_t>(next_handle_, static_cast<uint16_t>(attribute.handle + 1));
    return RSI_SUCCESS;
}

// ---- advertising ----

int32_t BleController::do_set_ae_params(const rsi_ble_ae_adv_params_t& params, int8_t* power) {
    // Parameters are frozen while advertising.
    if (advertising_) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    const bool legacy = (params.adv_event_prop & RSI_BLE_AE_EVENT_LEGACY) != 0;
    // Only set 0; intervals from 0x20 to 0xFFFFFF with min not above max; a non-empty 3-bit
    // channel map; a primary PHY of 1M or coded, 1M only for legacy advertising.
    const bool valid =
        params.adv_handle == 0 && params.primary_adv_intterval_min >= 0x20 &&
        params.primary_adv_intterval_min <= params.primary_adv_intterval_max &&
        params.primary_adv_intterval_max <= 0xFFFFFF && params.primary_adv_chnl_map != 0 &&
        params.primary_adv_chnl_map <= 7 && params.own_addr_type <= 3 &&
        params.peer_addr_type <= 1 && params.adv_filter_policy <= 3 &&
        (params.primary_adv_phy == RSI_BLE_PHY_1M || params.primary_adv_phy == RSI_BLE_PHY_CODED) &&
        params.sec_adv_phy >= 1 && params.sec_adv_phy <= 3 &&
        (!legacy || params.primary_adv_phy == RSI_BLE_PHY_1M);
    if (!valid) {
        return RSI_ERROR_BLE_INVALID_PARAMS;
    }
    adv_params_ = params;
    params_set_ = true;
    // No preference becomes kDefaultTxPower, then the value is clamped and reported; a request of
    // 30 gives 20.
    int8_t chosen = params.adv_tx_power;
    if (chosen == RSI_BLE_AE_TX_POWER_NO_PREFERENCE) {
        chosen = kDefaultTxPower;
    }
    chosen = std::clamp(chosen, kMinTxPower, kMaxTxPower);
    if (power != nullptr) {
        *power = chosen;
    }
    return RSI_SUCCESS;
}

int32_t BleController::do_set_scan_params(const rsi_ble_ae_set_scan_params_t& params) {
    // Scan type 0 or 1, and a window no longer than its interval, in each parameter set.
    if (params.own_addr_type > 3 || params.scanning_filter_policy > 3) {
        return RSI_ERROR_BLE_INVALID_PARAMS;
    }
    for (const rsi_ble_ae_scan_params_t& set : params.ScanParams) {
        if (set.ScanType > 1 || set.ScanWindow > set.ScanInterval) {
            return RSI_ERROR_BLE_INVALID_PARAMS;
        }
    }
    scan_params_ = params;
    return RSI_SUCCESS;
}

int32_t BleController::do_set_ae_data(const rsi_ble_ae_data_t& data) {
    const bool legacy = (adv_params_.adv_event_prop & RSI_BLE_AE_EVENT_LEGACY) != 0;
    // The legacy limit applies with legacy advertising and also before any parameters are set.
    const size_t limit =
        legacy || !params_set_ ? RSI_BLE_LEGACY_MAX_DATA_LEN : RSI_BLE_AE_MAX_DATA_LEN;
    if ((data.type != RSI_BLE_AE_ADVERTISING_DATA && data.type != RSI_BLE_AE_SCAN_RESPONSE_DATA) ||
        data.adv_handle != 0 || data.operation != RSI_BLE_AE_DATA_OPERATION_COMPLETE ||
        data.data_len > limit) {
        return RSI_ERROR_BLE_INVALID_PARAMS;
    }
    // Advertising data and scan response are stored apart, each replaced whole.
    std::vector<uint8_t>& target =
        data.type == RSI_BLE_AE_ADVERTISING_DATA ? adv_data_ : scan_response_;
    target.assign(data.data, data.data + data.data_len);
    return RSI_SUCCESS;
}

int32_t BleController::do_advertising_enable(const rsi_ble_ae_adv_enable_t& enable) {
    // Only a single set, handle 0, with enable 0 or 1.
    if (enable.no_of_sets != 1 || enable.adv_handle != 0 || enable.enable > 1) {
        return RSI_ERROR_BLE_INVALID_PARAMS;
    }
    // Disabling always succeeds; centrals hear of it only if advertising was on.
    if (enable.enable == 0) {
        const bool was = advertising_;
        advertising_ = false;
        if (was) {
            advertising_changed();
        }
        return RSI_SUCCESS;
    }
    const bool connectable = (adv_params_.adv_event_prop & RSI_BLE_AE_EVENT_CONNECTABLE) != 0;
    // Refused before parameters are set, and for connectable advertising while the one connection
    // exists.
    if (!params_set_ || (connection_ && connectable)) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    advertising_ = true;
    // Duration is in 10 ms units: 500 stops advertising after 5 s and tells the centrals.
    if (enable.duration != 0) {
        simulation_.schedule_after(
            static_cast<sim::Nanoseconds>(enable.duration) * 10 * sim::kNsPerMs, [this] {
                advertising_ = false;
                advertising_changed();
            });
    }
    advertising_changed();
    return RSI_SUCCESS;
}

int32_t BleController::do_clear_accept_list() {
    // The accept list is frozen while advertising with a filter policy that uses it.
    if (advertising_ && adv_params_.adv_filter_policy != RSI_BLE_AE_FILTER_ANYONE) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    accept_list_.clear();
    return RSI_SUCCESS;
}

int32_t BleController::do_add_to_accept_list(const BleAddress& address, uint8_t type) {
    if (type > LE_RANDOM_ADDRESS) {
        return RSI_ERROR_INVALID_PARAM;
    }
    if (advertising_ && adv_params_.adv_filter_policy != RSI_BLE_AE_FILTER_ANYONE) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    const auto entry = std::make_pair(type, address);
    // An entry already present succeeds without taking a slot.
    if (std::find(accept_list_.begin(), accept_list_.end(), entry) != accept_list_.end()) {
        return RSI_SUCCESS;
    }
    if (accept_list_.size() >= kAcceptListSize) {
        return RSI_ERROR_BLE_NO_RESOURCES;
    }
    accept_list_.push_back(entry);
    return RSI_SUCCESS;
}

// ---- privacy ----

int32_t BleController::do_set_local_irk(const BleKey& irk) {
    // Stored as given; the resolving entries carry their own local IRKs for advertising.
    local_irk_ = irk;
    return RSI_SUCCESS;
}

int32_t BleController::do_resolving_list_size(uint8_t* size) {
    *size = kResolvingListSize;
    return RSI_SUCCESS;
}

int32_t BleController::do_resolving_list(uint8_t process, uint8_t type, const BleAddress& address,
                                         const BleKey& peer_irk, const BleKey& local_irk) {
    // Entries are told apart by identity address and type together.
    auto same = [&](const BleResolvingEntry& entry) {
        return entry.identity == address && entry.identity_type == type;
    };
    switch (process) {
        case RSI_BLE_ADD_TO_RESOLVE_LIST: {
            if (type > LE_RANDOM_ADDRESS) {
                return RSI_ERROR_INVALID_PARAM;
            }
            auto it = std::find_if(resolving_list_.begin(), resolving_list_.end(), same);
            // A present entry is overwritten in place; only a new one needs a free slot.
            if (it == resolving_list_.end()) {
                if (resolving_list_.size() >= kResolvingListSize) {
                    return RSI_ERROR_BLE_NO_RESOURCES;
                }
                it = resolving_list_.insert(resolving_list_.end(), BleResolvingEntry{});
            }
            *it = {type, address, peer_irk, local_irk};
            return RSI_SUCCESS;
        }
        case RSI_BLE_REMOVE_FROM_RESOLVE_LIST: {
            auto it = std::find_if(resolving_list_.begin(), resolving_list_.end(), same);
            if (it == resolving_list_.end()) {
                return RSI_ERROR_INVALID_PARAM;
            }
            resolving_list_.erase(it);
            return RSI_SUCCESS;
        }
        // Clearing also drops the privacy modes and the current RPA, so the next advertisement
        // makes a new address.
        case RSI_BLE_CLEAR_RESOLVE_LIST:
            resolving_list_.clear();
            privacy_modes_.clear();
            current_rpa_.reset();
            return RSI_SUCCESS;
        default:
            return RSI_ERROR_INVALID_PARAM;
    }
}

int32_t BleController::do_resolution_enable(uint8_t enable, uint16_t timeout) {
    // Enable is 0 or 1 and the RPA timeout 1 to 3600 s.
    if (enable > 1 || timeout == 0 || timeout > 3600) {
        return RSI_ERROR_INVALID_PARAM;
    }
    resolution_enabled_ = enable == 1;
    rpa_timeout_s_ = timeout;
    return RSI_SUCCESS;
}

int32_t BleController::do_privacy_mode(uint8_t type, const BleAddress& address, uint8_t mode) {
    if (mode > RSI_BLE_DEVICE_PRIVACY_MODE) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // A privacy mode can only be set for an address in the resolving list; the mode is kept by
    // address alone.
    const bool listed = std::any_of(
        resolving_list_.begin(), resolving_list_.end(), [&](const BleResolvingEntry& entry) {
            return entry.identity == address && entry.identity_type == type;
        });
    if (!listed) {
        return RSI_ERROR_INVALID_PARAM;
    }
    privacy_modes_[address] = mode;
    return RSI_SUCCESS;
}

// ---- the connection ----

bool BleController::air_connect(BleCentral& central, const BleAddress& own_address,
                                bool own_random) {
    // One link at a time, and only to connectable advertising that is running.
    if (connection_ || !advertising_ ||
        (adv_params_.adv_event_prop & RSI_BLE_AE_EVENT_CONNECTABLE) == 0) {
        return false;
    }
    // Filter policies 2 and 3 let only centrals that pass the accept list connect.
    if (adv_params_.adv_filter_policy >= 2 && !accepts(own_address, own_random)) {
        return false;
    }
    auto connection = std::make_unique<Connection>();
    connection->central = &central;
    // Each link gets a new generation, which voids after() work of earlier links.
    connection->generation = ++generation_;
    connection->peer_address = own_address;
    connection->peer_random = own_random;
    connection->reported = own_address;
    connection->reported_type = own_random ? LE_RANDOM_ADDRESS : LE_PUBLIC_ADDRESS;
    // A resolved RPA is reported as its identity, with the identity type shifted by 2: 0 becomes 2
    // and 1 becomes 3. The last resolving entry wins.
    if (own_random && is_rpa(own_address) && resolution_enabled_) {
        for (const BleResolvingEntry& entry : resolving_list_) {
            if (rpa_resolves(entry.peer_irk, own_address)) {
                connection->reported = entry.identity;
                connection->reported_type = static_cast<uint8_t>(entry.identity_type + 2);
            }
        }
    }
    // The device's own address on the link comes from the same choice as its advertising, and
    // counts as an RPA only if it is random and is one.
    connection->local_address = advertising_address(&connection->local_rpa);
    connection->local_rpa = connection->local_rpa && is_rpa(connection->local_address);
    const WorldBleCentral& config = central.configuration();
    // Interval and supervision timeout come from the central's configuration.
    connection->interval = config.connection_interval;
    connection->timeout = config.supervision_timeout;
    connection->buffer_count = kSharedBuffers;
    // ATT and SMP are set up on the link before it becomes connection_.
    start_att(*connection);
    start_smp(*connection);
    connection_ = std::move(connection);
    counters_.connections++;
    // Connecting ends advertising; the firmware must enable it again.
    advertising_ = false;
    raise_connection(*connection_);

    // Encryption and privacy are always reported; data length extension and 2M PHY follow the
    // central's configuration.
    uint8_t features[8] = {};
    auto set = [&features](uint8_t bit) {
        features[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    };
    set(kFeatureEncryption);
    set(kFeaturePrivacy);
    if (config.data_length_extension) {
        set(kFeatureDataLength);
    }
    if (config.le_2m_phy) {
        set(kFeature2mPhy);
    }
    // The remote features arrive one connection event after the connection record, and only if the
    // link still exists.
    after(connection_event(), [this, features](Connection& link) {
        rsi_ble_event_remote_features_t record{};
        std::memcpy(record.remote_dev_addr, link.reported.data(), 6);
        std::memcpy(record.remote_features, features, sizeof(features));
        raise([this, record]() mutable {
            if (gap_.remote_features != nullptr) {
                gap_.remote_features(&record);
            } else {
                counters_.events_dropped++;
            }
        });
    });
    // Centrals hear that advertising stopped from a separate zero-delay event, after this call has
    // returned to the connecting central.
    simulation_.schedule_after(0, [this] { advertising_changed(); });
    return true;
}

void BleController::raise_connection(const Connection& connection) {
    rsi_ble_event_enhance_conn_status_t record{};
    record.status = 0;
    record.dev_addr_type = connection.reported_type;
    copy_address(record, connection.reported);
    // The local resolvable address is filled only when the device used an RPA on this link.
    if (connection.local_rpa) {
        std::memcpy(record.local_resolvlable_addr, connection.local_address.data(), 6);
    }
    // The peer's resolvable address is filled only when the reported address was resolved from it.
    if (connection.reported != connection.peer_address) {
        std::memcpy(record.peer_resolvlable_addr, connection.peer_address.data(), 6);
    }
    record.role = 1;  // this device is the peripheral
    record.conn_interval = connection.interval;
    record.conn_latency = connection.latency;
    record.supervision_timeout = connection.timeout;
    raise([this, record]() mutable {
        if (gap_.enhance_connect != nullptr) {
            gap_.enhance_connect(&record);
        } else {
            counters_.events_dropped++;
        }
    });
}

void BleController::raise_disconnect(const BleAddress& address, uint8_t type, uint8_t reason) {
    rsi_ble_event_disconnect_t record{};
    copy_address(record, address);
    record.dev_type = type;
    raise([this, record, reason]() mutable {
        if (gap_.disconnect != nullptr) {
            gap_.disconnect(&record, reason);
        } else {
            counters_.events_dropped++;
        }
    });
}

// Raises the disconnect to the firmware under the reported address and drops the link, which also
// voids its pending after() work; the central is not told here.
void BleController::close_connection(uint8_t reason_to_firmware) {
    if (!connection_) {
        return;
    }
    raise_disconnect(connection_->reported, connection_->reported_type, reason_to_firmware);
    connection_.reset();
}

// Only the central owning the link can end it; it gave the reason and is not told again.
void BleController::air_disconnect(BleCentral& central, uint8_t reason) {
    if (connection_ && connection_->central == &central) {
        close_connection(reason);
    }
}

int32_t BleController::do_disconnect(const BleAddress& address) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // From here matches() refuses the link, so further commands get
    // RSI_ERROR_BLE_DEV_NOT_CONNECTED while it closes.
    connection_->disconnecting = true;
    // One connection event later the firmware hears the local host reason and the central hears
    // the remote user reason.
    after(connection_event(), [this](Connection& link) {
        BleCentral* central = link.central;
        close_connection(kBleReasonLocalHost);
        central->on_disconnected(kBleReasonRemoteUser);
    });
    return RSI_SUCCESS;
}

namespace {

// 2M only when the wanted mask has bit 1 set and the peer supports it: wanted 3 with 2M support
// gives 2M, wanted 1 gives 1M.
uint8_t phy_outcome(uint8_t wanted, bool peer_has_2m) {
    return (wanted & 0x02) != 0 && peer_has_2m ? RSI_BLE_PHY_2M : RSI_BLE_PHY_1M;
}

}  // namespace

// The device is taken to support 2M, so only the central's wishes decide.
void BleController::air_update_phy(BleCentral& central, uint8_t tx, uint8_t rx) {
    if (!connection_ || connection_->central != &central) {
        return;
    }
    after(2 * connection_event(), [this, tx, rx](Connection& link) {
        link.tx_phy = phy_outcome(rx, true);  // the central's receive side is our transmit side
        link.rx_phy = phy_outcome(tx, true);
        rsi_ble_event_phy_update_t record{};
        copy_address(record, link.reported);
        record.TxPhy = link.tx_phy;
        record.RxPhy = link.rx_phy;
        raise([this, record]() mutable {
            if (gap_.phy_update != nullptr) {
                gap_.phy_update(0, &record);
            } else {
                counters_.events_dropped++;
            }
        });
        link.central->on_phy(link.tx_phy, link.rx_phy);
    });
}

// Each PHY mask must be 1 to 7.
int32_t BleController::do_set_phy(const BleAddress& address, uint8_t tx, uint8_t rx) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    if (tx == 0 || tx > 7 || rx == 0 || rx > 7) {
        return RSI_ERROR_INVALID_PARAM;
    }
    after(2 * connection_event(), [this, tx, rx](Connection& link) {
        const WorldBleCentral& config = link.central->configuration();
        // A central configured not to answer leaves the firmware with no update event at all; the
        // command itself still succeeded.
        if (!config.answer_phy_update) {
            return;
        }
        // The central's 2M support decides here.
        link.tx_phy = phy_outcome(tx, config.le_2m_phy);
        link.rx_phy = phy_outcome(rx, config.le_2m_phy);
        rsi_ble_event_phy_update_t record{};
        copy_address(record, link.reported);
        record.TxPhy = link.tx_phy;
        record.RxPhy = link.rx_phy;
        raise([this, record]() mutable {
            if (gap_.phy_update != nullptr) {
                gap_.phy_update(0, &record);
            } else {
                counters_.events_dropped++;
            }
        });
        link.central->on_phy(link.tx_phy, link.rx_phy);
    });
    return RSI_SUCCESS;
}

int32_t BleController::do_set_data_length(const BleAddress& address, uint16_t octets,
                                          uint16_t time) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // Octets 27 to 251 and time 328 to 17040 µs.
    if (octets < 27 || octets > 251 || time < 328 || time > 17040) {
        return RSI_ERROR_INVALID_PARAM;
    }
    // A central without data length extension refuses before anything is scheduled.
    if (!connection_->central->configuration().data_length_extension) {
        return RSI_ERROR_BLE_UNSUPPORTED_REMOTE_FEATURE;
    }
    after(connection_event(), [this, octets, time](Connection& link) {
        // Only the device's transmit figure changes; the receive figures reported are fixed at 251
        // and 17040.
        link.max_tx_octets = octets;
        rsi_ble_event_data_length_update_t record{};
        copy_address(record, link.reported);
        record.MaxTxOctets = octets;
        record.MaxTxTime = time;
        record.MaxRxOctets = 251;
        record.MaxRxTime = 17040;
        raise([this, record]() mutable {
            if (gap_.data_length_update != nullptr) {
                gap_.data_length_update(0, &record);
            } else {
                counters_.events_dropped++;
            }
        });
        link.central->on_data_length(octets);
    });
    return RSI_SUCCESS;
}

void BleController::air_update_data_length(BleCentral& central, uint16_t octets) {
    if (!connection_ || connection_->central != &central) {
        return;
    }
    // One connection event later the firmware hears the central's new transmit size as its receive
    // size.
    after(connection_event(), [this, octets](Connection& link) {
        // The central changes what it sends; the device's side keeps its own figures.
        rsi_ble_event_data_length_update_t record{};
        copy_address(record, link.reported);
        record.MaxTxOctets = link.max_tx_octets;
        // Times are (octets + 14) x 8 µs: 27 octets give 328, 251 give 2120.
        record.MaxTxTime = static_cast<uint16_t>((link.max_tx_octets + 14) * 8);
        record.MaxRxOctets = octets;
        record.MaxRxTime = static_cast<uint16_t>((octets + 14) * 8);
        raise([this, record]() mutable {
            if (gap_.data_length_update != nullptr) {
                gap_.data_length_update(0, &record);
            } else {
                counters_.events_dropped++;
            }
        });
    });
}

// Called when the central asks for new parameters.
void BleController::air_update_connection(BleCentral& central, uint16_t interval, uint16_t latency,
                                          uint16_t timeout) {
    if (!connection_ || connection_->central != &central) {
        return;
    }
    // The new parameters take effect a few connection events later, at the instant the central
    // chose.
    after(6 * connection_event(), [this, interval, latency, timeout](Connection& link) {
        link.interval = interval;
        link.latency = latency;
        link.timeout = timeout;
        rsi_ble_event_conn_update_t record{};
        copy_address(record, link.reported);
        record.conn_interval = interval;
        record.conn_latency = latency;
        record.timeout = timeout;
        raise([this, record]() mutable {
            if (gap_.conn_update_complete != nullptr) {
                gap_.conn_update_complete(&record, 0);
            } else {
                counters_.events_dropped++;
            }
        });
    });
}

int32_t BleController::do_set_buffers(const BleAddress& address, uint8_t mode, uint8_t count) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // Mode 0 goes back to the shared count; mode 1 needs a count of 1 to 20.
    if (mode > 1 || (mode == 1 && (count == 0 || count > kMaxBuffers))) {
        return RSI_ERROR_INVALID_PARAM;
    }
    connection_->buffer_mode = mode;
    connection_->buffer_count = mode == 1 ? count : kSharedBuffers;
    return RSI_SUCCESS;
}

// ---- server traffic to the peer ----

// What a notification and an indication both need: the peer connected, the handle known, the
// value within one ATT packet.
int32_t BleController::check_server_send(const BleAddress& address, uint16_t handle,
                                         size_t size) const {
    // Tried in this order, so the first failing check decides the status.
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    if (attributes_.count(handle) == 0) {
        return RSI_ERROR_BLE_INVALID_HANDLE;
    }
    // The value plus the 3-byte ATT header must fit the MTU: an MTU of 23 allows 20 bytes.
    if (size + 3 > connection_->att->mtu()) {
        return RSI_ERROR_INVALID_PARAM;
    }
    if (connection_->att->closed()) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;  // a timed-out transaction closed the bearer
    }
    return RSI_SUCCESS;
}

int32_t BleController::do_notify(const BleAddress& address, uint16_t handle,
                                 std::vector<uint8_t> data) {
    if (const int32_t refused = check_server_send(address, handle, data.size())) {
        return refused;
    }
    Connection& link = *connection_;
    // When buffers run out the refusal sets more_data_wanted, so the firmware gets a more-data
    // event once a buffer frees.
    if (link.buffers_used >= link.buffer_count) {
        link.more_data_wanted = true;
        counters_.notifications_refused++;
        return RSI_ERROR_BLE_NOTIFY_BUFFER_FULL;
    }
    link.buffers_used++;
    link.transmit.push_back({handle, std::move(data), false});
    counters_.notifications++;
    schedule_transmit();
    return RSI_SUCCESS;
}

int32_t BleController::do_indicate(const BleAddress& address, uint16_t handle,
                                   std::vector<uint8_t> data) {
    if (const int32_t refused = check_server_send(address, handle, data.size())) {
        return refused;
    }
    Connection& link = *connection_;
    // Only one indication may be outstanding, and it needs a free buffer too.
    if (link.indication_outstanding || link.buffers_used >= link.buffer_count) {
        counters_.indications_refused++;
        return RSI_ERROR_BLE_INDICATE_BUFFER_FULL;
    }
    link.buffers_used++;
    link.indication_outstanding = true;
    link.transmit.push_back({handle, std::move(data), true});
    counters_.indications++;
    schedule_transmit();
    return RSI_SUCCESS;
}

// At most one transmit event is pending per link; event_scheduled guards it.
void BleController::schedule_transmit() {
    if (!connection_ || connection_->event_scheduled) {
        return;
    }
    connection_->event_scheduled = true;
    after(connection_event(), [this](Connection&) { connection_event_transmit(); });
}

void BleController::connection_event_transmit() {
    Connection& link = *connection_;
    link.event_scheduled = false;
    BleCentral* central = link.central;
    const uint64_t generation = link.generation;
    // Sends at most the central's packets_per_event packets this event; each frees its buffer as
    // it leaves.
    for (uint8_t sent = 0;
         sent < central->configuration().packets_per_event && !link.transmit.empty(); ++sent) {
        Packet packet = std::move(link.transmit.front());
        link.transmit.pop_front();
        link.buffers_used--;
        // The PDU leaves in this connection event; an indication's transaction ends with the
        // peer's confirmation or, failing that, the bearer's timeout.
        at_connection_event_ = true;
        // at_connection_event_ is true only around the ATT call; a refused packet is counted but
        // its buffer stays freed.
        const bool carried = packet.indication ? link.att->indicate(packet.handle, packet.data)
                                               : link.att->notify(packet.handle, packet.data);
        at_connection_event_ = false;
        if (!carried) {
            counters_.att_refused++;
        }
        // `link` may be gone after the ATT call, so the generation is checked before touching it
        // again.
        if (!connection_ || connection_->generation != generation) {
            return;  // the central went away while taking it
        }
    }
    // The more-data event goes out once per refusal, after this event's sends have freed buffers.
    if (link.more_data_wanted && link.buffers_used < link.buffer_count) {
        link.more_data_wanted = false;
        counters_.more_data_events++;
        rsi_ble_event_le_dev_buf_ind_t record{};
        std::memcpy(record.remote_dev_bd_addr, link.reported.data(), 6);
        // Reports the buffers now free, for example 3 total with 1 still queued gives 2.
        record.avail_buf_cnt = static_cast<uint8_t>(link.buffer_count - link.buffers_used);
        raise([this, record]() mutable {
            if (gap_.more_data_request != nullptr) {
                gap_.more_data_request(&record);
            } else {
                counters_.events_dropped++;
            }
        });
    }
    // What packets_per_event left behind goes in the next connection event.
    if (!link.transmit.empty()) {
        schedule_transmit();
    }
}

bool BleController::inject_write_event(uint8_t packet_type, uint16_t handle,
                                       std::vector<uint8_t> value) {
    // Needs a connection and a value within RSI_BLE_MAX_WRITE_VALUE_LEN, which bounds the copy
    // into att_value.
    if (!connection_ || value.size() > RSI_BLE_MAX_WRITE_VALUE_LEN) {
        return false;
    }
    rsi_ble_event_write_t record{};
    copy_address(record, connection_->reported);
    // The handle is stored least significant byte first.
    record.handle[0] = static_cast<uint8_t>(handle);
    record.handle[1] = static_cast<uint8_t>(handle >> 8);
    record.length = static_cast<uint8_t>(value.size());
    record.pkt_type = packet_type;
    std::copy(value.begin(), value.end(), record.att_value);
    raise([this, record]() mutable {
        if (gatt_.write != nullptr) {
            gatt_.write(0, &record);
        } else {
            counters_.events_dropped++;
        }
    });
    return true;
}

namespace {

// Copies at most sizeof(Record) bytes; shorter input leaves the rest zero, longer input is cut
// off.
template <typename Record>
Record record_from(std::span<const uint8_t> bytes) {
    Record record{};
    if (!bytes.empty()) {
        std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    }
    return record;
}

}  // namespace

// Builds the typed record from raw bytes now and delivers it through the matching callback like
// any other event; status goes to callbacks that take one. kCount, or any other kind, returns
// false.
bool BleController::inject_event_record(BleEventRecord kind, std::span<const uint8_t> bytes,
                                        uint16_t status) {
    // The callback is looked up when the record is delivered, as for every other event.
    auto deliver = [&]<typename Record>(std::type_identity<Record>, auto call) {
        // The record is copied into the event, so `bytes` need not outlive this call; a callback
        // absent at delivery counts as a dropped event.
        raise([this, record = record_from<Record>(bytes), call]() mutable {
            if (!call(&record)) {
                counters_.events_dropped++;
            }
        });
        return true;
    };
    switch (kind) {
        case BleEventRecord::kDisconnect:
            return deliver(
                std::type_identity<rsi_ble_event_disconnect_t>{}, [this, status](auto* r) {
                    return gap_.disconnect != nullptr && (gap_.disconnect(r, status), true);
                });
        case BleEventRecord::kPhyUpdate:
            return deliver(
                std::type_identity<rsi_ble_event_phy_update_t>{}, [this, status](auto* r) {
                    return gap_.phy_update != nullptr && (gap_.phy_update(status, r), true);
                });
        case BleEventRecord::kDataLengthUpdate:
            return deliver(std::type_identity<rsi_ble_event_data_length_update_t>{},
                           [this, status](auto* r) {
                               return gap_.data_length_update != nullptr &&
                                      (gap_.data_length_update(status, r), true);
                           });
        case BleEventRecord::kEnhanceConnect:
            return deliver(
                std::type_identity<rsi_ble_event_enhance_conn_status_t>{}, [this](auto* r) {
                    return gap_.enhance_connect != nullptr && (gap_.enhance_connect(r), true);
                });
        case BleEventRecord::kConnUpdateComplete:
            return deliver(std::type_identity<rsi_ble_event_conn_update_t>{},
                           [this, status](auto* r) {
                               return gap_.conn_update_complete != nullptr &&
                                      (gap_.conn_update_complete(r, status), true);
                           });
        case BleEventRecord::kRemoteFeatures:
            return deliver(std::type_identity<rsi_ble_event_remote_features_t>{}, [this](auto* r) {
                return gap_.remote_features != nullptr && (gap_.remote_features(r), true);
            });
        case BleEventRecord::kMoreDataRequest:
            return deliver(std::type_identity<rsi_ble_event_le_dev_buf_ind_t>{}, [this](auto* r) {
                return gap_.more_data_request != nullptr && (gap_.more_data_request(r), true);
            });
        case BleEventRecord::kWrite:
            return deliver(std::type_identity<rsi_ble_event_write_t>{}, [this, status](auto* r) {
                return gatt_.write != nullptr && (gatt_.write(status, r), true);
            });
        case BleEventRecord::kReadRequest:
            return deliver(std::type_identity<rsi_ble_read_req_t>{}, [this, status](auto* r) {
                return gatt_.read_request != nullptr && (gatt_.read_request(status, r), true);
            });
        case BleEventRecord::kMtu:
            return deliver(std::type_identity<rsi_ble_event_mtu_t>{}, [this](auto* r) {
                return gatt_.mtu != nullptr && (gatt_.mtu(r), true);
            });
        case BleEventRecord::kIndicationConfirmation:
            return deliver(std::type_identity<rsi_ble_set_att_resp_t>{}, [this, status](auto* r) {
                return gatt_.indication_confirmation != nullptr &&
                       (gatt_.indication_confirmation(status, r), true);
            });
        case BleEventRecord::kSmpResponse:
            return deliver(std::type_identity<rsi_bt_event_smp_resp_t>{}, [this](auto* r) {
                return smp_.response != nullptr && (smp_.response(r), true);
            });
        case BleEventRecord::kSmpFailed:
            return deliver(std::type_identity<rsi_bt_event_smp_failed_t>{},
                           [this, status](auto* r) {
                               return smp_.failed != nullptr && (smp_.failed(status, r), true);
                           });
        case BleEventRecord::kEncryptStarted:
            return deliver(std::type_identity<rsi_bt_event_encryption_enabled_t>{}, [this, status](
                                                                                        auto* r) {
                return smp_.encrypt_started != nullptr && (smp_.encrypt_started(status, r), true);
            });
        case BleEventRecord::kLtkRequest:
            return deliver(std::type_identity<rsi_bt_event_le_ltk_request_t>{}, [this](auto* r) {
                return smp_.ltk_request != nullptr && (smp_.ltk_request(r), true);
            });
        case BleEventRecord::kSecurityKeys:
            return deliver(std::type_identity<rsi_bt_event_le_security_keys_t>{}, [this](auto* r) {
                return smp_.security_keys != nullptr && (smp_.security_keys(r), true);
            });
        case BleEventRecord::kCount:
            break;
    }
    return false;
}

int32_t BleController::do_indicate_confirm(const BleAddress& address) {
    if (!connection_ || !matches(*connection_, address)) {
        // Any connected address gets RSI_ERROR_BLE_COMMAND_DISALLOWED; only an unknown one gets
        // RSI_ERROR_BLE_DEV_NOT_CONNECTED.
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // A peripheral's GATT server never receives indications, so there is nothing to confirm; a
    // confirmation in place of a write response would leave the peer's write unanswered.
    return RSI_ERROR_BLE_COMMAND_DISALLOWED;
}

// ---- security ----

void BleController::raise_pairing_request(Connection& link, bool secure_connections) {
    // The link waits for do_pair_response from here.
    link.pairing = Pairing::kAwaitingResponse;
    rsi_bt_event_smp_resp_t record{};
    copy_address(record, link.reported);
    record.io_capability = RSI_BLE_SMP_IO_KEYBOARD_DISPLAY;
    // The flags are 0x05, with 0x08 added for secure connections, giving 0x0D.
    record.auth_req = static_cast<uint8_t>(0x01 | 0x04 | (secure_connections ? 0x08 : 0));
    record.min_req_key_size = 16;
    record.ini_key_distribution = 0x07;
    record.resp_key_distribution = 0x07;
    raise([this, record]() mutable {
        if (smp_.response != nullptr) {
            smp_.response(&record);
        } else {
            counters_.events_dropped++;
        }
    });
    // Only this request's timeout: an earlier one the central gave up on must not end it.
    const uint32_t serial = ++link.pairing_serial;
    // After 30 s a request still unanswered and still the latest is rejected with kUnspecified and
    // the link goes back to no pairing.
    after(kSmpTimeout, [this, serial](Connection& current) {
        if (current.pairing != Pairing::kAwaitingResponse || current.pairing_serial != serial) {
            return;
        }
        current.pairing = Pairing::kNone;
        current.smp->reject(ble::smp::kUnspecified);
    });
}

int32_t BleController::do_pair_response(const BleAddress& address) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // Answers only the pairing request now waiting; the link then counts as pairing until SMP ends
    // it.
    if (connection_->pairing != Pairing::kAwaitingResponse) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    connection_->pairing = Pairing::kRunning;
    connection_->smp->accept();
    return RSI_SUCCESS;
}

int32_t BleController::do_pair_request(const BleAddress& address) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    // Refused while a pairing runs; otherwise the device sends a security request on the SMP
    // channel and the central decides what follows.
    if (connection_->pairing == Pairing::kRunning) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    device_send(ble::l2cap::kSmpChannel,
                {ble::smp::kSecurityRequest,
                 ble::smp::kBonding | ble::smp::kMitm | ble::smp::kSecureConnections});
    return RSI_SUCCESS;
}

void BleController::request_ltk(Connection& link, const BleKey& central_key, uint16_t ediv,
                                const std::array<uint8_t, 8>& rand) {
    // The central's key, EDIV and Rand are kept to compare with the firmware's reply and to fill
    // the encryption record.
    link.pairing = Pairing::kAwaitingLtk;
    link.pending_ltk = central_key;
    link.pending_ediv = ediv;
    link.pending_rand = rand;
    rsi_bt_event_le_ltk_request_t record{};
    copy_address(record, link.reported);
    record.localediv = ediv;
    std::memcpy(record.localrand, rand.data(), rand.size());
    record.dev_addr_type = link.reported_type;
    raise([this, record]() mutable {
        if (smp_.ltk_request != nullptr) {
            smp_.ltk_request(&record);
        } else {
            counters_.events_dropped++;
        }
    });
}

int32_t BleController::do_ltk_reply(const BleAddress& address, uint8_t type, const BleKey& key) {
    if (!connection_ || !matches(*connection_, address)) {
        return RSI_ERROR_BLE_DEV_NOT_CONNECTED;
    }
    Connection& link = *connection_;
    if (link.pairing != Pairing::kAwaitingLtk) {
        return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    }
    link.pairing = Pairing::kNone;
    // Bit 0 clear is a negative reply: one connection event later the central hears encryption
    // failed with 0x06.
    if ((type & 0x01) == 0) {
        after(connection_event(),
              [](Connection& current) { current.central->on_encryption_failed(0x06); });
        return RSI_SUCCESS;
    }
    // A key that differs from the central's ends the link on both sides with the MIC failure
    // reason one connection event later.
    if (key != link.pending_ltk) {
        // Both ends encrypt with different keys: the first packet fails its integrity check.
        after(connection_event(), [this](Connection& current) {
            BleCentral* central = current.central;
            close_connection(kBleReasonMicFailure);
            central->on_disconnected(kBleReasonMicFailure);
        });
        return RSI_SUCCESS;
    }
    // Bit 7 of the reply type marks secure connections.
    const bool sc = (type & 0x80) != 0;
    // A matching key encrypts the link one connection event later, and both the firmware and the
    // central are told.
    after(connection_event(), [this, sc](Connection& current) {
        current.encrypted = true;
        current.secure_connections = sc;
        rsi_bt_event_encryption_enabled_t record{};
        copy_address(record, current.reported);
        record.enabled = 1;
        record.sc_enable = sc ? 1 : 0;
        record.localediv = current.pending_ediv;
        std::memcpy(record.localrand, current.pending_rand.data(), 8);
        std::memcpy(record.localltk, current.pending_ltk.data(), 16);
        record.dev_addr_type = current.reported_type;
        raise([this, record]() mutable {
            if (smp_.encrypt_started != nullptr) {
                smp_.encrypt_started(0, &record);
            } else {
                counters_.events_dropped++;
            }
        });
        current.central->on_encrypted(sc);
    });
    return RSI_SUCCESS;
}

std::unique_ptr<BleController> make_ble_controller(sim::Simulation& simulation, const World& world,
                                                   std::string* error) {
    WorldBle ble;
    // Reads the world's "ble" section; on failure returns nullptr and leaves the reason in
    // `error`.
    if (!read_world_ble(world.section("ble"), &ble, error)) {
        return nullptr;
    }
    return std::make_unique<BleController>(simulation, std::move(ble));
}

}  // namespace nwp
