// The LE Secure Connections crypto toolbox (Core Vol 3 Part H 2.2.5-2.2.8) and its P-256 key
// agreement, over Mbed TLS. Every value is in the byte order of the SMP PDUs: least significant
// byte first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace nwp::ble {

using Key128 = std::array<uint8_t, 16>;
using Coordinate = std::array<uint8_t, 32>;
// An address as the toolbox takes it: the type (0 public, 1 random) and the 6 address bytes.
struct TypedAddress {
    uint8_t type = 0;
    std::array<uint8_t, 6> address{};
};

Key128 aes_cmac(const Key128& key, const uint8_t* message, size_t length);  // big-endian bytes

Key128 f4(const Coordinate& u, const Coordinate& v, const Key128& x, uint8_t z);
// The MacKey and the LTK.
std::pair<Key128, Key128> f5(const Coordinate& w, const Key128& n1, const Key128& n2,
                             const TypedAddress& a1, const TypedAddress& a2);
Key128 f6(const Key128& w, const Key128& n1, const Key128& n2, const Key128& r,
          const std::array<uint8_t, 3>& io_cap, const TypedAddress& a1, const TypedAddress& a2);

// A P-256 key pair for one pairing.
class P256 {
  public:
    using Random = std::function<void(uint8_t*, size_t)>;
    explicit P256(Random random);
    const Coordinate& x() const { return x_; }
    const Coordinate& y() const { return y_; }
    // The shared secret's X coordinate; nullopt when the peer's key is not on the curve.
    std::optional<Coordinate> dhkey(const Coordinate& peer_x, const Coordinate& peer_y) const;

  private:
    Random random_;
    std::array<uint8_t, 32> secret_{};  // big-endian
    Coordinate x_{};
    Coordinate y_{};
};

}  // namespace nwp::ble
