// What the package installs besides the programs: desktop entry, AppStream file, MIME
// package, the file managers' "Convert with Kolvex" and the shell completions. Each is
// checked with the desktop's own tools where they are installed, and against the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;
using kvtest::TempDir;

// Both roots are set at compile time. The entries under app, integration and cli are read from the
// first, those for Thunar, Dolphin and Nautilus from the second.
const std::string kSource = KOLVEX_SOURCE_DIR;
const std::string kConfigured = KOLVEX_INTEGRATION_DIR;

// A file that cannot be opened gives an empty string and no error, so a missing file shows up as a
// failed comparison in the caller.
std::string Text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Empty items are dropped, so the closing separator of "image/png;image/bmp;" adds nothing. Being
// a set, the result also loses order and duplicates, which lets lists be compared by content.
std::set<std::string> Split(const std::string& list, char separator)
{
    std::set<std::string> items;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, separator))
        if (!item.empty()) items.insert(item);
    return items;
}

// The value of a key in a desktop file's first group.
std::string DesktopKey(const std::string& path, const std::string& key)
{
    std::stringstream in(Text(path));
    std::string line;
    while (std::getline(in, line)) {
        // Action groups can repeat keys such as Name or Exec, so the search ends where the first
        // one begins. The "=" in the comparison below keeps a translated "Name[de]=" from
        // answering for "Name". A key that is not found gives an empty string.
        if (line.rfind("[Desktop Action", 0) == 0) break;
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// Collects what the first capture group matched, so a pattern needs one pair of parentheses around
// the wanted part. Repeated matches count once.
std::set<std::string> Matches(const std::string& text, const std::string& pattern)
{
    std::set<std::string> found;
    // The iterator keeps a pointer to the expression, which therefore has to be a variable that
    // lives as long as the loop.
    const std::regex expression(pattern);
    for (std::sregex_iterator match(text.begin(), text.end(), expression), end; match != end; ++match)
        found.insert((*match)[1]);
    return found;
}

TEST(DesktopIntegration, FilesPassTheDesktopsValidators)
{
    if (!kvtest::HaveTool("appstreamcli") || !kvtest::HaveTool("desktop-file-validate"))
        GTEST_SKIP() << "appstreamcli or desktop-file-validate missing (Debian packages appstream, desktop-file-utils)";
    std::string messages;
    // With --no-net the result does not depend on whether the machine can reach the addresses in
    // the file.
    EXPECT_EQ(kvtest::Run("appstreamcli validate --no-net " + Quote(kSource + "/app/org.kolvex.Kolvex.metainfo.xml") + " 2>&1",
                  &messages),
              0)
        << messages;
    for (const std::string& entry : {kSource + "/app/kolvex.desktop", kConfigured + "/thunar/kolvex.desktop"}) {
        messages.clear();
        EXPECT_EQ(kvtest::Run("desktop-file-validate " + Quote(entry) + " 2>&1", &messages), 0) << entry << ": " << messages;
        // The validator can print warnings and still exit with 0, so silence is required as well.
        EXPECT_EQ(messages, "") << entry;
    }
}

// Every file type the program reads is offered to it: the types a desktop gives the files
// of each readable extension are in the desktop entry, and every place that lists types
// lists the same ones.
TEST(DesktopIntegration, EveryReadableFileTypeIsListedEverywhere)
{
    const std::set<std::string> listed = Split(DesktopKey(kSource + "/app/kolvex.desktop", "MimeType"), ';');
    // The desktop entry is the reference for the comparisons below. Without this check, lists that
    // all came out empty would count as equal.
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(Matches(Text(kSource + "/app/org.kolvex.Kolvex.metainfo.xml"), "<mediatype>([^<]+)</mediatype>"),
              listed);
    EXPECT_EQ(Split(DesktopKey(kConfigured + "/dolphin/kolvex.desktop", "MimeType"), ';'), listed);
    EXPECT_EQ(Split(DesktopKey(kConfigured + "/thunar/kolvex.desktop", "MimeType"), ';'), listed);
    // The Nautilus extension must contain the list as the very same text, order and separators
    // included, which is stricter than the set comparisons above.
    EXPECT_NE(Text(kConfigured + "/nautilus/kolvex.py").find(DesktopKey(kSource + "/app/kolvex.desktop", "MimeType")),
              std::string::npos);

    // The MIME database as a desktop with the package installed has it.
    const std::string database = "/usr/share/mime/packages/freedesktop.org.xml";
    // The comparisons above need no tool and have already run when the test is skipped here.
    if (!fs::exists(database) || !kvtest::HaveTool("update-mime-database"))
        GTEST_SKIP() << "shared-mime-info is not installed";
    TempDir dir;
    // update-mime-database reads the "packages" folder of the directory it is given and writes its
    // results beside it. Working on copies leaves the machine's own database alone.
    fs::create_directories(dir.File("packages"));
    fs::copy_file(database, dir.File("packages/freedesktop.org.xml"));
    fs::copy_file(kSource + "/integration/kolvex-mime.xml", dir.File("packages/kolvex.xml"));
    std::string messages;
    ASSERT_EQ(kvtest::Run("update-mime-database " + Quote(dir.Path()) + " 2>&1", &messages), 0) << messages;
    std::set<std::string> known;
    // The tool writes one file for each type, so image/png.xml below the root stands for
    // image/png. The sources in "packages" have the same extension and would otherwise be taken
    // for types.
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
        if (entry.path().extension() == ".xml" && entry.path().parent_path() != dir.File("packages"))
            known.insert(fs::relative(entry.path(), dir.Path()).replace_extension().string());
    // A line here is an alias, a space and the real type. The alias is added too, because a
    // desktop entry may list a type under its older name.
    for (const std::string& alias : Split(Text(dir.File("aliases")), '\n')) known.insert(alias.substr(0, alias.find(' ')));
    for (const std::string& type : listed) EXPECT_TRUE(known.count(type)) << type << " is no MIME type a desktop knows";

    // globs2 lines are "weight:type:pattern"; the heaviest pattern decides.
    std::map<std::string, std::pair<int, std::string>> byPattern;
    for (const std::string& line : Split(Text(dir.File("globs2")), '\n')) {
        // Split has dropped the empty lines, so there is a first character to look at.
        if (line[0] == '#') continue;
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        const int weight = std::stoi(line.substr(0, first));
        const std::string type = line.substr(first + 1, second - first - 1);
        // A further colon may follow with flags, and the pattern ends before it. In
        // "50:image/png:*.png" the colons are at 2 and 12 and there is no third. The length
        // computed from npos is then still far larger than the rest of the line, and substr stops
        // at its end.
        const std::string pattern = line.substr(second + 1, line.find(':', second + 1) - second - 1);
        // The first look at a pattern creates an entry with weight 0, which a positive weight
        // replaces. At equal weights the entry already there stays.
        if (weight > byPattern[pattern].first) byPattern[pattern] = {weight, type};
    }
    for (const char* extension : {"bmp", "dib", "gif", "jpg", "jpeg", "png", "mng", "jng", "ico", "cur", "tif", "tiff",
                                  "tga", "pcx", "wbmp", "wmf", "emf", "jp2", "j2k", "jpc", "pgx", "pnm", "pbm", "pgm",
                                  "ppm", "ras", "sun", "ska", "dng", "nef", "cr2", "crw", "arw", "raf", "orf", "rw2",
                                  "pef"}) {
        const std::string pattern = std::string("*.") + extension;
        ASSERT_TRUE(byPattern.count(pattern)) << pattern << " has no type";
        EXPECT_TRUE(listed.count(byPattern[pattern].second)) << pattern << ": " << byPattern[pattern].second;
    }
}

// Nautilus runs the extension in its own process; here it runs under the same Python with
// stand-ins for the files, and its action goes through a desktop entry that records what
// it was started with.
TEST(DesktopIntegration, NautilusOffersConvertForImagesAndOpensThemInKolvex)
{
    // Asks the same interpreter that runs the script below. A missing binding or another version
    // of it raises an exception, which gives a nonzero exit and skips the test.
    if (kvtest::Run("/usr/bin/python3 -c \"import gi; gi.require_version('Nautilus', '4.0'); from gi.repository import Nautilus\" "
            ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nautilus-python's bindings are not installed (Debian packages python3-gi, gir1.2-nautilus-4.0)";
    TempDir dir;
    fs::create_directories(dir.File("data/applications"));
    const std::string recorder = dir.File("record");
    // The recorder stands in for the program and writes each argument on a line of its own, so a
    // path with a space that was split in two would show as two lines.
    ASSERT_TRUE(kvtest::WriteFile(recorder, [&] {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + Quote(dir.File("arguments")) + "\n";
        return std::vector<uint8_t>(script.begin(), script.end());
    }()));
    fs::permissions(recorder, fs::perms::owner_all);
    // %F hands all chosen files to a single start of the program.
    const std::string entry = "[Desktop Entry]\nType=Application\nName=Kolvex\nExec=" + recorder + " %F\n";
    ASSERT_TRUE(kvtest::WriteFile(dir.File("data/applications/kolvex.desktop"),
                                  std::vector<uint8_t>(entry.begin(), entry.end())));
    const std::string script = R"(
import os, runpy, sys, time
from gi.repository import Gio
extension = runpy.run_path(sys.argv[1], run_name="kolvex_extension")

class File:
    def __init__(self, path, mime, scheme="file", folder=False):
        self.path, self.mime, self.scheme, self.folder = path, mime, scheme, folder
    def get_uri_scheme(self): return self.scheme
    def is_directory(self): return self.folder
    def get_mime_type(self): return self.mime
    def get_location(self): return Gio.File.new_for_path(self.path)

provider = extension["KolvexMenuProvider"]()
def labels(files): return [item.props.label for item in provider.get_file_items(files)]
images = [File("/pictures/a cat.png", "image/png"), File("/pictures/raw.NEF", "image/x-nikon-nef")]
print("images:", labels(images))
print("with text:", labels(images + [File("/notes.txt", "text/plain")]))
print("with folder:", labels([File("/pictures", "inode/directory", folder=True)]))
print("remote:", labels([File("/b.png", "image/png", scheme="sftp")]))
print("nothing:", labels([]))
provider.get_file_items(images)[0].activate()
for _ in range(100):
    if os.path.exists(sys.argv[2]): break
    time.sleep(0.05)
)";
    ASSERT_TRUE(kvtest::WriteFile(dir.File("try.py"), std::vector<uint8_t>(script.begin(), script.end())));
    std::string output;
    // Both variables point to the temporary directory, so the lookup finds the recorder's entry
    // and not that of an installed Kolvex.
    ASSERT_EQ(kvtest::Run("XDG_DATA_HOME=" + Quote(dir.File("data")) + " XDG_DATA_DIRS=" + Quote(dir.File("data")) +
                      " /usr/bin/python3 " + Quote(dir.File("try.py")) + " " +
                      Quote(kConfigured + "/nautilus/kolvex.py") + " " + Quote(dir.File("arguments")) + " 2>&1",
                  &output),
              0)
        << output;
    // Errors are part of the captured output, so a Python warning fails this too. One unsuitable
    // file is enough to withdraw the offer for the whole selection.
    EXPECT_EQ(output,
              "images: ['Convert with Kolvex']\nwith text: []\nwith folder: []\nremote: []\nnothing: []\n");
    // Written once the recorder has run; it may still be writing.
    for (int i = 0; i < 50 && kvtest::ReadFile(dir.File("arguments")).empty(); ++i) kvtest::Run("sleep 0.1");
    const std::vector<uint8_t> arguments = kvtest::ReadFile(dir.File("arguments"));
    // The recorder overwrites its file at each start, so finding both paths proves that they came
    // in one start.
    EXPECT_EQ(std::string(arguments.begin(), arguments.end()), "/pictures/a cat.png\n/pictures/raw.NEF\n");
}

// The completions and the manual page offer what kolvex-convert takes: every long option
// of its help, and the completions the format names after -t, a list included.
TEST(DesktopIntegration, CompletionsAndManualOfferEveryOption)
{
    std::string help;
    ASSERT_EQ(kvtest::Run(std::string(KOLVEX_CONVERT_PATH) + " --help", &help), 0);
    // At least two characters must follow the dashes, the first a letter, so short options such as
    // -t are passed over.
    const std::set<std::string> options = Matches(help, "(--[a-z][a-z-]+)");
    // If the layout of the help changed and nothing matched, the loop below would pass without
    // checking an option. The lower bound prevents that.
    ASSERT_GE(options.size(), 8u) << help;
    const std::string bash = Text(kSource + "/cli/completions/kolvex-convert.bash");
    const std::string zsh = Text(kSource + "/cli/completions/_kolvex-convert");
    const std::string manual = Text(kSource + "/cli/kolvex-convert.1");
    for (const std::string& option : options) {
        EXPECT_NE(bash.find(option), std::string::npos) << option << " missing from the bash completion";
        EXPECT_NE(zsh.find(option), std::string::npos) << option << " missing from the zsh completion";
        // Manual pages write a plain minus as "\-", so --report is looked for as "\-\-report".
        const std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
        EXPECT_NE(manual.find(roff), std::string::npos) << option << " missing from the manual page";
    }
    if (kvtest::HaveTool("zsh")) {
        // The -n option makes zsh parse the script without running it, which finds syntax errors
        // only.
        EXPECT_EQ(kvtest::Run("zsh -n " + Quote(kSource + "/cli/completions/_kolvex-convert")), 0);
    }

    const std::string framework = "/usr/share/bash-completion/bash_completion";
    if (!fs::exists(framework)) GTEST_SKIP() << "bash-completion is not installed";
    TempDir dir;
    // The space in the name shows whether a completed file name stays in one piece.
    kvtest::WriteFile(dir.File("a picture.png"), {});
    // The function offer sets the variables bash fills in on Tab and passes the command, the
    // current word and the one before it. For "kolvex-convert -t P" COMP_CWORD is 2, the current
    // word "P" and the previous one "-t". Each proposal is printed with a closing bar, so its
    // limits can be seen.
    const std::string script = "source " + framework + "\nsource " + Quote(kSource + "/cli/completions/kolvex-convert.bash") +
                               R"(
offer() {
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
    _kolvex_convert kolvex-convert "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s|' "${COMPREPLY[@]}"; echo
}
offer kolvex-convert -t P
offer kolvex-convert --target png,t
offer kolvex-convert --rep
offer kolvex-convert --report ''
offer kolvex-convert -t PNG a
)";
    kvtest::WriteFile(dir.File("try.sh"), std::vector<uint8_t>(script.begin(), script.end()));
    std::string offered;
    ASSERT_EQ(kvtest::Run("cd " + Quote(dir.Path()) + " && bash " + Quote(dir.File("try.sh")) + " 2>&1", &offered), 0) << offered;
    // One line for each call of offer, with the order of proposals checked. "png,t" keeps the
    // finished part of the list and completes only what follows the comma, whatever its case.
    EXPECT_EQ(offered, "PNG|PCX|PGX|PNM|\npng,TIF|png,TGA|\n--report|\njsonl|\na picture.png|\n");
}

}  // namespace
