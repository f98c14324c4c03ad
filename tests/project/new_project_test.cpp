// The New project flow against a scripted token library: the second-token
// probe, the read and its bounded retry, the messages and the token handle.
#include "project/cell_format.h"
#include "support/cell_rules.h"
#include "project/new_project.h"
#include "project/project_document.h"
#include "support/recording_observer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fake_token.h"
#include "support/recording_ui.h"

namespace brevon {
namespace {

using test::GridRowCount;

using test::FindReply;

// A reply that carries no properties. With writesHandle set, the fake hands out a handle although
// the search failed, and the flow must still release it.
FindReply Status(uint32_t status, bool writesHandle = false) {
    FindReply r;
    r.status = status;
    r.writesHandle = writesHandle;
    return r;
}

// A successful reply: status 0, a handle, and a count that matches the values. Tests that need a
// false count overwrite it afterwards.
FindReply Found(std::vector<uint32_t> values) {
    FindReply r{0, true, static_cast<uint32_t>(values.size()), values};
    return r;
}

// The order is that of the token's property words: the owner ID comes first, the memory size
// second, and the password table size at index 4. The table sizes differ from those of the default
// project, so the row counts show which source was used.
const std::vector<uint32_t> kTokenProps = {0x0A1B2C3D, 32, 2, 8, 4, 15, 6, 10};

class NewProjectTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        EXPECT_EQ(fake->liveHandles(), 0) << "a token handle was not released";
        std::set<void*> freed;
        for (void* h : fake->freed) {
            EXPECT_TRUE(freed.insert(h).second) << "a handle freed twice";
            EXPECT_NE(std::find(fake->handedOut.begin(), fake->handedOut.end(), h), fake->handedOut.end())
                << "freed a handle that was never handed out";
        }
        for (const auto& call : fake->calls)
            EXPECT_TRUE(call == "find0" || call == "find1" || call == "free")
                << "only the token search belongs to this flow, not " << call;
        for (const auto& m : ui.messages) {
            EXPECT_EQ(m.caption, kCaption);
            EXPECT_EQ(m.icon, MessageIcon::Warning);
            EXPECT_EQ(m.owner, MessageOwner::MainWindow);
        }
    }
    // The main window shows a failure's message in its warning box.
    bool shown(const Result& r) {
        if (!r) ui.showMessage(Message{r.message(), kCaption, MessageIcon::Warning, MessageOwner::MainWindow});
        return r.ok();
    }
    bool Read(TokenProperties& out) {
        ResultOr<TokenProperties> read = ReadPropertiesFromToken(library, 0x0A1B2C3D);
        if (read) out = *read;
        return shown(read.result());
    }
    bool create(Project& p, NewProjectSource source, uint32_t id) { return shown(CreateNewProject(p, source, id, library)); }

    // A fresh library with no token on its bus: searches answer what the test scripts.
    void Reset() {
        // The table must be taken after the new fake is in place, so that the flow calls the same
        // fake whose finds and frees the test inspects. Reset leaves ui alone, so loops that count
        // messages clear them themselves.
        fake = std::make_unique<test::FakeTokenLibrary>();
        // findRepeat answers the searches once findReplies is used up.
        fake->findRepeat = Status(0x600);
        library = fake->table();
    }

    static constexpr const char* kCaption = "BrevonEdit";
    std::unique_ptr<test::FakeTokenLibrary> fake;
    TokenLibraryTable library;
    test::RecordingUi ui;
};

TEST_F(NewProjectTest, ReadsThePropertiesOfTheOneToken) {
    // Replies are used in call order. The first answers the probe at position 1, where 0x600 means
    // there is no second token; the second answers the read at position 0. Only the second writes
    // a handle, hence the single release.
    fake->findReplies = {Status(0x600), Found(kTokenProps)};
    TokenProperties out;
    ASSERT_TRUE(Read(out));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], kTokenProps[i]) << i;
    EXPECT_TRUE(ui.messages.empty());
    ASSERT_EQ(fake->finds.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const test::FindCall& c = fake->finds[i];
        EXPECT_EQ(c.position, i == 0 ? 1 : 0);  // probe for a second token first
        EXPECT_EQ(c.mask, 0xFF);
        EXPECT_EQ(c.id, 0x0A1B2C3Du);
        EXPECT_EQ(c.timeout, 10u);
        EXPECT_EQ(c.countIn, 8u);
    }
    EXPECT_EQ(fake->frees, 1);
}

TEST_F(NewProjectTest, SecondTokenAnsweringTheProbeStopsTheRead) {
    // In these statuses the bits above the low byte are zero. They all count as an answer from a
    // second token, even when the low byte is not zero, so the read at position 0 is never tried.
    for (uint32_t probe : {0x00u, 0x05u, 0xFFu}) {
        Reset();
        ui.messages.clear();
        fake->findReplies = {FindReply{probe, true, 8, kTokenProps}};
        // The output starts with recognisable values, so a partial write before the refusal would
        // show.
        TokenProperties out = DefaultProperties(7);
        EXPECT_FALSE(Read(out)) << probe;
        EXPECT_EQ(out, DefaultProperties(7)) << "nothing is taken over";
        EXPECT_EQ(fake->finds.size(), 1u);
        EXPECT_EQ(fake->frees, 1);
        EXPECT_EQ(fake->liveHandles(), 0);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.lastText(),
                  "Podłączono więcej niż jeden Brevon o podanym ID odbiorcy!\nAby odczytać właściwości Brevonu podłącz "
                  "dokładnie jeden Brevon!\nProjekt nie zostanie utworzony!");
    }
}

// The part above the low byte is the class and decides first. With class zero the low byte picks
// the text, as for 0x13 and 0x22. An unknown text does not imply a retry: 0xFF00 stops at once,
// while 0x911 in the retry test below shows the same text after repeated tries.
TEST_F(NewProjectTest, ErrorStatusesOfTheReadAreShownWithTheirText) {
    struct Case {
        uint32_t status;
        const char* text;
    };
    const Case cases[] = {
        {0x600, "Brevon nie podłączony"},
        {0x611, "Brevon nie podłączony"},  // the class wins over the low byte
        {0x400, "Za dużo Brevonów"},
        {0x500, "Nie znaleziono portów USB"},
        {0x13, "Brevon uszkodzony"},
        {0x22, "Element poza zakresem"},
        {0xFF00, "Nie znany kod błędu"},
    };
    for (const auto& c : cases) {
        Reset();
        ui.messages.clear();
        fake->findReplies = {Status(0x600), Status(c.status)};
        TokenProperties out;
        EXPECT_FALSE(Read(out));
        EXPECT_EQ(fake->finds.size(), 2u) << "an error is not retried";
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.lastText(), std::string("Błąd dostępu do Brevonu:") + c.text + "\nProjekt nie zostanie utworzony!");
    }
}

// The probe and the read each leave a handle behind despite failing, so two releases are due.
TEST_F(NewProjectTest, FailedSearchThatWroteAHandleStillReleasesIt) {
    fake->findReplies = {Status(0x600, true), Status(0x600, true)};
    TokenProperties out;
    EXPECT_FALSE(Read(out));
    EXPECT_EQ(fake->frees, 2);
}

// The count the library reports decides how many words are taken over, and the rest become zero.
// With a count of 3, words 0 to 2 come from the token and words 3 to 7 are 0, not what
// DefaultProperties(99) had put there.
TEST_F(NewProjectTest, MissingValuesReadAsZero) {
    struct Case {
        uint32_t count;
        size_t copied;
    };
    // More than eight claimed words never reach past the properties.
    const Case cases[] = {{0, 0}, {3, 3}, {7, 7}, {8, 8}, {12, 8}};
    for (const auto& c : cases) {
        Reset();
        FindReply r = Found(kTokenProps);
        r.count = c.count;
        // The value list is cut to what the fake can really deliver; for a claimed 12 it keeps its
        // eight words.
        r.values.resize(c.copied);
        fake->findReplies = {Status(0x600), r};
        TokenProperties out = DefaultProperties(99);
        ASSERT_TRUE(Read(out)) << c.count;
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], i < c.copied ? kTokenProps[i] : 0u) << c.count << " " << i;
    }
}

TEST_F(NewProjectTest, NonErrorStatusesAreRetriedWithTheCountReset) {
    // The count is both input and output: the caller passes its capacity and the library
    // overwrites it. Without a reset, the try after this one would offer room for 0 words.
    FindReply busy{0x800, false, 0, {}};  // the count comes back 0: the next try must reset it
    fake->findReplies = {Status(0x600), busy, Status(0x100), Status(0x711), Status(0x12),
                            Found(kTokenProps)};
    TokenProperties out;
    ASSERT_TRUE(Read(out));
    EXPECT_EQ(out.NVMemorySize, 32u);
    EXPECT_TRUE(ui.messages.empty());
    ASSERT_EQ(fake->finds.size(), 6u);
    // Starts at 1 to skip the probe. Five searches at position 0 remain: four that are retried and
    // the one that succeeds.
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(fake->finds[i].position, 0);
        EXPECT_EQ(fake->finds[i].countIn, 8u) << i;
    }
}

// Guards against the endless retry: a token kept busy by another program must
// not hang the program.
TEST_F(NewProjectTest, RetryIsBoundedAndTheStatusThenShown) {
    struct Case {
        uint32_t status;
        const char* text;
    };
    const Case cases[] = {
        {0x800, "Brevon jest używany przez inny program!"},
        {0x700, "Wystąpił problem z dostępem do Brevonu!"},
        {0x100, "Nie znany kod błędu"},
        {0x911, "Nie znany kod błędu"},
        {0x11, "Nie znany kod błędu"},
    };
    for (const auto& c : cases) {
        Reset();
        ui.messages.clear();
        fake->findReplies = {Status(0x600)};
        // Each repeated reply also writes a handle, so a try that did not release its own before
        // the next would leave live handles at the end.
        fake->findRepeat = Status(c.status, true);
        TokenProperties out = DefaultProperties(5);
        EXPECT_FALSE(Read(out));
        EXPECT_EQ(out, DefaultProperties(5));
        // One probe plus ten tries makes 11 searches; the probe does not use up a try.
        EXPECT_EQ(fake->finds.size(), 1u + kNewProjectReadTries) << c.status;
        EXPECT_EQ(fake->liveHandles(), 0);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.lastText(), std::string("Błąd dostępu do Brevonu:") + c.text + "\nProjekt nie zostanie utworzony!");
    }
    // The search count above is relative to the constant, so this line pins the limit itself;
    // changing the limit means changing it here too.
    EXPECT_EQ(kNewProjectReadTries, 10);
}

TEST_F(NewProjectTest, ZeroIdIsRefusedBeforeEitherSource) {
    EXPECT_EQ(CheckNewProjectId(0).code(), MessageId::ZeroRecipientId);
    EXPECT_EQ(CheckNewProjectId(0).message(),
              "ID odbiorcy Brevonu nie może być równe zero!\nProjekt nie zostanie utworzony!");
    EXPECT_TRUE(CheckNewProjectId(1).ok());
    for (auto source : {NewProjectSource::Defaults, NewProjectSource::Token}) {
        Project p;
        p.setProperties(DefaultProperties(0x01020304));
        p.RebuildTables();
        EXPECT_FALSE(create(p, source, 0));
        EXPECT_EQ(ui.lastText(), CheckNewProjectId(0).message());
        EXPECT_EQ(p.properties(), DefaultProperties(0x01020304));
    }
    EXPECT_TRUE(fake->finds.empty());
}

TEST_F(NewProjectTest, DefaultsReplaceTheProjectAndRebuild) {
    // The flow fills a project; the document then shows it once.
    ProjectDocument document;
    test::RecordingObserver recorder(document.model());
    Project p = document.project();
    ASSERT_TRUE(create(p, NewProjectSource::Defaults, 0x01020304));
    EXPECT_TRUE(recorder.calls.empty());
    document.replaceProject(p);
    EXPECT_EQ(document.project(), p);
    EXPECT_EQ(p.properties(), DefaultProperties(0x01020304));
    EXPECT_EQ(recorder.only("props").size(), 1u);
    EXPECT_EQ(GridRowCount(p, Table::Passwords), 9);
    EXPECT_EQ(GridRowCount(p, Table::Memory), 17);
    EXPECT_EQ(GridRowCount(p, Table::Counters), 9);
    for (int r = 1; r <= 16; ++r) EXPECT_EQ(CellText(p, Table::Memory, 1, r), "-----");
    EXPECT_TRUE(fake->finds.empty());
    EXPECT_TRUE(ui.messages.empty());

    Project q;
    ApplyDefaultProperties(q, 0x0000BEEF);
    EXPECT_EQ(q.properties(), DefaultProperties(0x0000BEEF));
    EXPECT_EQ(GridRowCount(q, Table::Memory), 17);
}

TEST_F(NewProjectTest, TokenPropertiesReplaceTheProject) {
    fake->findReplies = {Status(0x600), Found(kTokenProps)};
    Project p;
    ASSERT_TRUE(create(p, NewProjectSource::Token, 0x0A1B2C3D));
    EXPECT_EQ(p.properties().OwnerID, 0x0A1B2C3Du);
    EXPECT_EQ(GridRowCount(p, Table::Memory), 33);
    EXPECT_EQ(GridRowCount(p, Table::Passwords), 5);
    EXPECT_EQ(GridRowCount(p, Table::Counters), 7);
    EXPECT_EQ(CellText(p, Table::Memory, 1, 8), "-----");
    EXPECT_EQ(CellText(p, Table::Memory, 1, 9), "     ");
}

TEST_F(NewProjectTest, TableTooLargeFromTheTokenKeepsTheOldProject) {
    std::vector<uint32_t> props = kTokenProps;
    props[4] = 256;  // PasswordTableSize
    fake->findReplies = {Status(0x600), Found(props)};
    Project p;
    ApplyDefaultProperties(p, 0x01020304);
    uint8_t key[16] = {0x77};
    p.SetPassRow(0, key, 1, 2);
    const std::string row1 = CellText(p, Table::Passwords, 3, 1);

    EXPECT_FALSE(create(p, NewProjectSource::Token, 0x0A1B2C3D));
    EXPECT_EQ(p.properties(), DefaultProperties(0x01020304));
    EXPECT_EQ(GridRowCount(p, Table::Passwords), 9);
    EXPECT_EQ(CellText(p, Table::Passwords, 3, 1), row1);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.lastText(), CheckTableSizes(TokenProperties{0, 32, 2, 8, 256, 15, 6, 10}).message() +
                                 "\nProjekt nie zostanie utworzony!");
    EXPECT_NE(ui.lastText().find("PasswordTableSize"), std::string::npos);
}

}  // namespace
}  // namespace brevon
