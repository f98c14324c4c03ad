// The project file's password typed into the main window's save and load
// dialogs leaves no copy in freed memory on its way to the file: every heap
// block released while the project is saved and loaded through the windows
// is searched for the password as UTF-8 and as Windows-1250 bytes (the
// fields' own UTF-16 text is Qt's to keep).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "gui_support.h"
#include "project/new_project.h"
#include "support/file_fixtures.h"
#include "support/freed_memory_watch.h"

BREVON_FREED_MEMORY_WATCH_OPERATORS();

namespace brevon::test {
namespace {

const char* const kPassword = "Tajne hasło zapisu 2026";
const char kUtf8Form[] = "has\xC5\x82o zapisu";  // part of the password, as UTF-8
const char kCp1250Form[] = "has\xB3o zapisu";    // and as the file keeps it

TEST(GuiSecrets, SaveAndLoadLeaveNoCopyOfThePasswordInFreedMemory) {
    TempDir dir;
    GuiHarness h;
    ApplyDefaultProperties(h.model(), 0x0A0B0C0D);
    const QString path = QString::fromStdString((std::filesystem::path(dir.path()) / "projekt.bvp").string());

    FreedMemoryWatch::clear();
    FreedMemoryWatch::watchFor(kUtf8Form, sizeof kUtf8Form - 1);
    FreedMemoryWatch::watchFor(kCp1250Form, sizeof kCp1250Form - 1);
    FreedMemoryWatch::start();
    h.dialogs.next([](QDialog& d) {
        TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(kPassword));
        TypeText(Child<QLineEdit>(d, "EditPass2"), QString::fromUtf8(kPassword));
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    h.files.answers.push_back(path);
    QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    const int afterSave = FreedMemoryWatch::found();

    h.files.answers.push_back(path);
    h.dialogs.next([](QDialog& d) {
        TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(kPassword));
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    FreedMemoryWatch::stop();

    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();  // saved and loaded: the password went all the way
    ASSERT_TRUE(std::filesystem::exists(path.toStdString()));
    EXPECT_EQ(afterSave, 0) << "saving left the password in freed memory";
    EXPECT_EQ(FreedMemoryWatch::found() - afterSave, 0) << "loading left the password in freed memory";
}

}  // namespace
}  // namespace brevon::test
