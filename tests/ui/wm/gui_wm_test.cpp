// Wait windows on a real display under a window manager (run by
// with_window_manager.sh): what the screen shows while the token works and
// the program's event loop is held. Only a window manager maps a window late
// enough for a window that is merely shown to stay an empty frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <functional>

#include "frame/settings.h"
#include "gui_support.h"
#include "project/new_project.h"
#include "support/fake_token.h"
#include "ui/format_windows.h"
#include "ui/progress_window.h"
#include "ui/program_windows.h"

namespace brevon::test {
namespace {

constexpr uint32_t kId = 0x01020304;

// The fake bus, with a look at the screen before a talk: `beforeTalk` runs
// at every talk until it says it has looked.
struct WatchedLibrary {
    TokenLibraryTable inner;
    std::function<bool()> beforeTalk;

    uint32_t BRVN_GetVersion(uint32_t* major, uint32_t* minor, uint32_t* interface) {
        return inner.BRVN_GetVersion(major, minor, interface);
    }
    uint32_t BRVN_FindToken(void** handle, uint32_t timeout, uint32_t id, uint8_t mask, uint8_t position,
                            uint32_t* count, uint32_t* props) {
        return inner.BRVN_FindToken(handle, timeout, id, mask, position, count, props);
    }
    uint32_t BRVN_FreeToken(void* handle) { return inner.BRVN_FreeToken(handle); }
    uint32_t BRVN_StartSession(void* handle, uint32_t value) { return inner.BRVN_StartSession(handle, value); }
    uint32_t BRVN_Talk(void* handle, uint32_t timeout, uint32_t seq, const uint8_t reqData[16],
                       const uint8_t reqCtl[16], uint32_t* replyCounter, uint8_t replyData[16],
                       uint8_t replyCtl[16]) {
        if (beforeTalk && beforeTalk()) beforeTalk = nullptr;
        return inner.BRVN_Talk(handle, timeout, seq, reqData, reqCtl, replyCounter, replyData, replyCtl);
    }
    uint32_t BRVN_EndSession(void* handle) { return inner.BRVN_EndSession(handle); }
};

// The window's inside as the display holds it now (the X server's pixels,
// not Qt's), and as the window draws itself.
QImage OnScreen(QWidget* w) {
    const QPoint at = w->windowHandle()->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}
QImage Drawn(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Share of the pixels that differ (1 when the sizes do).
double Difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 1;
    qint64 differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) differ += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    return static_cast<double>(differ) / (static_cast<double>(a.width()) * a.height());
}

class WaitWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs a display with a window manager: run through with_window_manager.sh";
        ApplyDefaultProperties(h.model(), kId);
        h.main().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(h.main().windowHandle()));
    }

    // Clicks a main window's button as a person does.
    void click(QPushButton* b) {
        h.bringTab(b);
        QTest::mouseClick(h.main().windowHandle(), Qt::LeftButton, {}, b->mapTo(&h.main(), b->rect().center()));
    }

    // At the first talk while `window` is shown: what the screen shows of it
    // against what it draws.
    void watch(QWidget* window) {
        looked = false;
        watched.beforeTalk = [this, window] {
            if (!window->isVisible()) return false;
            looked = true;
            screen = OnScreen(window);
            drawn = Drawn(window);
            return true;
        };
    }

    FakeTokenLibrary fake;
    TokenLibraryTable fakeTable = fake.table();
    WatchedLibrary watched{fakeTable, {}};
    TokenLibraryTable library = TableOver(watched);
    GuiHarness h{library};
    bool looked = false;
    QImage screen;
    QImage drawn;
};

// The format notice, the whole-table progress window and the programming
// progress window are on the screen, drawn, before the token is first asked
// anything while they are shown.
TEST_F(WaitWindowTest, WaitWindowsAreDrawnBeforeTheTokenWorks) {
    FakeTokenState& token = fake.addProgrammedToken(kId, 8);
    h.model().SetPassRow(0, token.passwords[0].key.data(), 0x7E, 0x3F);
    struct Case {
        const char* name;
        std::function<QWidget*()> window;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"format notice", [this] { return static_cast<QWidget*>(h.forms->formatInfoWindow); },
         [this] {
             h.dialogs.next([this](QDialog& d) {
                 const FormatWindowWidgets w(d);
                 h.ui.answers = {true};
                 QTest::mouseClick(w.Format, Qt::LeftButton);
                 QTest::mouseClick(w.Close, Qt::LeftButton);
             });
             click(h.widgets().ButtonFormat);
         }},
        {"progress window", [this] { return static_cast<QWidget*>(h.forms->progressWindow); },
         [this] { click(h.widgets().Memory.ButtonMemRead); }},
        {"programming progress window", [this] { return static_cast<QWidget*>(h.forms->programInfoWindow); },
         [this] {
             h.dialogs.next([this](QDialog& d) {
                 const ProgramWindowWidgets w(d);
                 // The finished run's progress window, closed by its button.
                 h.dialogs.next([](QDialog& info) {
                     QTest::mouseClick(ProgramInfoWindowWidgets(info).Close, Qt::LeftButton);
                 });
                 QTest::mouseClick(w.Program, Qt::LeftButton);
                 QTest::mouseClick(w.Close, Qt::LeftButton);
             });
             click(h.widgets().ButtonProgram);
         }},
    };
    // How soon the window manager maps a window varies: each window is shown
    // a few times, and must be on the screen every time.
    constexpr int kShowings = 5;
    for (const Case& c : cases) {
        for (int showing = 1; showing <= kShowings; ++showing) {
            SCOPED_TRACE(std::string(c.name) + ", showing " + std::to_string(showing));
            watch(c.window());
            c.start();
            ASSERT_TRUE(looked) << "no talk while the window was shown";
            // A few pixels may differ (a caret, a cursor); an empty frame differs in most.
            const double difference = Difference(screen, drawn);
            EXPECT_LT(difference, 0.02);
            if (difference >= 0.02) {
                const QString dir = QString::fromStdString(::testing::TempDir());
                screen.save(dir + QStringLiteral("wait-window-on-screen.png"));
                drawn.save(dir + QStringLiteral("wait-window-drawn.png"));
                break;
            }
        }
    }
}

}  // namespace
}  // namespace brevon::test
