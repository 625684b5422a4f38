// A value that may be null (nullable attributes and fields).
#pragma once

#include <optional>
#include <utility>

namespace chip::app::DataModel {

// Tag type: passing NullNullable_v to the constructor below gives a null value, the same as a
// default-constructed Nullable.
struct NullNullable {};
inline constexpr NullNullable NullNullable_v{};

template <typename T>
class Nullable : public std::optional<T> {
  public:
    using std::optional<T>::optional;
    Nullable(NullNullable) {}
    bool IsNull() const { return !this->has_value(); }
    void SetNull() { this->reset(); }
    template <typename... Args>
    T& SetNonNull(Args&&... args) {
        // Destroys any held value, then constructs T in place from args.
        return this->emplace(std::forward<Args>(args)...);
    }
    // Throws std::bad_optional_access when null.
    const T& Value() const { return this->value(); }
    T& Value() { return this->value(); }
};

}  // namespace chip::app::DataModel
