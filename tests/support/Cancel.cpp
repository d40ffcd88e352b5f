/*
 * Decodes a picture from memory and raises the image's interrupt signal from inside the decoder's
 * own reads. Both ways of reading feed one byte count, and passing the limit notes the time and
 * sets the signal the image watches. Since the count decides and no second thread is involved, the
 * stop comes at the same place in every run.
 */
#include "support/Cancel.h"

#include <atomic>
#include <chrono>

#include "image/KvFile.h"
#include "image/KvImage.h"

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

// A memory stream that raises the signal once the reader has gone past a point.
class TrippingStream : public KvMemFile {
public:
    TrippingStream(const std::vector<uint8_t>& bytes, size_t point, std::atomic<int32_t>& signal)
        : KvMemFile(const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size())),
          point(point),
          signal(signal)
    {
    }
    size_t Read(void* buffer, size_t size, size_t count) override
    {
        const size_t got = KvMemFile::Read(buffer, size, count);
        // Read returns whole items, so the bytes are items times size.
        Count(got * size);
        return got;
    }
    int32_t GetC() override
    {
        const int32_t byte = KvMemFile::GetC();
        if (byte >= 0) Count(1);
        return byte;
    }
    Clock::time_point raisedAt{};
    size_t Delivered() const { return delivered; }

private:
    void Count(size_t bytes)
    {
        // Bytes read again after a seek count again. With a point of 100 the signal goes up at
        // byte 101, and only once, so raisedAt keeps the first moment.
        delivered += bytes;
        if (delivered <= point || signal.load() != 0) return;
        raisedAt = Clock::now();
        signal.store(1);
    }
    size_t point;
    size_t delivered = 0;
    std::atomic<int32_t>& signal;
};

}  // namespace

CancelledDecode DecodeCancelledMidway(const std::vector<uint8_t>& bytes, uint32_t format, size_t startBytes)
{
    // Declared before the stream and the image, which both refer to it, so it outlives them.
    std::atomic<int32_t> signal{0};
    TrippingStream stream(bytes, startBytes, signal);
    KvImage image;
    image.SetInterruptSignal(&signal);
    CancelledDecode result;
    result.decoded = image.Decode(&stream, format);
    const Clock::time_point returnedAt = Clock::now();
    result.text = image.LastError();
    result.raised = signal.load() != 0;
    result.bytesRead = stream.Delivered();
    // Without a raised signal raisedAt was never set, and the difference would mean nothing.
    if (result.raised)
        result.stopMilliseconds = std::chrono::duration<double, std::milli>(returnedAt - stream.raisedAt).count();
    return result;
}

}  // namespace kvtest
