// Keyboard use of every window: accelerator letters that do what they mark.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <map>

#include "gui_support.h"
#include "project/new_project.h"

namespace brevon::test {
namespace {

// The accelerator letter of a caption ("P&rogramuj" -> 'r'), 0 when none.
QChar AcceleratorOf(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&') continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return {};
}

// Every accelerator a window shows at once, with the control that carries it:
// buttons, labels with a buddy, group boxes and the tab captions.
std::multimap<QChar, QString> ShownAccelerators(QWidget& window) {
    std::multimap<QChar, QString> found;
    const auto add = [&found](const QString& text, const QString& who) {
        if (const QChar c = AcceleratorOf(text); !c.isNull()) found.emplace(c, who + " \"" + text + "\"");
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window) || w->window() != &window) continue;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text(), w->objectName());
        if (auto* l = qobject_cast<QLabel*>(w); l && l->buddy()) add(l->text(), w->objectName());
        if (auto* g = qobject_cast<QGroupBox*>(w)) add(g->title(), w->objectName());
        if (auto* t = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < t->count(); ++i) add(t->tabText(i), QStringLiteral("tab"));
    }
    return found;
}

// Letters used more than once, as "r: a, b" lines.
QStringList Clashes(QWidget& window) {
    QStringList clashes;
    const auto found = ShownAccelerators(window);
    for (auto it = found.begin(); it != found.end(); it = found.upper_bound(it->first)) {
        if (found.count(it->first) < 2) continue;
        QStringList who;
        for (auto [a, b] = found.equal_range(it->first); a != b; ++a) who << a->second;
        clashes << QString(it->first) + QStringLiteral(": ") + who.join(QStringLiteral(", "));
    }
    return clashes;
}

// Every window of the program, on every page of every tab widget in it: an
// accelerator letter that two shown controls share only moves the focus.
TEST(KeyboardTest, EveryWindowShowsEachAcceleratorLetterOnce) {
    GuiHarness h;
    ApplyDefaultProperties(h.model(), 0x01020304);
    int windows = 0;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        ++windows;
        const auto tabWidgets = window->findChildren<QTabWidget*>();
        std::vector<std::pair<QTabWidget*, int>> pages{{nullptr, 0}};
        for (QTabWidget* t : tabWidgets)
            for (int i = 0; i < t->count(); ++i) pages.emplace_back(t, i);
        for (auto [tabs, index] : pages) {
            if (tabs) tabs->setCurrentIndex(index);
            const QStringList clashes = Clashes(*window);
            EXPECT_TRUE(clashes.isEmpty()) << window->objectName().toStdString() << " page " << index << ":\n"
                                           << clashes.join(u'\n').toStdString();
        }
    }
    EXPECT_GE(windows, 10);
}

// On the counters tab every button answers Alt and its letter through the
// window, "Zmniejsz i odczytaj" included.
TEST(KeyboardTest, EveryCounterButtonAnswersItsLetter) {
    GuiHarness h;
    ApplyDefaultProperties(h.model(), 0x01020304);
    h.main().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(h.main().windowHandle()));
    h.main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(h.main().windowHandle()));
    h.bringTab(h.widgets().Counters.ButtonCntSelDecRead);
    h.ui.answers.assign(64, false);
    for (QPushButton* b : h.widgets().Counters.StringGridCnt->parentWidget()->parentWidget()->findChildren<QPushButton*>()) {
        if (!b->isVisible()) continue;
        SCOPED_TRACE(b->text().toStdString());
        const QChar letter = AcceleratorOf(b->text());
        ASSERT_FALSE(letter.isNull());
        int clicked = 0;
        const auto c = QObject::connect(b, &QPushButton::clicked, [&clicked] { ++clicked; });
        QTest::keyClick(h.main().windowHandle(), static_cast<Qt::Key>(letter.toUpper().unicode()), Qt::AltModifier);
        // A mnemonic presses the button as a click would, a moment later.
        EXPECT_TRUE(QTest::qWaitFor([&clicked] { return clicked > 0; }, 2000));
        QObject::disconnect(c);
        EXPECT_EQ(clicked, 1);
    }
}

// The check itself finds a clash where one is.
TEST(KeyboardTest, ClashCheckSeesTwoControlsWithOneLetter) {
    GuiHarness h;
    QWidget window;
    auto* a = new QPushButton(QStringLiteral("&Zapisz"), &window);
    auto* b = new QPushButton(QStringLiteral("Zwięks&z"), &window);
    auto* c = new QPushButton(QStringLiteral("Tom && &Jerry"), &window);
    a->setObjectName(QStringLiteral("a"));
    b->setObjectName(QStringLiteral("b"));
    c->setObjectName(QStringLiteral("c"));
    const QStringList clashes = Clashes(window);
    ASSERT_EQ(clashes.size(), 1);
    EXPECT_TRUE(clashes[0].startsWith(QStringLiteral("z: "))) << clashes[0].toStdString();
    EXPECT_EQ(AcceleratorOf(c->text()), QChar(u'j'));
}

}  // namespace
}  // namespace brevon::test
