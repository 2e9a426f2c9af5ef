// The application's start-up options: where Qt's messages go, and what happens without a display.
#include "kiv/ui/application.hpp"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <cstdlib>
#include <string>

namespace kiv::ui {
namespace {

using foundation::LibraryLogLevel;

TEST(QtMessages, GoBehindTheProgramsPrefixFromTheLevelOn) {
    testing::internal::CaptureStderr();
    routeQtMessages({"[test] ", LibraryLogLevel::warning});
    // A line break inside one message: both halves are expected on lines of their own, each with
    // the prefix.
    qWarning("QStandardPaths: runtime folder\nmissing");
    // Info and debug lie below the warning level, so neither may appear in the captured text.
    qInfo("too chatty");
    qDebug("far too chatty");
    qCritical("broken");
    // Puts Qt's own handler back, so the prefix does not carry over into later tests.
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[test] QStandardPaths: runtime folder\n[test] missing\n[test] broken\n");
}

TEST(ApplicationDeathTest, RefusesToStartWithoutADisplayWhenAskedTo) {
    // EXPECT_EXIT runs this in a child process, so the cleared variables and the exit leave the
    // test program itself alone.
    const auto start = [] {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
        int argc = 1;
        char name[] = "recorder";
        char* argv[] = {name, nullptr};
        Application application(
            argc, argv,
            {.log = {"[recorder] ", LibraryLogLevel::warning}, .withoutDisplay = WithoutDisplay::refuse});
    };
    // The exit has to come from the constructor, as the lambda does nothing after it. The brackets
    // are escaped because the expected output is a regular expression.
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(kNoDisplayStatus),
                "\\[recorder\\] no display to show windows on");
}

}  // namespace
}  // namespace kiv::ui
