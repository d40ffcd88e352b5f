// Every damaged file of the corpus through the sniffing dispatch and through each decoder on its
// own: each attempt fails (through the dispatch, with a text) or gives a picture (whole or partial) inside the image cap,
// within 2 s of processor time, and a partial picture says why. The sanitizer build runs the same
// sweep, so a read past a buffer or a leak on any of these paths fails here too.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "image/ImageFormat.h"
#include "image/KvFile.h"
#include "image/KvImage.h"
#include "image/Limits.h"
#include "support/TestSupport.h"

namespace {

double ProcessSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class DamagedCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedCorpus, FailsOrDecodesWithinTheLimits)
{
    if (kvtest::CorpusDir().empty() || GetParam().empty()) GTEST_SKIP() << "corpus absent";
    const std::string path = kvtest::CorpusDir() + "/damaged/" + GetParam();
    for (uint32_t format = 0; format <= kFormatSlots; ++format) {
        SCOPED_TRACE("format " + std::to_string(format));
        KvIOFile file;
        ASSERT_TRUE(file.Open(path.c_str(), "rb"));
        KvImage image;
        const double start = ProcessSeconds();
        const bool decoded = image.Decode(&file, format);
        const double seconds = ProcessSeconds() - start;
        EXPECT_LT(seconds, 2.0);
        if (!decoded) {
            // Some decoders given a foreign file on their own fail without a word; what the
            // user sees is the dispatch's outcome, and that always has a reason.
            if (format == FORMAT_UNKNOWN) {
                EXPECT_STRNE(image.LastError(), "") << "a failure without a text";
            }
            continue;
        }
        EXPECT_GT(image.Width(), 0u);
        EXPECT_GT(image.Height(), 0u);
        EXPECT_LE(uint64_t{image.ImageSize()}, limits::ImageBytes());
        if (image.IsPartial()) {
            EXPECT_STRNE(image.Damage(), "");
        }
    }
#if !defined(__SANITIZE_ADDRESS__)
    // Each test runs in a process of its own, so this is the peak of this file's attempts.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(uint64_t(usage.ru_maxrss) * 1024, 2 * limits::LibraryBytes());
#endif
}

std::vector<std::string> DamagedFiles()
{
    std::vector<std::string> files = kvtest::CorpusFiles("damaged");
    if (files.empty()) files.push_back("");   // one skipped case says the corpus is missing
    return files;
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param.empty() ? "NoCorpus" : info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedCorpus, ::testing::ValuesIn(DamagedFiles()), CaseName);

}  // namespace
