// Runs the built qvcard on temporary devices: what it lists, stores, and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/scan_cards.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary device. Qvcard runs the built program against that device's
// root and returns its status, standard output and standard error.
class QvcardTest : public ::testing::Test {
protected:
    qvtest::Outcome Qvcard(std::vector<std::string> args) {
        return qvtest::RunProgram("qvcard", args, dev.Root());
    }
    qvtest::TempDevice dev;
};

}  // namespace

TEST_F(QvcardTest, InsertListEject) {
    const fs::path a = dev.Root() / "a", b = dev.Root() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    std::ofstream(a / "x.txt") << "x";
    EXPECT_EQ(Qvcard({"list"}).out, "");
    // The trailing slash on the host folder is accepted, but the listing below shows the path
    // without it.
    EXPECT_EQ(Qvcard({"insert", "Storage Card", a.string() + "/"}).status, 0);
    EXPECT_EQ(Qvcard({"insert", "Storage Card2", b.string()}).status, 0);
    // A file in the host folder is readable on the device under the card's name.
    EXPECT_EQ(qv::files::ReadAll(u"\\Storage Card\\x.txt"), "x");
    EXPECT_EQ(Qvcard({"list"}).out,
              "Storage Card\t" + a.string() + "\nStorage Card2\t" + b.string() + "\n");
    fs::remove_all(b);
    // A card whose host folder was deleted stays listed, with a third field "removed".
    EXPECT_EQ(Qvcard({"list"}).out,
              "Storage Card\t" + a.string() + "\nStorage Card2\t" + b.string() + "\tremoved\n");
    const qvtest::Outcome r = Qvcard({"eject", "Storage Card"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // After the eject, the card's files can no longer be read on the device.
    EXPECT_FALSE(qv::files::ReadAll(u"\\Storage Card\\x.txt"));
    EXPECT_EQ(Qvcard({"list"}).out, "Storage Card2\t" + b.string() + "\tremoved\n");
}

TEST_F(QvcardTest, ErrorsAreOneLineAndChangeNothing) {
    const fs::path a = dev.Root() / "a";
    fs::create_directories(a);
    std::ofstream(dev.Root() / "file") << "f";
    ASSERT_EQ(Qvcard({"insert", "Card", a.string()}).status, 0);
    const std::string listed = Qvcard({"list"}).out;
    // Status 1 marks a refusal that depends on the device's state, such as a missing folder or a
    // name in use. Status 2 marks a malformed command line.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"insert", "New", (dev.Root() / "missing").string()}, 1, "no such host folder"},
        {{"insert", "New", (dev.Root() / "file").string()}, 1, "no such host folder"},
        {{"insert", "New", "relative/folder"}, 2, "absolute"},
        {{"insert", "a\\b", a.string()}, 2, "not a card name"},
        {{"insert", "a/b", a.string()}, 2, "not a card name"},
        {{"insert", "..", a.string()}, 2, "not a card name"},
        {{"insert", "", a.string()}, 2, "not a card name"},
        {{"insert", "card", a.string()}, 1, "already inserted"},
        {{"eject", "Missing"}, 1, "no such card"},
        {{"insert", "New"}, 2, "usage"},
        {{"frob"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const qvtest::Outcome r = Qvcard(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind("qvcard: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Exactly one newline is allowed, so each error is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Every refusal must leave the card listing as it was before.
        EXPECT_EQ(Qvcard({"list"}).out, listed);
    }
}

// A scan's card is marked before it goes in and unmarked when it comes out; a refused insert
// leaves no mark, and the user's own cards are never marked.
TEST_F(QvcardTest, ScanCardsAreMarkedWhileInserted) {
    const fs::path a = dev.Root() / "a", b = dev.Root() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    // The card names currently recorded as scan cards.
    const auto marked = [] { return qv::cards::ScanCardNames(); };
    using Names = std::vector<std::u16string>;
    ASSERT_EQ(Qvcard({"insert", "Mine", a.string()}).status, 0);
    const qvtest::Outcome in = Qvcard({"insert", "--scan", "Storage Card", b.string()});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(marked(), (Names{u"Storage Card"}));
    EXPECT_EQ(Qvcard({"list"}).out, "Mine\t" + a.string() + "\nStorage Card\t" + b.string() + "\n");
    // None of these inserts may add a mark: "mine" clashes with "Mine" despite the case, the
    // folder is missing, and "a\b" is not a card name.
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"insert", "--scan", "mine", b.string()},
          {"insert", "--scan", "New", (dev.Root() / "missing").string()},
          {"insert", "--scan", "a\\b", b.string()}}) {
        EXPECT_NE(Qvcard(refused).status, 0) << refused[2];
        EXPECT_EQ(marked(), (Names{u"Storage Card"})) << refused[2];
    }
    // The eject names the card in other case and still removes both the card and its mark.
    EXPECT_EQ(Qvcard({"eject", "storage card"}).status, 0);
    EXPECT_EQ(marked(), Names{});
    EXPECT_EQ(Qvcard({"list"}).out, "Mine\t" + a.string() + "\n");
    EXPECT_EQ(Qvcard({"eject", "Mine"}).status, 0);
}

// --next takes the handheld's names in order, passing over any a card holds in any case, and says
// which one it took; a refused folder takes none.
TEST_F(QvcardTest, NextTakesTheFirstFreeHandheldName) {
    const fs::path a = dev.Root() / "a";
    fs::create_directories(a);
    // The lowercase "storage card2" must still block "Storage Card2" for --next, which proves
    // names are compared without regard to case.
    ASSERT_EQ(Qvcard({"insert", "storage card2", a.string()}).status, 0);
    const struct {
        std::vector<std::string> args;
        const char* name;
        bool scan;
    } cases[] = {
        {{"insert", "--next", a.string()}, "Storage Card", false},
        {{"insert", "--scan", "--next", a.string()}, "Storage Card3", true},
        {{"insert", "--next", a.string()}, "Storage Card4", false},
    };
    for (const auto& c : cases) {
        const qvtest::Outcome r = Qvcard(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // On success --next prints only the name it took.
        EXPECT_EQ(r.out, std::string(c.name) + "\n");
        const auto marked = qv::cards::ScanCardNames();
        // Only the --scan case marks its card, and it marks it exactly once.
        EXPECT_EQ(std::count(marked.begin(), marked.end(), qv::text::Utf8ToUtf16(c.name)),
                  c.scan ? 1 : 0)
            << c.name;
    }
    // A missing folder is refused with status 1 and no name printed, so the listing below gains no
    // card.
    const qvtest::Outcome refused = Qvcard({"insert", "--next", (dev.Root() / "missing").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // One host folder may be inserted under several names. The expected listing keeps the cards in
    // the order they were inserted.
    EXPECT_EQ(Qvcard({"list"}).out, "storage card2\t" + a.string() + "\nStorage Card\t" +
                                        a.string() + "\nStorage Card3\t" + a.string() +
                                        "\nStorage Card4\t" + a.string() + "\n");
}
