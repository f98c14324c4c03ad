// The main window's frame: size, caption, tabs, bottom buttons with hints,
// the question before closing, the About box, the localised first tab, the
// ten windows and the entropy feed.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>

#include "ui/intl.h"
#include "gui_support.h"
#include "ui/about_window.h"
#include "ui/entropy_filter.h"
#include "ui/format_windows.h"
#include "ui/main_window.h"
#include "ui/new_window.h"
#include "ui/password_windows.h"
#include "ui/program_windows.h"
#include "ui/progress_window.h"
#include "support/random_probe.h"

namespace brevon::test {
namespace {

TEST(Frame, FixedSizeCaptionTabsAndButtons) {
    GuiHarness h;
    ui::MainWindow& w = h.main();
    // The classic 557 high and the status line below the buttons; 680 wide,
    // or wider when the button row needs it.
    EXPECT_EQ(w.height(), 557 + 22);
    EXPECT_GE(w.width(), 680);
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.windowTitle().toStdString(), "Brevon Edit");
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    ASSERT_EQ(h.widgets().tabs->count(), 3);
    EXPECT_EQ(h.widgets().tabs->currentIndex(), 0);
    EXPECT_EQ(h.widgets().tabs->tabText(1).toStdString(), "&Pamięć");
    EXPECT_EQ(h.widgets().tabs->tabText(2).toStdString(), "&Liczniki");

    struct ButtonCase {
        QPushButton* button;
        const char* text;
        const char* hint;
    };
    const ButtonCase buttons[] = {
        {h.widgets().ButtonNewProject, "&Nowy", "Utworzenie nowego projektu"},
        {h.widgets().ButtonLoadProject, "&Wczytaj", "Wczytanie projektu z pliku"},
        {h.widgets().ButtonSaveProject, "&Zapisz", "Zapisanie projektu do pliku"},
        {h.widgets().ButtonProgram, "P&rogramuj", "Zaprogramowanie sformatowanego Brevonu"},
        {h.widgets().ButtonFormat, "&Formatuj", "Formatowanie Brevonu"},
        {h.widgets().ButtonExit, "Z&amknij", "Wyjście z programu"},
    };
    int lastX = -1;
    for (const ButtonCase& b : buttons) {
        EXPECT_EQ(b.button->text().toStdString(), b.text);
        EXPECT_EQ(b.button->toolTip().toStdString(), b.hint);
    }
    // Left to right along the bottom edge, the maker button before "Zamknij".
    w.show();
    for (QPushButton* b : {h.widgets().ButtonNewProject, h.widgets().ButtonLoadProject, h.widgets().ButtonSaveProject, h.widgets().ButtonProgram,
                           h.widgets().ButtonFormat, h.widgets().ButtonAbout, h.widgets().ButtonExit}) {
        EXPECT_GT(b->x(), lastX) << b->objectName().toStdString();
        lastX = b->x();
        EXPECT_GT(b->y(), 500);
    }
    // No caption of the row is cut or covered by its neighbour, the maker's
    // name included; nor of Cofnij and Przywróć beside the status line below it.
    const auto checkRow = [&w](int y, qsizetype atLeast) {
        QList<QPushButton*> row;
        for (QPushButton* b : w.findChildren<QPushButton*>())
            if (b->isVisible() && b->y() == y) row.append(b);
        std::sort(row.begin(), row.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
        ASSERT_GE(row.size(), atLeast);
        for (qsizetype i = 0; i < row.size(); ++i) {
            QPushButton* b = row[i];
            const QString text = QString(b->text()).remove(QLatin1Char('&'));
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(text) + 8) << b->objectName().toStdString();
            const int limit = i + 1 < row.size() ? row[i + 1]->x() : w.width();
            EXPECT_LE(b->x() + b->width(), limit) << b->objectName().toStdString();
        }
    };
    checkRow(h.widgets().ButtonNewProject->y(), 8);
    auto* undo = w.findChild<QPushButton*>(QStringLiteral("ButtonUndo"));
    ASSERT_TRUE(undo);
    EXPECT_GT(undo->y(), h.widgets().ButtonNewProject->y());
    checkRow(undo->y(), 2);
}

TEST(Frame, EveryWayOfClosingAsksFirst) {
    GuiHarness h;
    ui::MainWindow& w = h.main();
    w.show();

    // The reply has to be set before close(), which delivers its close event, and so the question,
    // before it returns.
    h.ui.answers = {false};
    w.close();  // close box, system menu and Alt+F4 all arrive as this close event
    // questions grows over the whole test, so the later counts of 2 and 3 each stand for one more
    // question. The assertion also guards the access to element 0.
    ASSERT_EQ(h.ui.questions.size(), 1u);
    const Message& q = h.ui.questions[0];
    EXPECT_EQ(q.text, "Zakończyć program?");
    EXPECT_EQ(q.icon, MessageIcon::Question);
    EXPECT_EQ(q.owner, MessageOwner::MainWindow);
    EXPECT_EQ(q.caption, "Brevon Edit");
    EXPECT_TRUE(w.isVisible());

    h.ui.answers = {false};
    QTest::mouseClick(h.widgets().ButtonExit, Qt::LeftButton);
    EXPECT_EQ(h.ui.questions.size(), 2u);
    EXPECT_TRUE(w.isVisible());

    h.ui.answers = {true};
    QTest::mouseClick(h.widgets().ButtonExit, Qt::LeftButton);
    // Exactly three: a button that asked by itself and then closed the window, with the close
    // event asking again, would give four.
    EXPECT_EQ(h.ui.questions.size(), 3u);
    EXPECT_FALSE(w.isVisible());
}

TEST(Frame, FirstTabFollowsTheLocale) {
    struct Case {
        uint32_t locale;
        const char* caption;
    };
    for (const Case& c : {Case{kLocalePolish, "&Klucze"}, Case{kLocaleDefault, "&Keys"}}) {
        // The locale is set before the harness is made, so the windows of this case start under
        // it. Each case gets a harness of its own.
        SetProcessLocale(c.locale);
        GuiHarness h;
        EXPECT_EQ(h.widgets().tabs->tabText(0).toStdString(), c.caption);
    }
}

TEST(Frame, LocaleComesFromTheUsualVariables) {
    // A null pointer stands for a variable that is not set. The first value that is neither null
    // nor empty decides alone: "C" in lcAll gives the default although lang is Polish.
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "pl_PL.UTF-8", kLocalePolish},
        {nullptr, nullptr, "en_US.UTF-8", kLocaleDefault},
        {"en_GB.UTF-8", nullptr, "pl_PL.UTF-8", kLocaleDefault},  // LC_ALL wins
        {nullptr, "pl_PL", "en_US.UTF-8", kLocalePolish},          // then LC_MESSAGES
        {"", "", "pl", kLocalePolish},                             // empty values are skipped
        {nullptr, nullptr, nullptr, kLocaleDefault},
        {"C", nullptr, "pl_PL.UTF-8", kLocaleDefault},
    };
    // The values are passed as arguments, so the result does not depend on the environment the
    // test runs in.
    for (const Case& c : cases) EXPECT_EQ(LocaleFromEnvironment(c.lcAll, c.lcMessages, c.lang), c.expected);
    EXPECT_EQ(LoadLocalizedString(kStringKeysTab, kLocalePolish), "&Klucze");
    EXPECT_EQ(LoadLocalizedString(kStringKeysTab, kLocaleDefault), "&Keys");
    EXPECT_EQ(LoadLocalizedString(kStringKeysTab, 1031), "&Keys");
}

// Receives the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // setUrlHandler calls this slot by name through the meta-object, so the name must match the
    // "open" given there and the slot must take one QUrl.
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(Frame, AboutBoxAndItsLinks) {
    GuiHarness h;
    UrlCatcher catcher;
    // A handler is registered for one scheme at a time, and openUrl() then calls the slot instead
    // of starting a browser or mail program.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");

    h.dialogs.next([](QDialog& d) {
        QDialog& about = d;
        EXPECT_EQ(about.windowTitle().toStdString(), "Informacje o programie");
        QTest::mouseClick(Child<QLabel>(about, "Label6"), Qt::LeftButton);
        QTest::mouseClick(Child<QLabel>(about, "Label7"), Qt::LeftButton);
        bool version = false;
        // The version label is looked for by its text among all labels, so it may have any object
        // name.
        for (QLabel* label : about.findChildren<QLabel*>())
            version = version || label->text() == QStringLiteral("BrevonEdit - wersja 1.10");
        EXPECT_TRUE(version);
        QTest::mouseClick(Child<QPushButton>(about, "Button1"), Qt::LeftButton);
        EXPECT_FALSE(about.isVisible());
    });
    QTest::mouseClick(h.widgets().ButtonAbout, Qt::LeftButton);
    EXPECT_EQ(h.dialogs.shown, std::vector<std::string>{"frmAbout"});
    ASSERT_EQ(catcher.urls.size(), 2u);
    // The order of the URLs is the order of the clicks: Label6 first, then Label7.
    EXPECT_EQ(catcher.urls[0].scheme().toStdString(), "https");
    EXPECT_EQ(catcher.urls[1].scheme().toStdString(), "mailto");
    // The path of a mailto URL is the address itself, so this ties the link to the text the user
    // sees. The window can still be read here because closing it did not destroy it.
    EXPECT_EQ(catcher.urls[1].path(), Child<QLabel>(*h.forms->aboutWindow, "Label7")->text());
    // The handlers are registered for the whole process while catcher is local to this test, so
    // they are taken out again.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
}

TEST(Frame, TenWindowsExistAndOnlyTheMainOneIsShown) {
    GuiHarness h;
    h.main().show();
    ui::Forms& f = *h.forms;
    // These nine and the main window make the ten.
    const std::vector<QWidget*> dialogs = {f.newWindow,         f.savePassWindow, f.openPassWindow,
                                           f.formatWindow,      f.formatInfoWindow, f.programWindow,
                                           f.programInfoWindow, f.progressWindow,   f.aboutWindow};
    for (QWidget* d : dialogs) {
        // Stops the test at a missing window, because the lines below dereference the pointer.
        ASSERT_NE(d, nullptr);
        // The windows shown while a dialog runs belong to that dialog, so it
        // does not block them.
        QWidget* owner = d == f.formatInfoWindow    ? f.formatWindow
                         : d == f.programInfoWindow ? static_cast<QWidget*>(f.programWindow)
                                                    : f.mainWindow;
        EXPECT_EQ(d->parentWidget(), owner) << d->objectName().toStdString();
        EXPECT_FALSE(d->isVisible()) << d->objectName().toStdString();
    }
}

// The two "Proszę czekać..." windows refuse a close from the window system
// while their work runs, and say so instead of ignoring it silently.
TEST(Frame, WaitWindowsSayWhyTheyStayOpen) {
    GuiHarness h;
    h.main().show();
    ui::Forms& f = *h.forms;
    f.formatWindow->show();
    f.progressWindow->begin(10);
    f.formatInfoWindow->show(std::string("Brevon Edit"));
    for (QWidget* w : {static_cast<QWidget*>(f.progressWindow), static_cast<QWidget*>(f.formatInfoWindow)}) {
        SCOPED_TRACE(w->objectName().toStdString());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->windowHandle()));
        auto* note = w->findChild<QLabel*>(QStringLiteral("LabelCloseRefused"));
        ASSERT_NE(note, nullptr);
        EXPECT_FALSE(note->isVisible());
        // The window comes up at its final size: the note's room is there
        // before it is needed, as nothing is drawn again while a token works.
        const QSize shown = w->size();
        w->windowHandle()->close();  // the close box, as the window manager delivers it
        QCoreApplication::processEvents();
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(note->isVisible());
        EXPECT_EQ(note->text(), QStringLiteral("Operacja trwa; okno zamknie się samo po jej zakończeniu."));
        EXPECT_EQ(w->size(), shown);
        // Whole: one line as wide as its text, inside the window.
        EXPECT_GE(note->width(), note->fontMetrics().horizontalAdvance(note->text()));
        EXPECT_GE(note->height(), note->fontMetrics().height());
        EXPECT_TRUE(w->rect().contains(note->geometry())) << note->geometry().width() << "x" << note->geometry().height();
    }
    f.formatInfoWindow->hide();
    f.progressWindow->end();
    // The next showing starts without the note.
    f.progressWindow->begin(5);
    EXPECT_FALSE(f.progressWindow->findChild<QLabel*>(QStringLiteral("LabelCloseRefused"))->isVisible());
    f.progressWindow->end();
    f.formatWindow->hide();
}

// Records what the filter feeds into the pools.
struct FeedLog {
    std::vector<std::pair<uint8_t, uint32_t>> calls;
    // The lambda reaches calls through this, so a FeedLog must stay where it was made; a copy's
    // filter would go on writing to the first object.
    ui::EntropyFilter filter{[this](uint8_t s, uint32_t v) { calls.emplace_back(s, v); }};
};

TEST(EntropyFeed, TenKindsFeedThreeSourcesEach) {
    const QPointF pos(5, 7);
    struct Case {
        // A factory instead of a finished event: the table is built before App() is called, and
        // the events are made in the loop after it.
        std::function<std::unique_ptr<QEvent>()> make;
        int kind;
    };
    // buttons() describes the state after the event, so a press carries its button while a release
    // carries none.
    const auto mouse = [pos](QEvent::Type t, Qt::MouseButton b) {
        return [=] {
            return std::unique_ptr<QEvent>(new QMouseEvent(t, pos, pos, b, t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(b), Qt::NoModifier));
        };
    };
    // Mind the numbering: for keys the release comes first (0, then 1), for mouse buttons the
    // press does (3, then 4), and the middle button comes before the right one.
    const Case cases[] = {
        {[] { return std::unique_ptr<QEvent>(new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier)); }, 0},
        {[] { return std::unique_ptr<QEvent>(new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier)); }, 1},
        {mouse(QEvent::MouseMove, Qt::NoButton), 2},
        {mouse(QEvent::MouseButtonPress, Qt::LeftButton), 3},
        {mouse(QEvent::MouseButtonRelease, Qt::LeftButton), 4},
        {mouse(QEvent::MouseButtonPress, Qt::MiddleButton), 5},
        {mouse(QEvent::MouseButtonRelease, Qt::MiddleButton), 6},
        {mouse(QEvent::MouseButtonPress, Qt::RightButton), 7},
        {mouse(QEvent::MouseButtonRelease, Qt::RightButton), 8},
        {[pos] {
             return std::unique_ptr<QEvent>(new QWheelEvent(pos, pos, QPoint(), QPoint(0, 120), Qt::NoButton,
                                                            Qt::NoModifier, Qt::NoScrollPhase, false));
         },
         9},
    };
    App();
    QWindow window;
    for (const Case& c : cases) {
        FeedLog log;
        auto event = c.make();
        EXPECT_FALSE(log.filter.eventFilter(&window, event.get()));  // never consumed
        ASSERT_EQ(log.calls.size(), 3u) << "kind " << c.kind;
        // Each kind owns three consecutive sources: kind 0 feeds 0 to 2, kind 9 feeds 27 to 29.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(log.calls[static_cast<size_t>(i)].first, 3 * c.kind + i);
    }
    // The same event passed on to a widget is not fed again, and other
    // events are not fed at all.
    FeedLog log;
    QWidget widget;
    QKeyEvent key(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier);
    EXPECT_FALSE(log.filter.eventFilter(&widget, &key));
    QEvent paint(QEvent::Paint);
    EXPECT_FALSE(log.filter.eventFilter(&window, &paint));
    QMouseEvent dbl(QEvent::MouseButtonDblClick, pos, pos, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(log.filter.eventFilter(&window, &dbl));
    // One log serves all three events, so this single check covers the widget's key press, the
    // paint and the double click.
    EXPECT_TRUE(log.calls.empty());
}

TEST(EntropyFeed, ValuesStandForTimeKeyAndPosition) {
    // Events need the application: without it Qt makes input devices that nothing owns.
    App();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Q, Qt::ShiftModifier);
    // A fixed timestamp gives the test a known number to find again in the result.
    key.setTimestamp(123456);
    const auto e = ui::EntropyEventOf(key);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->timestamp, 123456u);
    // The Shift modifier leaves no trace here: first is the bare key code.
    EXPECT_EQ(e->first, static_cast<uint32_t>(Qt::Key_Q));

    QMouseEvent move(QEvent::MouseMove, QPointF(0x12, 0x34), QPointF(0x12, 0x34), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    const auto m = ui::EntropyEventOf(move);
    ASSERT_TRUE(m);
    // y goes into the upper 16 bits and x into the lower: 0x34 and 0x12 give 0x00340012. Different
    // coordinates make a swap show up.
    EXPECT_EQ(m->second, 0x00340012u);
}

TEST(EntropyFeed, InputToTheRunningWindowReachesTheGenerator) {
    GuiHarness h;
    RandomGenerator generator;
    ui::EntropyFilter filter([&generator](uint8_t s, uint32_t v) { generator.AddEntropyEvent(s, v); });
    App().installEventFilter(&filter);
    h.main().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.main()));
    QWindow* window = h.main().windowHandle();
    QTest::keyPress(window, Qt::Key_A);
    QTest::keyRelease(window, Qt::Key_A);
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(20, 20));
    App().removeEventFilter(&filter);
    // Each source walks over the pools on its own: one event moved its cursor by one.
    for (int source : {0, 1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14}) EXPECT_EQ(RandomGeneratorProbe::poolCursor(generator, source), 1) << source;
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(generator, 21), 0);
    EXPECT_EQ(RandomGeneratorProbe::poolCursor(generator, 30), 0);
}

}  // namespace
}  // namespace brevon::test

#include "gui_frame_test.moc"
