// Real-world metafiles against the two peer renders the corpus keeps: every file listed in
// tests/metafile_corpus_pass.txt must stay at least as close to each peer as the peers are to
// each other, by the corpus's own measure (scripts/metafile_score.py). Skips without the
// corpus or without Python with numpy and Pillow.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

std::string SourceDir()
{
    // The corpus default is <source>/../shared/corpus.
    std::string corpus = KOLVEX_CORPUS_DEFAULT;
    const std::string tail = "/../shared/corpus";
    return corpus.substr(0, corpus.size() - tail.size());
}

TEST(MetafileCorpus, ListedFilesStayAsCloseToThePeersAsTheyAreToEachOther)
{
    const std::string corpus = kvtest::CorpusDir();
    if (corpus.empty()) GTEST_SKIP() << "corpus absent";
    if (kvtest::Run("/usr/bin/python3 -c 'import numpy, PIL' 2>/dev/null") != 0) GTEST_SKIP() << "no numpy/Pillow";
    const std::string list = SourceDir() + "/tests/metafile_corpus_pass.txt";
    std::ifstream names(list);
    ASSERT_TRUE(names) << list;
    std::set<std::string> wanted;
    for (std::string line; std::getline(names, line);)
        if (!line.empty() && line[0] != '#') wanted.insert(line);

    kvtest::TempDir renders;
    for (const std::string folder : {"wmf-real", "emf-real"}) {
        for (const std::string& name : kvtest::CorpusFiles(folder)) {
            if (!wanted.count(name)) continue;
            KvImage image;
            const std::string path = corpus + "/" + folder + "/" + name;
            ASSERT_TRUE(image.Load(path.c_str(), FORMAT_WMF)) << name << ": " << image.LastError();
            ASSERT_TRUE(kvtest::WritePngRgba(renders.File(name + ".png"), kvtest::ToRgba(image)));
        }
    }
    std::string output;
    const int status = kvtest::Run("/usr/bin/python3 " + kvtest::Quote(SourceDir() + "/scripts/metafile_score.py") +
                                       " --corpus " + kvtest::Quote(corpus) + " --renders " +
                                       kvtest::Quote(renders.Path()) + " --check " + kvtest::Quote(list) +
                                       " --only-checked",
                                   &output);
    EXPECT_EQ(status, 0) << output;
}

}  // namespace
