// The program's run from the library check to the generator shutdown, driven
// in-process with a stand-in library, a private seed file and recorded messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QSize>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "app/startup.h"
#include "support/fake_token.h"
#include "support/file_fixtures.h"
#include "support/recording_ui.h"
#include "ui/forms.h"
#include "ui/main_window.h"

namespace brevon::test {
namespace {

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        options.library = &library;
        options.seedPath = seedPath();
        options.ui = &ui;
        options.startupError = [this](const std::string& text) { errors.push_back(text); };
    }
    std::string seedPath() const { return (std::filesystem::path(dir.path()) / "BrevonConfigFile.bin").string(); }
    std::string seed() const {
        std::ifstream in(seedPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int run() {
        char name[] = "brevonedit";
        char* argv[] = {name, nullptr};
        return RunBrevonEdit(1, argv, options);
    }

    // No token on its bus; its version query answers what a test sets.
    FakeTokenLibrary fake;
    TokenLibraryTable library = fake.table();
    TempDir dir;
    RecordingUi ui;
    std::vector<std::string> errors;
    StartupOptions options;
};

TEST_F(StartupTest, UnusableLibraryEndsAtOnceWithoutTouchingTheSeed) {
    struct Case {
        uint32_t status;
        uint32_t third;
        const char* message;
    };
    // The box keeps the system's text; one that could not open the library
    // adds how to try the program without it (a table bound by hand has no
    // linker reason to give).
    const std::string simulator =
        "\n\nProgram można wypróbować bez tokenów z symulatorem (pakiet brevon-sim):\nbrevon-sim-env brevonedit";
    const Case cases[] = {
        {kStatusNotBound, 2, "Błąd otwarcia biblioteki \"libbrevon.so\"!"},
        {0x500, 2, "Błąd otwarcia biblioteki \"libbrevon.so\"!"},
        {0, 1, "Niepoprawna wersja biblioteki \"libbrevon.so\"!"},
        {0, 3, "Niepoprawna wersja biblioteki \"libbrevon.so\"!"},
    };
    bool shown = false;
    options.afterShown = [&shown](ui::Forms&) { shown = true; };
    for (const Case& c : cases) {
        errors.clear();
        fake.versionStatus = c.status;
        fake.version[2] = c.third;
        // Launchers and scripts see that the program never ran.
        EXPECT_EQ(run(), 1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], c.message + (c.status != 0 ? simulator : std::string()));
        EXPECT_FALSE(std::filesystem::exists(seedPath()));
    }
    EXPECT_FALSE(shown);
}

// The installed program without the vendor's library: the box names what the
// dynamic linker looked for and why it failed. The real binding is
// process-wide and decided at the first call, so it runs in a child process
// of this test whose LD_LIBRARY_PATH offers a file that is no library.
TEST_F(StartupTest, UnloadableDefaultLibraryNamesTheLinkersReason) {
    if (qEnvironmentVariableIsSet("BREVON_STARTUP_CHILD")) {
        options.library = nullptr;  // the program's own binding
        const int code = run();
        std::printf("exit=%d\n", code);
        for (const std::string& e : errors) std::printf("BOX<<%s>>\n", e.c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    const std::filesystem::path bogus = std::filesystem::path(dir.path()) / "bogus";
    std::filesystem::create_directories(bogus);
    std::ofstream(bogus / "libbrevon.so") << "not a library";
    const std::string command = "BREVON_STARTUP_CHILD=1 LD_LIBRARY_PATH='" + bogus.string() + "' '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=StartupTest.UnloadableDefaultLibraryNamesTheLinkersReason 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    EXPECT_NE(out.find("exit=1\n"), std::string::npos) << out;
    const size_t begin = out.find("BOX<<");
    ASSERT_NE(begin, std::string::npos) << out;
    const std::string box = out.substr(begin + 5, out.find(">>", begin) - begin - 5);
    EXPECT_EQ(box.rfind("Błąd otwarcia biblioteki \"libbrevon.so\"!\n\n", 0), 0u) << box;
    // The linker's own words: the file it tried, and why it is no library.
    EXPECT_NE(box.find("konsolidator dynamiczny"), std::string::npos) << box;
    EXPECT_NE(box.find((bogus / "libbrevon.so").string() + ": "), std::string::npos) << box;
    EXPECT_NE(box.find("brevon-sim-env brevonedit"), std::string::npos) << box;
}

// A malformed setting from the environment stops the program like an
// unusable library: one error box naming it, no window, the seed untouched.
TEST_F(StartupTest, MalformedSettingEndsAtOnce) {
    bool shown = false;
    options.afterShown = [&](ui::Forms& forms) {
        shown = true;
        ui.answers = {true};
        forms.mainWindow->close();
    };
    for (const char* name : {"BREVON_FORMAT_PASSWORD", "BREVON_FORMATTED_PASSWORD"}) {
        errors.clear();
        qputenv(name, "12.34.zz");
        EXPECT_EQ(run(), 1);
        qunsetenv(name);
        ASSERT_EQ(errors.size(), 1u) << name;
        EXPECT_NE(errors[0].find(name), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].find("12.34.zz"), std::string::npos) << "the value is a password";
        EXPECT_FALSE(std::filesystem::exists(seedPath()));
    }
    EXPECT_FALSE(shown);
}

TEST_F(StartupTest, NormalRunWritesTheSeedAndAsksBeforeClosing) {
    const auto start = std::chrono::steady_clock::now();
    double shownAfterMs = 0;
    bool seedAtShow = false;
    std::string atShow;
    options.afterShown = [&](ui::Forms& forms) {
        shownAfterMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        seedAtShow = std::filesystem::exists(seedPath());
        EXPECT_TRUE(forms.mainWindow->isVisible());
        EXPECT_EQ(forms.mainWindow->windowTitle().toStdString(), "Brevon Edit");
        // The program's own icon, in the sizes a desktop asks for.
        const QList<QSize> sizes = forms.mainWindow->windowIcon().availableSizes();
        for (const QSize size : {QSize(16, 16), QSize(48, 48), QSize(256, 256)})
            EXPECT_TRUE(sizes.contains(size)) << size.width();
        atShow = seed();
        ui.answers = {false, true};
        forms.mainWindow->close();  // No: stays open, the seed is not written now
        EXPECT_TRUE(forms.mainWindow->isVisible());
        EXPECT_EQ(seed(), atShow);
        forms.mainWindow->close();  // Yes: the loop ends
    };
    EXPECT_EQ(run(), 0);
    EXPECT_NE(seed(), atShow);  // the shutdown wrote a fresh seed
    std::printf("start-up to main window shown (in-process, offscreen): %.1f ms\n", shownAfterMs);
    EXPECT_TRUE(seedAtShow);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(ui.questions.size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(seedPath()), 64u);
}

TEST_F(StartupTest, EscapingExceptionEndsTheRunQuietlyWithTheSeedWritten) {
    std::string atShow;
    options.afterShown = [&](ui::Forms&) {
        atShow = seed();
        throw std::runtime_error("escapes an event handler");
    };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(ui.questions.empty());
    ASSERT_TRUE(std::filesystem::exists(seedPath()));
    EXPECT_EQ(std::filesystem::file_size(seedPath()), 64u);
    EXPECT_NE(seed(), atShow);  // the shutdown still ran
}

// The program's own entropy feed: two runs from one seed file write the same
// shutdown seed when no input came in between, and different ones when the
// user typed and moved the mouse, events delivered through the window system.
TEST_F(StartupTest, InputBetweenStartAndExitChangesTheShutdownSeed) {
    std::string pattern(64, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 29 + 3);
    // The same operating-system bytes every run, so the seed file and the input alone make the difference.
    options.osRandom = [](void* out, size_t size) {
        for (size_t i = 0; i < size; ++i) static_cast<uint8_t*>(out)[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
        return true;
    };
    const auto runFromPattern = [&](bool withInput) {
        {
            std::ofstream out(seedPath(), std::ios::binary | std::ios::trunc);
            out << pattern;
        }
        options.afterShown = [&, withInput](ui::Forms& forms) {
            if (withInput) {
                QWindow* window = forms.mainWindow->windowHandle();
                EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
                QTest::keyClick(window, Qt::Key_Shift);
                QTest::mouseMove(window, QPoint(3, 3));
            }
            ui.answers = {true};
            forms.mainWindow->close();
        };
        EXPECT_EQ(run(), 0);
        return seed();
    };
    const std::string quiet1 = runFromPattern(false);
    const std::string quiet2 = runFromPattern(false);
    const std::string typed = runFromPattern(true);

    // Without input: start-up and shutdown each draw one seed from the loaded state.
    RandomGenerator reference;
    std::array<uint8_t, 64> buffer{};
    std::copy(pattern.begin(), pattern.end(), buffer.begin());
    reference.LoadGeneratorSeed(buffer.data());
    std::array<uint8_t, 48> fresh{};
    options.osRandom(fresh.data(), fresh.size());
    reference.StirIn(fresh.data());
    reference.MakeGeneratorSeed(buffer.data());
    reference.MakeGeneratorSeed(buffer.data());
    EXPECT_EQ(quiet1, std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(quiet2, quiet1);
    EXPECT_NE(typed, quiet1) << "the keyboard and mouse never reached the generator";
    EXPECT_EQ(typed.size(), 64u);
}

}  // namespace
}  // namespace brevon::test
