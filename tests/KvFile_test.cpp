/*
 * Tests the two stream classes the codecs read and write through: KvMemFile over memory, either
 * its own growing buffer or one lent by the caller, and KvIOFile over a C stream. They share one
 * set of calls, and the tests fix their results at the edges: end of data, closed streams, seeks
 * outside the data and who releases the buffer or the FILE.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/KvFile.h"
#include "support/TestSupport.h"

namespace {

TEST(KvMemFile, GrowableStreamWritesReadsAndSeeks)
{
    KvMemFile file;
    ASSERT_TRUE(file.OpenGrowable());
    // A stream that is already open refuses a second opening.
    EXPECT_FALSE(file.OpenGrowable());
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(file.Write(ten, 1, 10), 10u);
    EXPECT_EQ(file.Size(), 10);
    EXPECT_EQ(file.Capacity(), 65536u);
    ASSERT_TRUE(file.Seek(0, 0));
    uint8_t back[20];
    // A request for 20 bytes with 10 left delivers the 10 and sets the end-of-file state.
    EXPECT_EQ(file.Read(back, 1, 20), 10u);
    EXPECT_EQ(std::memcmp(back, ten, 10), 0);
    EXPECT_TRUE(file.Eof());
    // A target before the start is not an error: the position stops at 0. An origin other than 0,
    // 1 or 2 is refused, as the seek with 3 below shows.
    EXPECT_TRUE(file.Seek(-5, 0));
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_FALSE(file.Seek(0, 3));
    // Whole items only: 10 bytes hold three 3-byte items.
    EXPECT_EQ(file.Read(back, 3, 5), 3u);
}

TEST(KvMemFile, GrowsInSteps)
{
    struct Case {
        uint32_t written, capacity;
    };
    // The capacity is the next multiple of 65536 above the size, so filling a block exactly
    // already adds another: 65535 bytes fit in 65536, while 65536 bytes give 131072.
    for (const Case& c : {Case{1, 65536}, Case{65535, 65536}, Case{65536, 131072}, Case{200000, 262144}}) {
        KvMemFile file;
        ASSERT_TRUE(file.OpenGrowable());
        std::vector<uint8_t> bytes(c.written, 0xAB);
        EXPECT_EQ(file.Write(bytes.data(), 1, bytes.size()), bytes.size());
        EXPECT_EQ(file.Capacity(), c.capacity) << c.written;
    }
    KvMemFile bytewise;
    ASSERT_TRUE(bytewise.OpenGrowable());
    for (int i = 0; i < 70000; ++i) ASSERT_TRUE(bytewise.PutC(static_cast<uint8_t>(i)));
    EXPECT_EQ(bytewise.Size(), 70000);
    EXPECT_EQ(bytewise.Capacity(), 131072u);
    // Position 65537 lies in the second block, and the byte written there was 65537 & 0xFF = 1.
    bytewise.Seek(65537, 0);
    EXPECT_EQ(bytewise.GetC(), 65537 & 0xFF);
}

TEST(KvMemFile, SeekPastTheEndThenWriteExtends)
{
    KvMemFile file;
    ASSERT_TRUE(file.OpenGrowable());
    // Seeking past the end is allowed, and only the read there fails. One byte written at position
    // 100 makes the size 101 and brings Error back to 0.
    file.Seek(100, 0);
    EXPECT_EQ(file.GetC(), -1);
    EXPECT_EQ(file.Error(), 1);
    EXPECT_TRUE(file.PutC(7));
    EXPECT_EQ(file.Size(), 101);
    EXPECT_EQ(file.Error(), 0);
}

TEST(KvMemFile, GetSStopsAfterLineFeed)
{
    uint8_t noNewline[] = {'a', 'b'};
    KvMemFile first(noNewline, 2);
    char line[10];
    // Data that ends before a line feed or the count limit gives nullptr, unlike fgets, which
    // would return "ab".
    EXPECT_EQ(first.GetS(line, 10), nullptr);

    uint8_t twoLines[] = {'a', 'b', '\n', 'c', 'd'};
    KvMemFile second(twoLines, 5);
    EXPECT_EQ(second.GetS(line, 10), line);
    EXPECT_STREQ(line, "ab\n");
    // n limits the count: at most n - 1 bytes and the terminator.
    EXPECT_EQ(second.GetS(line, 2), line);
    EXPECT_STREQ(line, "c");
    // With n = 1 there is room for the terminator alone, so the line is empty but still counts as
    // a success.
    EXPECT_EQ(second.GetS(line, 1), line);
    EXPECT_STREQ(line, "");
}

TEST(KvMemFile, CallersBufferIsNeverResized)
{
    uint8_t buffer[4] = {1, 2, 3, 4};
    {
        KvMemFile file(buffer, 4);
        EXPECT_EQ(file.Write("xy", 1, 2), 2u);
        // At position 2 of 4 three more bytes do not fit. The write is refused whole, with no
        // partial copy, so buffer[3] is still 4 at the end.
        EXPECT_EQ(file.Write("abc", 1, 3), 0u);
        file.Seek(4, 0);
        EXPECT_FALSE(file.PutC(9));
        EXPECT_EQ(file.Buffer(), buffer);
    }
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(buffer[3], 4);
}

TEST(KvMemFile, ClosedStreamReportsNothing)
{
    KvMemFile file;
    ASSERT_TRUE(file.OpenGrowable());
    // After Close, reads and writes return 0 items, and Tell, Size and Error return -1 instead of
    // touching the released buffer.
    file.Close();
    uint8_t byte;
    EXPECT_EQ(file.Read(&byte, 1, 1), 0u);
    EXPECT_EQ(file.Write(&byte, 1, 1), 0u);
    EXPECT_EQ(file.Tell(), -1);
    EXPECT_EQ(file.Size(), -1);
    EXPECT_TRUE(file.Eof());
    EXPECT_EQ(file.Error(), -1);
    EXPECT_EQ(file.Scanf("%d", &byte), 0);
}

TEST(KvMemFile, DetachedBufferBelongsToTheCaller)
{
    KvMemFile file;
    ASSERT_TRUE(file.OpenGrowable());
    file.PutC(42);
    // Passing true hands the buffer over: Close must leave it alone, and the caller releases it
    // with std::free.
    uint8_t* taken = file.Buffer(true);
    file.Close();
    EXPECT_EQ(taken[0], 42);
    std::free(taken);
}

TEST(KvIOFile, WrappedStreamStaysOpen)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("stream.bin");
    FILE* raw = std::fopen(path.c_str(), "w+b");
    ASSERT_NE(raw, nullptr);
    {
        KvIOFile wrapped(raw);
        // The wrapper already holds a stream, so Open refuses to replace it.
        EXPECT_FALSE(wrapped.Open(path.c_str(), "rb"));
        EXPECT_TRUE(wrapped.PutC('k'));
        // Close succeeds but leaves the wrapped FILE open, so writing 'v' and the one real fclose
        // below still work.
        EXPECT_TRUE(wrapped.Close());
    }
    EXPECT_EQ(std::fputc('v', raw), 'v');
    EXPECT_EQ(std::fclose(raw), 0);
    EXPECT_EQ(kvtest::ReadFile(path), (std::vector<uint8_t>{'k', 'v'}));
}

TEST(KvIOFile, OwnedStreamReadsSeeksAndSizes)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("data.txt");
    ASSERT_TRUE(kvtest::WriteFile(path, {'1', '2', ' ', '3', '4', '\n', 'z'}));
    KvIOFile file;
    EXPECT_EQ(file.Size(), -1);
    EXPECT_TRUE(file.Eof());
    ASSERT_TRUE(file.Open(path.c_str(), "rb"));
    EXPECT_EQ(file.GetC(), '1');
    // Size must not move the position, as Tell still gives 1 afterwards.
    EXPECT_EQ(file.Size(), 7);
    EXPECT_EQ(file.Tell(), 1);
    int value = 0;
    // Reading goes on at the second byte, so the number is 2 and not 12. It stops before the
    // space, which then starts the line that GetS returns.
    EXPECT_EQ(file.Scanf("%d", &value), 1);
    EXPECT_EQ(value, 2);
    char line[8];
    EXPECT_STREQ(file.GetS(line, 8), " 34\n");
    EXPECT_TRUE(file.Seek(-1, 2));
    EXPECT_EQ(file.GetC(), 'z');
    EXPECT_EQ(file.GetC(), -1);
    EXPECT_TRUE(file.Eof());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(file.GetC(), -1);
}

}  // namespace
