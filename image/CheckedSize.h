// Size arithmetic for values that come from files. Every product or sum that decides an
// allocation or an offset goes through these, so a hostile header can never make a size wrap
// around to something small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace checked_detail {

// Applies a checked two-operand step from left to right; nothing once a step overflows.
template <class Step, class... More>
constexpr std::optional<uint64_t> Fold(Step step, uint64_t a, uint64_t b, More... more)
{
    uint64_t result = 0;
    if (step(a, b, &result)) return std::nullopt;
    if constexpr (sizeof...(More) == 0) {
        return result;
    } else {
        return Fold(step, result, static_cast<uint64_t>(more)...);
    }
}

inline constexpr auto kMultiply = [](uint64_t a, uint64_t b, uint64_t* r) { return __builtin_mul_overflow(a, b, r); };
inline constexpr auto kAdd = [](uint64_t a, uint64_t b, uint64_t* r) { return __builtin_add_overflow(a, b, r); };

}  // namespace checked_detail

// a × b × ..., or nothing when it does not fit in 64 bits.
template <class... More>
constexpr std::optional<uint64_t> CheckedProduct(uint64_t a, uint64_t b, More... more)
{
    return checked_detail::Fold(checked_detail::kMultiply, a, b, more...);
}

// a + b + ..., or nothing when it does not fit in 64 bits.
template <class... More>
constexpr std::optional<uint64_t> CheckedSum(uint64_t a, uint64_t b, More... more)
{
    return checked_detail::Fold(checked_detail::kAdd, a, b, more...);
}

// The byte size of count elements of elementSize bytes, or nothing when it wraps or exceeds
// limit: the one question to ask before any allocation sized by a file.
constexpr std::optional<size_t> CheckedAllocation(uint64_t count, uint64_t elementSize, uint64_t limit)
{
    const std::optional<uint64_t> bytes = CheckedProduct(count, elementSize);
    if (!bytes || *bytes > limit || *bytes > SIZE_MAX) return std::nullopt;
    return static_cast<size_t>(*bytes);
}

// Bytes of one row of width pixels at bitsPerPixel, padded to a multiple of alignment bytes
// (a power of two), or nothing when it wraps.
constexpr std::optional<uint64_t> CheckedRowBytes(uint64_t width, uint64_t bitsPerPixel, uint64_t alignment = 1)
{
    const std::optional<uint64_t> bits = CheckedProduct(width, bitsPerPixel);
    if (!bits) return std::nullopt;
    const std::optional<uint64_t> padded = CheckedSum(*bits, 8 * alignment - 1);
    if (!padded) return std::nullopt;
    return *padded / (8 * alignment) * alignment;
}
