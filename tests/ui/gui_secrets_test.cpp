// The project file's password typed into the main window's save and load
// dialogs leaves no copy in freed memory on its way to the file: every heap
// block released while the project is saved and loaded through the windows
// is searched for the password as UTF-8 and as Windows-1250 bytes (the
// fields' own UTF-16 text is Qt's to keep).
#include <malloc.h>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "gui_support.h"
#include "project/new_project.h"
#include "support/file_fixtures.h"

namespace {

// Fixed storage: the watch itself must not allocate.
const char kUtf8Form[] = "has\xC5\x82o zapisu";  // part of the password below, as UTF-8
const char kCp1250Form[] = "has\xB3o zapisu";     // and as the file keeps it
std::atomic<bool> gWatching{false};
std::atomic<int> gFound{0};

void Inspect(void* block) {
    if (block == nullptr || !gWatching) return;
    const size_t size = malloc_usable_size(block);
    if (memmem(block, size, kUtf8Form, sizeof kUtf8Form - 1) != nullptr ||
        memmem(block, size, kCp1250Form, sizeof kCp1250Form - 1) != nullptr)
        ++gFound;
}

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
// The non-throwing form too (std::stable_sort's temporary buffer takes it):
// every block the replaced deletes free must come from malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block) noexcept {
    Inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Inspect(block);
    std::free(block);
}

namespace brevon::test {
namespace {

const char* const kPassword = "Tajne hasło zapisu 2026";

TEST(GuiSecrets, SaveAndLoadLeaveNoCopyOfThePasswordInFreedMemory) {
    TempDir dir;
    GuiHarness h;
    ApplyDefaultProperties(h.model(), 0x0A0B0C0D);
    const QString path = QString::fromStdString((std::filesystem::path(dir.path()) / "projekt.bvp").string());

    gFound = 0;
    gWatching = true;
    h.dialogs.next([](QDialog& d) {
        TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(kPassword));
        TypeText(Child<QLineEdit>(d, "EditPass2"), QString::fromUtf8(kPassword));
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    h.files.answers.push_back(path);
    QTest::mouseClick(h.widgets().ButtonSaveProject, Qt::LeftButton);
    const int afterSave = gFound.load();

    h.files.answers.push_back(path);
    h.dialogs.next([](QDialog& d) {
        TypeText(Child<QLineEdit>(d, "EditPass1"), QString::fromUtf8(kPassword));
        QTest::mouseClick(Child<QPushButton>(d, "ButtonSave"), Qt::LeftButton);
    });
    QTest::mouseClick(h.widgets().ButtonLoadProject, Qt::LeftButton);
    gWatching = false;

    ASSERT_TRUE(h.ui.messages.empty()) << h.ui.lastText();  // saved and loaded: the password went all the way
    ASSERT_TRUE(std::filesystem::exists(path.toStdString()));
    EXPECT_EQ(afterSave, 0) << "saving left the password in freed memory";
    EXPECT_EQ(gFound.load() - afterSave, 0) << "loading left the password in freed memory";
}

}  // namespace
}  // namespace brevon::test
