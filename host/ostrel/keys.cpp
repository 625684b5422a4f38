// `ostrel keys backup FILE | restore FILE | wipe | verify FILE`: the raw key store of the NWP
// through the CryptoBackup channel.
#include "keys.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ostrel/link/keys_client.h"

namespace ostrel::tool {
namespace {

using namespace std::chrono_literals;

// Bounds only the connection and handshake.
constexpr auto kHandshakeTimeout = 3s;
// Applies to the channel coming up and, separately, to each reply packet.
constexpr auto kReplyTimeout = 5s;

// A connected link with the backup channel announced and ready on the firmware's side.
class BackupSession {
  public:
    // Two failures leave ready() false: no connection, or no channel within kReplyTimeout, in
    // which case the client is dropped while the connection is kept.
    explicit BackupSession(CommandContext& context) {
        connection_ = context.connect(kHandshakeTimeout);
        if (!connection_) {
            return;
        }
        client_ = std::make_unique<keys::BackupClient>(connection_->link());
        client_->open();
        if (!wait([this] { return client_->firmware_ready(); }, kReplyTimeout)) {
            std::fprintf(stderr, "ostrel: the firmware has not opened the CryptoBackup channel\n");
            client_.reset();
        }
    }
    // The other members use client_ and connection_ without checking, so callers must test ready()
    // first.
    bool ready() const { return client_ != nullptr; }
    keys::BackupClient& client() { return *client_; }

    // Adapts a condition that needs no link status to wait_until, whose result is passed on.
    bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        return connection_->wait_until([&](const link::LinkStatus&) { return condition(); },
                                       timeout);
    }

    // The next packet, or null after `timeout` without one.
    std::optional<keys::Packet> next(std::chrono::milliseconds timeout = kReplyTimeout) {
        // The wait's result is ignored and take() is called either way, so a packet that arrived
        // just after the timeout is still taken.
        wait([this] { return client_->pending() > 0; }, timeout);
        return client_->take();
    }

    // Sends a request answered by one acknowledgement; false (with a message) otherwise.
    bool acknowledged(const std::vector<uint8_t>& request, const char* what) {
        client_->send_raw(request);
        auto reply = next();
        // Any reply other than kAsk counts as a refusal; only a missing reply prints "no answer".
        if (!reply || reply->cmd != static_cast<uint32_t>(keys::Command::kAsk)) {
            std::fprintf(stderr, "ostrel: %s: %s\n", what,
                         reply ? "the firmware refused" : "no answer from the firmware");
            return false;
        }
        return true;
    }

    // The whole key-store region, or empty (with a message).
    std::vector<uint8_t> read_store() {
        // Packets are fed to the transfer until it reports complete; each packet gets its own
        // kReplyTimeout, and a timeout or a packet that feed rejects abandons the whole image.
        client_->request(keys::Command::kRead);
        keys::ReadTransfer transfer;
        while (!transfer.complete()) {
            auto packet = next();
            if (!packet || !transfer.feed(*packet)) {
                std::fprintf(stderr, "ostrel: the transfer stopped after %zu of %zu packets\n",
                             transfer.packets(), keys::kBlockCount);
                return {};
            }
        }
        return transfer.image();
    }

  private:
    std::unique_ptr<link::SocketLink> connection_;
    std::unique_ptr<keys::BackupClient> client_;
};

// An unreadable file yields an empty vector with no message; restore then fails its size check and
// verify finds every byte different.
std::vector<uint8_t> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void print_slots(const std::vector<uint8_t>& image) {
    for (const keys::Slot& slot : keys::parse_key_store(image)) {
        std::printf("  %s\n", keys::describe(slot).c_str());
    }
}

int run_backup(CommandContext& context, const std::string& path) {
    BackupSession session(context);
    if (!session.ready()) {
        return 1;
    }
    // Empty means the read failed and its message is already printed.
    std::vector<uint8_t> image = session.read_store();
    if (image.empty()) {
        return 1;
    }
    // An existing file at path is truncated and overwritten.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out) {
        std::fprintf(stderr, "ostrel: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("saved %zu bytes of the key store to %s\n", image.size(), path.c_str());
    print_slots(image);
    return 0;
}

int run_restore(CommandContext& context, const std::string& path) {
    // The size is checked before connecting, so a wrong file never leads to a wipe.
    std::vector<uint8_t> image = load(path);
    if (image.size() != keys::kStoreSize) {
        std::fprintf(stderr, "ostrel: %s is not a key-store backup (%zu bytes, not %zu)\n",
                     path.c_str(), image.size(), keys::kStoreSize);
        return 1;
    }
    BackupSession session(context);
    // The store is wiped first and then written request by request; the first write without an
    // acknowledgement returns 1, leaving the writes made so far.
    if (!session.ready() ||
        !session.acknowledged(keys::encode_request(keys::Command::kUserDataWipe), "wipe")) {
        return 1;
    }
    for (const auto& request : keys::restore_requests(image)) {
        if (!session.acknowledged(request, "write")) {
            return 1;
        }
    }
    // A failed read returns empty, which never equals an image of kStoreSize bytes, so it is
    // reported as a difference.
    if (session.read_store() != image) {
        std::fprintf(stderr, "ostrel: the key store differs from %s after the restore\n",
                     path.c_str());
        return 1;
    }
    std::printf("restored %s\n", path.c_str());
    print_slots(image);
    return 0;
}

int run_wipe(CommandContext& context) {
    BackupSession session(context);
    if (!session.ready() ||
        !session.acknowledged(keys::encode_request(keys::Command::kUserDataWipe), "wipe")) {
        return 1;
    }
    std::printf("key store erased\n");
    return 0;
}

int run_verify(CommandContext& context, const std::string& path) {
    std::vector<uint8_t> image = load(path);
    BackupSession session(context);
    if (!session.ready()) {
        return 1;
    }
    std::vector<uint8_t> store = session.read_store();
    if (store.empty()) {
        return 1;
    }
    size_t differences = 0;
    // Counts positions of the store only: a 4-byte store against a matching 3-byte file counts 1;
    // a 5-byte file whose first 4 bytes match counts 0 and is caught by the size test below.
    for (size_t i = 0; i < store.size(); ++i) {
        if (i >= image.size() || image[i] != store[i]) {
            differences++;
        }
    }
    // Slots come from the store as read, and are printed before the verdict.
    print_slots(store);
    if (differences != 0 || image.size() != store.size()) {
        std::printf("the key store differs from %s in %zu bytes\n", path.c_str(), differences);
        return 1;
    }
    std::printf("the key store matches %s\n", path.c_str());
    return 0;
}

}  // namespace

void add_keys_commands(CLI::App& app, CommandContext& context) {
    // One path serves backup, restore and verify; the group requires exactly one subcommand, so
    // only one of them fills it per run. Backup skips the ExistingFile check because it creates
    // the file.
    static std::string path;
    CLI::App* group = app.add_subcommand("keys", "the key store in the NWP's flash (raw copies)");
    group->require_subcommand(1);
    CLI::App* backup = group->add_subcommand("backup", "save the whole key store to FILE");
    backup->add_option("FILE", path)->required();
    backup->callback([&context] { context.exit_code = run_backup(context, path); });
    CLI::App* restore =
        group->add_subcommand("restore", "erase the key store and write FILE back, then check it");
    restore->add_option("FILE", path)->required()->check(CLI::ExistingFile);
    restore->callback([&context] { context.exit_code = run_restore(context, path); });
    CLI::App* wipe = group->add_subcommand("wipe", "erase the whole key store");
    wipe->callback([&context] { context.exit_code = run_wipe(context); });
    CLI::App* verify = group->add_subcommand("verify", "compare the key store with FILE");
    verify->add_option("FILE", path)->required()->check(CLI::ExistingFile);
    verify->callback([&context] { context.exit_code = run_verify(context, path); });
}

}  // namespace ostrel::tool
