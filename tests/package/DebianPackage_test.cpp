// The Debian package as a user gets it: built from this source with dpkg-buildpackage (by
// scripts/build-deb.sh, which keeps the result for an unchanged source), installed with apt
// into this machine, both programs run from /usr/bin, and removed again. Needs root and apt;
// a kolvex that was installed by other means is never touched.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "image/KvImage.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;
using kvtest::TempDir;

const std::string kSource = KOLVEX_SOURCE_DIR;
// Marks an install made by this test, so that one left by an interrupted run is taken back.
const std::string kMark = "/var/lib/kolvex-package-test";

// Runs a command with its messages in the output.
int Shell(const std::string& command, std::string* output = nullptr)
{
    return kvtest::Run(command + " 2>&1", output);
}

bool Installed()
{
    return Shell("dpkg-query -W -f='${db:Status-Abbrev}' kolvex 2>/dev/null | grep -q '^[ih]'") == 0;
}

// Removes what the test installed, even when an assertion ended the test early.
struct Removal {
    bool done = false;
    void Now()
    {
        if (done) return;
        done = true;
        std::string messages;
        if (Shell("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 kolvex", &messages) != 0)
            ADD_FAILURE() << "apt-get purge kolvex failed:\n" << messages;
        else
            fs::remove(kMark);
    }
    ~Removal() { Now(); }
};

std::string LastLine(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(DebianPackage, BuildsInstallsRunsFromUsrBinAndRemoves)
{
    if (geteuid() != 0) GTEST_SKIP() << "not root: the package is installed with apt-get into this machine";
    if (!kvtest::HaveTool("apt-get") || !kvtest::HaveTool("dpkg-buildpackage") || !kvtest::HaveTool("git"))
        GTEST_SKIP() << "apt-get, dpkg-buildpackage or git missing";
    if (!fs::exists(kSource + "/.git")) GTEST_SKIP() << "not a git work tree: the package is built from its content";

    // One install at a time on this machine, whichever work tree runs it.
    const int lock = open("/run/lock/kolvex-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    struct Unlock {
        int fd;
        ~Unlock() { close(fd); }
    } unlock{lock};

    if (Installed() && !fs::exists(kMark))
        GTEST_SKIP() << "a kolvex package is installed on this machine already; not replacing it";
    if (!Installed())
        for (const char* program : {"/usr/bin/kolvex", "/usr/bin/kolvex-convert"})
            if (fs::exists(program)) GTEST_SKIP() << program << " exists outside any package; not overwriting it";

    std::string built;
    ASSERT_EQ(Shell(Quote(kSource + "/scripts/build-deb.sh"), &built), 0) << built;
    const std::string deb = LastLine(built);
    ASSERT_TRUE(fs::exists(deb)) << built;
    EXPECT_EQ(fs::path(deb).filename().string().rfind("kolvex_" KOLVEX_VERSION "_", 0), 0u) << deb;
    std::string lintian;
    ASSERT_EQ(Shell("cat " + Quote(fs::path(deb).parent_path() / "lintian.txt"), &lintian), 0);
    EXPECT_EQ(lintian.find("\nE: "), std::string::npos) << lintian;
    EXPECT_NE(lintian.rfind("E: ", 0), 0u) << lintian;

    // The dependencies come from the binaries, and everything the package is for is in it.
    std::string depends;
    ASSERT_EQ(Shell("dpkg-deb -f " + Quote(deb) + " Depends", &depends), 0);
    for (const char* library : {"libc6", "libqt6widgets6", "libtiff6", "libraw20", "libopenjp2-7"})
        EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
    std::string contents;
    ASSERT_EQ(Shell("dpkg-deb -c " + Quote(deb), &contents), 0);
    for (const char* file :
         {"./usr/bin/kolvex\n", "./usr/bin/kolvex-convert\n", "./usr/share/man/man1/kolvex.1.gz\n",
          "./usr/share/man/man1/kolvex-convert.1.gz\n", "./usr/share/bash-completion/completions/kolvex-convert\n",
          "./usr/share/zsh/vendor-completions/_kolvex-convert\n", "./usr/share/applications/kolvex.desktop\n",
          "./usr/share/icons/hicolor/48x48/apps/kolvex.png\n", "./usr/share/mime/packages/kolvex.xml\n",
          "./usr/share/metainfo/org.kolvex.Kolvex.metainfo.xml\n", "./usr/share/kio/servicemenus/kolvex.desktop\n",
          "./usr/share/Thunar/sendto/kolvex.desktop\n", "./usr/share/nautilus-python/extensions/kolvex.py\n",
          "./usr/share/doc/kolvex/copyright\n"})
        EXPECT_NE(contents.find(file), std::string::npos) << file;

    // apt must only add: a resolution that would remove a package is not carried out.
    const std::string install =
        "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 " +
        Quote(deb);
    std::string plan;
    ASSERT_EQ(Shell(install + " --simulate", &plan), 0) << plan;
    ASSERT_EQ(plan.find("\nRemv "), std::string::npos) << "installing would remove packages:\n" << plan;
    fs::create_directories(kMark);
    Removal removal;
    std::string messages;
    ASSERT_EQ(Shell(install, &messages), 0) << messages;

    std::string version;
    EXPECT_EQ(Shell("/usr/bin/kolvex-convert --version", &version), 0);
    EXPECT_EQ(version, "kolvex-convert " KOLVEX_VERSION "\n");
    TempDir dir;
    KvImage image(5, 3, 24, 0);
    image.Fill(0x5a);
    const std::string source = dir.File("installed test.bmp");
    ASSERT_TRUE(image.Save(source.c_str(), FORMAT_BMP));
    messages.clear();
    EXPECT_EQ(Shell("cd / && /usr/bin/kolvex-convert -t PNG " + Quote(source), &messages), 0) << messages;
    KvImage back;
    EXPECT_TRUE(back.Load((source + "_Kolvex.PNG").c_str(), FORMAT_PNG)) << messages;
    EXPECT_EQ(back.Width(), 5u);
    messages.clear();
    EXPECT_EQ(Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/kolvex", &messages), 1);
    EXPECT_NE(messages.find("kolvex: no display"), std::string::npos) << messages;
    EXPECT_EQ(Shell("man -w kolvex-convert && man -w kolvex"), 0);

    removal.Now();
    EXPECT_FALSE(Installed());
    EXPECT_FALSE(fs::exists("/usr/bin/kolvex-convert"));
    EXPECT_FALSE(fs::exists("/usr/share/applications/kolvex.desktop"));
}

}  // namespace
