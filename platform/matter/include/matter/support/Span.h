// Views over caller buffers: read-only spans and mutable spans that shrink to what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "matter/core/CHIPError.h"

namespace chip {

template <typename T>
class Span {
  public:
    using pointer = T*;

    constexpr Span() = default;
    constexpr Span(T* data, size_t size) : mData(size == 0 ? nullptr : data), mSize(size) {}
    template <size_t N>
    constexpr Span(T (&array)[N]) : Span(array, N) {}
    template <typename U, typename = std::enable_if_t<std::is_same_v<const U, T>>>
    constexpr Span(const Span<U>& other) : Span(other.data(), other.size()) {}

    constexpr T* data() const { return mData; }
    constexpr size_t size() const { return mSize; }
    constexpr bool empty() const { return mSize == 0; }
    constexpr T* begin() const { return mData; }
    constexpr T* end() const { return mData + mSize; }
    constexpr T& operator[](size_t index) const { return mData[index]; }
    constexpr Span SubSpan(size_t offset, size_t length) const {
        return Span(mData + offset, length);
    }
    constexpr Span SubSpan(size_t offset) const { return Span(mData + offset, mSize - offset); }
    // Keeps the first `size` elements (a larger size is ignored).
    void reduce_size(size_t size) {
        if (size <= mSize) {
            mSize = size;
        }
    }
    template <typename U>
    bool data_equal(const Span<U>& other) const {
        return mSize == other.size() &&
               (mSize == 0 || std::memcmp(mData, other.data(), mSize * sizeof(T)) == 0);
    }

  private:
    T* mData = nullptr;
    size_t mSize = 0;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;

// A span over a NUL-terminated string, without the terminator.
inline CharSpan CharSpanFromCString(const char* text) {
    return text == nullptr ? CharSpan() : CharSpan(text, std::strlen(text));
}

// Copies `from` into the start of `to` and shrinks `to` to the copied length.
template <typename T, typename U>
CHIP_ERROR CopySpanToMutableSpan(Span<T> from, Span<U>& to) {
    if (from.size() > to.size()) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    if (from.size() > 0) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(U));
    }
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

// Copies text into `to` (without terminator) and shrinks `to` to the copied length.
inline CHIP_ERROR CopyCharSpanToMutableCharSpan(CharSpan from, MutableCharSpan& to) {
    return CopySpanToMutableSpan(from, to);
}

}  // namespace chip
