// The boundary every codec's Decode and Encode runs its work behind. Inside, a step reports
// failure either by returning its text or, from deep inside a helper or a library callback,
// by FailCodec; the boundary lands the text in the image's last error and returns false.
// Running out of memory becomes the codec's own allocation text. Nothing crosses it.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>

#include "image/CheckedSize.h"
#include "image/KvImage.h"

// A failure raised inside a codec step. An empty text leaves the last error as it was, for a
// library message already stored there or a text KvImage::Create left.
struct CodecFailure {
    const char* text;
};

[[noreturn]] inline void FailCodec(const char* text)
{
    throw CodecFailure{text};
}

// Runs one decode or encode step. The step returns a text (null on success) or a boolean
// (false with the text already set).
template <class Step>
bool RunCodecStep(KvImage& image, const char* allocationText, Step&& step)
{
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<Step>, bool>) {
            return step();
        } else {
            const char* failure = step();
            if (!failure) return true;
            image.SetLastError(failure);
        }
    } catch (const CodecFailure& failure) {
        image.SetLastError(failure.text);
    } catch (const std::bad_alloc&) {
        image.SetLastError(allocationText);
    }
    return false;
}

// How a run under a C library's recovery point (its setjmp) ended; PNG's and JPEG's adaptors
// both report this.
enum class GuardedOutcome {
    Finished,  // body returned true
    Stopped,   // body returned false (a decision of ours, not a library error)
    Failed,    // the library raised an error and unwound to the recovery point
};

// Checked size arithmetic that fails the step with a text instead of returning nothing.
inline uint64_t ProductOrFail(uint64_t a, uint64_t b, const char* failure)
{
    const std::optional<uint64_t> result = CheckedProduct(a, b);
    if (!result) FailCodec(failure);
    return *result;
}

inline uint64_t SumOrFail(uint64_t a, uint64_t b, const char* failure)
{
    const std::optional<uint64_t> result = CheckedSum(a, b);
    if (!result) FailCodec(failure);
    return *result;
}

// Byte size of count elements for a buffer the codec owns, refused beyond limit.
inline size_t AllocationOrFail(uint64_t count, uint64_t elementSize, uint64_t limit, const char* failure)
{
    const std::optional<size_t> result = CheckedAllocation(count, elementSize, limit);
    if (!result) FailCodec(failure);
    return *result;
}
