// The Format dialog against tokens on the tests' fake bus: the password it
// offers at each opening, and the cause a failed confirmation names.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "frame/settings.h"
#include "gui_support.h"
#include "programming/format.h"
#include "project/new_project.h"
#include "support/fake_token.h"
#include "ui/format_windows.h"
#include "ui/masked_edit.h"

namespace brevon::test {
namespace {

constexpr uint32_t kId = 0x01020304;

class FormatDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplyDefaultProperties(h.model(), kId);
        h.main().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(h.main().windowHandle()));
    }

    // Formatuj clicked on the main window; `act` works the dialog, which is then closed.
    void withFormatDialog(const std::function<void(const FormatWindowWidgets&)>& act) {
        h.dialogs.next([&](QDialog& d) {
            const FormatWindowWidgets w(d);
            act(w);
            QTest::mouseClick(w.Close, Qt::LeftButton);
        });
        QPushButton* b = h.widgets().ButtonFormat;
        QTest::mouseClick(h.main().windowHandle(), Qt::LeftButton, {}, b->mapTo(&h.main(), b->rect().center()));
    }
    void typePassword(const FormatWindowWidgets& w, const char* digits) {
        w.EditPass->setFocus();
        w.EditPass->deselect();
        w.EditPass->setCursorPosition(1);
        QTest::keyClicks(w.EditPass, digits);
    }
    void formatNow(const FormatWindowWidgets& w) {
        h.ui.answers = {true};
        QTest::mouseClick(w.Format, Qt::LeftButton);
    }

    FakeTokenLibrary fake;
    TokenLibraryTable library = fake.table();
    GuiHarness h{library};
};

// A mistyped password is not offered at the next opening: the default is,
// and once a token took another password, that one.
TEST_F(FormatDialogTest, TheFieldOffersTheDefaultOrTheLastPasswordThatWorked) {
    FakeTokenState& token = fake.addToken(kId);
    token.formatPassword = {0x11, 0x22, 0x33, 0x44, 0x55};
    const QString defaultText = QString::fromStdString(FormatPasswordText(Settings().defaultFormatPassword));
    withFormatDialog([&](const FormatWindowWidgets& w) {
        EXPECT_EQ(w.EditPass->maskedText(), defaultText);
        typePassword(w, "9999999999");
        formatNow(w);
        EXPECT_EQ(h.ui.lastText(), kFormatMsgWrongPassword);
    });
    withFormatDialog([&](const FormatWindowWidgets& w) {
        EXPECT_EQ(w.EditPass->maskedText(), defaultText);
        typePassword(w, "1122334455");
        formatNow(w);
        EXPECT_EQ(h.ui.lastText().rfind(kFormatMsgSuccess, 0), 0u) << h.ui.lastText();
    });
    withFormatDialog([&](const FormatWindowWidgets& w) {
        EXPECT_EQ(w.EditPass->maskedText(), QStringLiteral(" 11.22.33.44.55"));
        typePassword(w, "0000000000");
    });
    withFormatDialog([&](const FormatWindowWidgets& w) {
        EXPECT_EQ(w.EditPass->maskedText(), QStringLiteral(" 11.22.33.44.55"));
    });
}

// The token gone while the format is confirmed: the box names the cause,
// the status line says the token was not formatted.
TEST_F(FormatDialogTest, AnUnconfirmedFormatNamesItsCause) {
    fake.addToken(kId);
    fake.faults.push_back({1, Phase::Open, 0, {FaultEffect::LibraryStatus, kStatusNotConnected}});
    withFormatDialog([&](const FormatWindowWidgets& w) { formatNow(w); });
    ASSERT_FALSE(h.ui.messages.empty());
    const std::string shown = h.ui.lastText();
    EXPECT_NE(shown.find("(Brevon nie podłączony)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Formatowanie Brevonu nie zostało potwierdzone!"), std::string::npos) << shown;
    EXPECT_EQ(h.widgets().StatusLine->text(), QStringLiteral("Nie sformatowano Brevonu 01.02.03.04"));
}

}  // namespace
}  // namespace brevon::test
