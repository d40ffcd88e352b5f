// The installed program started where no window can open (ssh session, cron, a container):
// one line naming what is missing and the command-line form, and a failing status, instead
// of Qt's plugin advice and an abort. Platforms that need no display still start.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const std::string kNoDisplay = "kolvex: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set); "
                               "to convert from the command line use kolvex-convert -t FORMAT FILE...\n";

// Runs the program with no display in its environment, plus the given variables and arguments.
int RunWithoutDisplay(const std::string& variables, const std::string& arguments, std::string& messages)
{
    return kvtest::Run("env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM " + variables +
                           " timeout -s KILL 20 " + KOLVEX_APP_PATH + " " + arguments + " 2>&1",
                       &messages);
}

TEST(NoDisplay, SaysWhatIsMissingInOneLineAndFails)
{
    struct Case {
        const char* variables;
        const char* arguments;
    };
    const Case cases[] = {
        {"", ""},
        {"DISPLAY= WAYLAND_DISPLAY=", "picture.png"},
        {"QT_QPA_PLATFORM=xcb", ""},
        {"QT_QPA_PLATFORM='wayland;xcb'", ""},
        {"QT_QPA_PLATFORM=offscreen", "-platform xcb"},
    };
    for (const Case& c : cases) {
        std::string messages;
        EXPECT_EQ(RunWithoutDisplay(c.variables, c.arguments, messages), 1) << c.variables << " " << c.arguments;
        EXPECT_EQ(messages, kNoDisplay) << c.variables << " " << c.arguments;
    }
}

TEST(NoDisplay, PlatformsWithoutADisplayStillStart)
{
    // The window stays up until it is closed; timeout ends it, so 124 means it came up.
    for (const char* start : {"QT_QPA_PLATFORM=offscreen timeout 2", "QT_QPA_PLATFORM='xcb;offscreen' timeout 2"}) {
        std::string messages;
        EXPECT_EQ(kvtest::Run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY KOLVEX_NO_WEBENGINE=1 ") + start + " " +
                                  KOLVEX_APP_PATH + " 2>&1",
                              &messages),
                  124)
            << start << ": " << messages;
        EXPECT_EQ(messages.find("no display"), std::string::npos) << messages;
    }
    std::string messages;
    EXPECT_EQ(kvtest::Run(std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM KOLVEX_NO_WEBENGINE=1 timeout 2 ") +
                              KOLVEX_APP_PATH + " -platform offscreen 2>&1",
                          &messages),
              124)
        << messages;
    EXPECT_EQ(messages.find("no display"), std::string::npos) << messages;
}

}  // namespace
