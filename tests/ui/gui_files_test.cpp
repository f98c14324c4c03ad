// Saving and loading a project through the main window: the two password
// dialogs, the file dialogs with their shared name, the messages.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "gui_support.h"
#include "project/new_project.h"
#include "support/file_fixtures.h"
#include "ui/main_window.h"
#include "ui/masked_edit.h"
#include "ui/table_pages.h"
#include "ui/password_windows.h"

namespace brevon::test {
namespace {

// Every row of every table as the codecs read it, with the properties.
struct Snapshot {
    TokenProperties props;
    // Memory, password and counter rows stand one after another in this list. Their lengths of 17,
    // 18 and 6 bytes differ, so a row of one table cannot pass for a row of another.
    std::vector<std::vector<uint8_t>> rows;
    bool operator==(const Snapshot&) const = default;
};

// Row counts come from the project's own properties, so a load that restored the rows but not the
// table sizes would compare unequal too.
Snapshot Take(const Project& p) {
    Snapshot s{p.properties(), {}};
    for (uint32_t i = 0; i < p.properties().NVMemorySize; ++i) {
        // 16 data bytes, then the row's flag, which GetMemRow writes through the reference to
        // r[16].
        std::vector<uint8_t> r(17);
        p.GetMemRow(static_cast<uint8_t>(i), r.data(), r[16]);
        s.rows.push_back(r);
    }
    for (uint32_t i = 0; i < p.properties().PasswordTableSize; ++i) {
        // 16 key bytes and the two attribute bytes that GetPassRow returns by reference.
        std::vector<uint8_t> r(18);
        p.GetPassRow(static_cast<uint8_t>(i), r.data(), r[16], r[17]);
        s.rows.push_back(r);
    }
    for (uint32_t i = 0; i < p.properties().CounterTableSize; ++i) {
        uint32_t v = 0;
        std::vector<uint8_t> r(6);
        // The attributes go to r[4] and r[5]; the value is split over the first four bytes below,
        // highest first: 0x1234 becomes 00 00 12 34.
        p.GetCntRow(static_cast<uint8_t>(i), v, r[4], r[5]);
        r[0] = static_cast<uint8_t>(v >> 24);
        r[1] = static_cast<uint8_t>(v >> 16);
        r[2] = static_cast<uint8_t>(v >> 8);
        r[3] = static_cast<uint8_t>(v);
        s.rows.push_back(r);
    }
    return s;
}

class FilesTest : public ::testing::Test {
protected:
    // Each row gets contents derived from its index, so rows that a save or load swapped, dropped
    // or repeated make the snapshots differ.
    void SetUp() override {
        ApplyDefaultProperties(h.model(), 0x0A0B0C0D);
        for (uint8_t i = 0; i < 8; ++i) {
            uint8_t key[16];
            // Row 0 holds 00 to 0F, row 1 holds 11 to 20. The largest value, 7 * 17 + 15 = 134,
            // still fits a byte.
            for (uint8_t k = 0; k < 16; ++k) key[k] = static_cast<uint8_t>(i * 17 + k);
            h.model().SetPassRow(i, key, static_cast<uint8_t>(i * 3), static_cast<uint8_t>(0x80 | i));
            h.model().SetCntRow(i, static_cast<uint16_t>(0x1234 + i), 0x03, 0x80);
        }
        for (uint8_t i = 0; i < 16; ++i) {
            // The index and a fixed mark; the other 14 bytes are zero. The flag set below is true
            // for rows 0, 3, 6, 9, 12 and 15.
            uint8_t data[16] = {i, 0x5A};
            h.model().SetMemRow(i, data, i % 3 == 0);
        }
        // Only the name is made here. Tests rely on the file not existing until a save has gone
        // through.
        path = QString::fromStdString((std::filesystem::path(dir.path()) / "projekt.bvp").string());
    }

    // Both fields are emptied first, because the save dialog keeps its texts between showings and
    // a test may type twice in one showing.
    void typePasswords(QDialog& d, const char* first, const char* second) {
        Child<QLineEdit>(d, "EditPass1")->setText(QString());
        Child<QLineEdit>(d, "EditPass2")->setText(QString());
        TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(first));
        TypeText(Child<QLineEdit>(d, "EditPass2"), QString::fromUtf8(second));
    }

    // One save attempt with the same password in both fields. The click at the end runs the whole
    // sequence, so the dialog handler and the file name must be queued before it.
    void save(const char* password) {
        h.dialogs.next([this, password](QDialog& d) {
            typePasswords(d, password, password);
            QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
        });
        // Used only once the password dialog has been accepted; if that is refused or cancelled,
        // the answer stays in the queue.
        h.files.answers.push_back(path);
        QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    }

    // The order is the reverse of saving: the file is chosen first, then its password is asked
    // for.
    void load(const char* password) {
        h.files.answers.push_back(path);
        h.dialogs.next([password](QDialog& d) {
            EXPECT_TRUE(Child<QLineEdit>(d, "EditPass1")->text().isEmpty());  // cleared before every showing
            TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(password));
            QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
        });
        QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    }

    // Declared before the harness and so destroyed after it: the directory outlives the windows
    // that use files in it.
    TempDir dir;
    GuiHarness h;
    QString path;
};

TEST_F(FilesTest, SavedProjectLoadsBackEqual) {
    const Snapshot saved = Take(h.project());
    // Letters outside ASCII show that both dialogs turn the typed text into the same password.
    save("Zażółć gęślą");
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    ASSERT_TRUE(std::filesystem::exists(path.toStdString()));
    EXPECT_EQ(h.dialogs.captions[0], "Brevon Edit");

    ApplyDefaultProperties(h.model(), 0x01010101);
    // Without this difference the comparison after loading would pass even if the load did
    // nothing.
    ASSERT_NE(Take(h.project()), saved);
    load("Zażółć gęślą");
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    EXPECT_EQ(Take(h.project()), saved);
    // The label and the key editor show that the load refreshed the window and not just the model
    // behind it.
    EXPECT_EQ(h.widgets().propertyLabels[0]->text().toStdString(), "0x0A0B0C0D");
    // The editors show the first row of each table.
    EXPECT_EQ(h.widgets().Passwords.EditPass->maskedText().toStdString(), "00CF3BA3E3CC6CC2887CA4115725F521");
}

TEST_F(FilesTest, DifferentPasswordsKeepTheDialogOpen) {
    // One handler covers both attempts, since the dialog must stay open between them. An ASSERT
    // that fails in here leaves only the handler, not the test.
    h.dialogs.next([this](QDialog& d) {
        typePasswords(d, "jeden", "dwa");
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
        EXPECT_TRUE(d.isVisible());
        ASSERT_EQ(h.ui.messages.size(), 1u);
        EXPECT_EQ(h.ui.messages[0].text, "Wprowadzone hasła są różne!");
        EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::SavePassWindow);
        EXPECT_EQ(h.ui.messages[0].icon, MessageIcon::Warning);
        EXPECT_EQ(h.ui.messages[0].caption, "Brevon Edit");
        typePasswords(d, "dwa", "dwa");
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
        EXPECT_FALSE(d.isVisible());
    });
    h.files.answers.push_back(path);
    QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    // Still the one warning from the first attempt: the second added none.
    EXPECT_EQ(h.ui.messages.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(path.toStdString()));
}

TEST_F(FilesTest, ClosingThePasswordDialogIsNeverAConfirmation) {
    // The first round leaves the dialog without pressing anything, the second presses Escape.
    for (bool escape : {false, true}) {
        h.dialogs.next([this, escape](QDialog& d) {
            typePasswords(d, "a", "b");  // never compared: the close does not save
            if (escape) QTest::keyClick(&d, Qt::Key_Escape);
        });
        QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    }
    EXPECT_TRUE(h.files.kinds.empty());  // no file dialog was shown
    EXPECT_TRUE(h.ui.messages.empty());

    // Anuluj does the same.
    h.dialogs.next([](QDialog& d) { QTest::mouseClick(Child<QPushButton>(d, "ButtonCancel"), Qt::LeftButton); });
    QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    EXPECT_TRUE(h.files.kinds.empty());

    // Loading: the open dialog's Escape and Anuluj leave the project alone.
    const Snapshot before = Take(h.project());
    // The file now holds the state in `before`, so a load that slipped through would bring it
    // back.
    save("x");
    ApplyDefaultProperties(h.model(), 0x01010101);
    const Snapshot other = Take(h.project());
    h.files.answers.push_back(path);
    h.dialogs.next([](QDialog& d) {
        // The password is the right one, which leaves Escape as the only reason for the project to
        // stay unchanged.
        QTest::keyClicks(Child<QLineEdit>(d, "EditPass1"), "x");
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    EXPECT_EQ(Take(h.project()), other);
    // Guards the check above: if both states were equal, it would prove nothing.
    EXPECT_NE(Take(h.project()), before);
}

TEST_F(FilesTest, SaveDialogKeepsItsTexts) {
    save("pamiętane");
    // Nothing is typed here; the second save succeeds with the kept texts alone. The open dialog
    // differs, its field being empty at each showing.
    h.dialogs.next([](QDialog& d) {
        EXPECT_EQ(Child<QLineEdit>(d, "EditPass1")->text().toStdString(), "pamiętane");
        EXPECT_EQ(Child<QLineEdit>(d, "EditPass2")->text().toStdString(), "pamiętane");
        EXPECT_EQ(Child<QLineEdit>(d, "EditPass1")->echoMode(), QLineEdit::Password);
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    h.files.answers.push_back(path);
    QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
}

TEST_F(FilesTest, WrongPasswordLeavesTheProjectAsItWas) {
    save("dobre");
    // Makes the project differ from the file, so that any part taken over despite the wrong
    // password would show.
    ApplyDefaultProperties(h.model(), 0x01010101);
    const Snapshot before = Take(h.project());
    load("złe");
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text, "Błędne hasło.");
    EXPECT_EQ(h.ui.messages[0].owner, MessageOwner::MainWindow);
    EXPECT_EQ(Take(h.project()), before);
}

TEST_F(FilesTest, FileErrorsShowTheirMessages) {
    // A file that is no project file.
    {
        // The inner block closes the stream, so the text is on disk before the load reads it.
        std::ofstream out(path.toStdString(), std::ios::binary);
        out << "not a project";
    }
    load("x");
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text, "Błędny formast pliku.");

    // A file that is not there: said so, and no password is asked for it.
    h.ui.messages.clear();
    path = QString::fromStdString((std::filesystem::path(dir.path()) / "nie-ma.bvp").string());
    const size_t dialogsBefore = h.dialogs.shown.size();
    // Not done through load(), which would also queue a password handler that this path must not
    // use.
    h.files.answers.push_back(path);
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text, "Plik projektu " + path.toStdString() + " nie istnieje.");
    EXPECT_EQ(h.dialogs.shown.size(), dialogsBefore);

    // A directory that is not there: nothing can be created.
    h.ui.messages.clear();
    // The directory "brak" is never created, so the save fails at opening the file, after the
    // password was accepted.
    path = QString::fromStdString((std::filesystem::path(dir.path()) / "brak" / "p.bvp").string());
    save("x");
    ASSERT_EQ(h.ui.messages.size(), 1u);
    EXPECT_EQ(h.ui.messages[0].text, "Błąd otwarcia pliku.");
}

TEST_F(FilesTest, BothFileDialogsShareOneName) {
    save("x");
    const QString other = QString::fromStdString((std::filesystem::path(dir.path()) / "inny.bvp").string());
    // A copy opens with the same password but has another name, which tells the two names apart
    // below.
    std::filesystem::copy_file(path.toStdString(), other.toStdString());
    h.files.answers.push_back(other);
    h.dialogs.next([](QDialog& d) {
        QTest::keyClicks(Child<QLineEdit>(d, "EditPass1"), "x");
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    // A cancelled file dialog changes nothing.
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    save("x");
    ASSERT_EQ(h.files.kinds, (std::vector<std::string>{"save", "open", "open", "save"}));
    EXPECT_TRUE(h.files.offeredNames[0].isEmpty());
    EXPECT_EQ(h.files.offeredNames[1], path);
    EXPECT_EQ(h.files.offeredNames[2], other);
    // The name is the one offered, not the one answered: this save went to `path`, but the last
    // accepted choice was `other`. The cancelled dialog before it did not reset the name.
    EXPECT_EQ(h.files.offeredNames[3], other);
}

TEST_F(FilesTest, EmptyPasswordsAreEqual) {
    // Two empty fields are asked about first, Nie by default; Nie writes nothing.
    h.ui.answers.push_back(false);
    save("");
    ASSERT_EQ(h.ui.questions.size(), 1u);
    EXPECT_EQ(h.ui.questions[0].text, "Hasło jest puste: plik będzie można otworzyć bez hasła. Zapisać mimo to?");
    EXPECT_EQ(h.ui.questions[0].defaultAnswer, MessageAnswer::No);
    EXPECT_FALSE(std::filesystem::exists(path.toStdString()));
    // The refused save never reached the file dialog, so its queued name is still there and would
    // be left over after the next save.
    h.files.answers.clear();
    // No answer is queued for this second question, and the harness then lets the save go on, as
    // the load below confirms.
    save("");
    ASSERT_EQ(h.ui.questions.size(), 2u);
    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    const Snapshot saved = Take(h.project());
    ApplyDefaultProperties(h.model(), 0x01010101);
    load("");
    EXPECT_TRUE(h.ui.messages.empty()) << h.ui.lastText();
    EXPECT_EQ(Take(h.project()), saved);
}

TEST(FileDialogs, FiltersSuffixAndOverwriteQuestion) {
    // Qt needs the application object before any widget is made, and this test has no harness to
    // create it.
    App();
    QFileDialog open;
    ui::PrepareOpenDialog(open, QStringLiteral("/tmp/a.bvp"));
    EXPECT_EQ(open.windowTitle().toStdString(), "Odczyt pliku projektu:");
    EXPECT_EQ(open.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(open.acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(open.nameFilters(),
              (QStringList{QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")}));
    EXPECT_EQ(open.defaultSuffix().toStdString(), "bvp");
    EXPECT_FALSE(open.testOption(QFileDialog::ReadOnly));

    QFileDialog save;
    ui::PrepareSaveDialog(save, {});
    EXPECT_EQ(save.acceptMode(), QFileDialog::AcceptSave);
    // A name typed without an extension gets this one: "projekt" is saved as "projekt.bvp".
    EXPECT_EQ(save.defaultSuffix().toStdString(), "bvp");
    // With the option off, Qt's dialog itself asks before an existing file is replaced.
    EXPECT_FALSE(save.testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(save.nameFilters(),
              (QStringList{QStringLiteral("Pliki projektu (*.bvp)"), QStringLiteral("Wszystkie pliki (*)")}));
}

}  // namespace
}  // namespace brevon::test
