// The relay's state folder: its key file, its session journal, and a store
// made again on the same folder knowing the sessions of the one before.
#include "logic/journal.hpp"
#include "logic/secrets.hpp"
#include "logic/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace relay {
namespace {

namespace fs = std::filesystem;

// A new, empty folder for each test, removed afterwards.
class StateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / (std::string("relay-state-") + info->name() + "-" +
                                                std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    fs::path dir;
};

StoreLimits limits() {
    StoreLimits l;
    l.session_ttl_ms = 10'000;
    l.max_sessions = 100;
    l.sessions_per_client_per_minute = 100;
    return l;
}

using RelayState = StateFolder;

TEST_F(RelayState, AStoreMadeAgainOnTheFolderKnowsItsSessions) {
    NewSession a, b;
    {
        Store first(limits(), dir);
        EXPECT_EQ(first.restored(), 0u);
        a = first.create("c", 0).value();
        b = first.create("c", 5'000).value();
        Session& s = *first.live(a.id, 1);
        ASSERT_TRUE(first.enqueue(s, "next", 10));
    }  // gone without a word, as a killed process would be

    Store again(limits(), dir);
    EXPECT_EQ(again.restored(), 2u);
    for (const auto& made : {a, b}) {
        const Session* s = again.for_companion(made.id, made.companion_token, 100);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->expires_at, made.expires_at);
        EXPECT_NE(again.for_phone(made.id, made.phone_token, 100), nullptr);
        EXPECT_EQ(again.for_companion(made.id, made.phone_token, 100), nullptr);
        // Pairing by code hands out the same remote token again.
        EXPECT_EQ(again.phone_token(*again.pair(made.code, "p", 100).value()), made.phone_token);
    }
    // Commands waiting at the end are not carried over; the session is.
    EXPECT_EQ(again.take(*again.live(a.id, 100), 100), std::nullopt);
    // An expired session is not served, and the first sweep forgets it.
    EXPECT_EQ(again.for_companion(a.id, a.companion_token, 10'000), nullptr);
    EXPECT_EQ(again.sweep(10'000), std::vector<std::string>{a.id});

    // Sessions made after the restart are journalled too.
    const auto c = again.create("c", 10'000).value();
    Store third(limits(), dir);
    // a's line stays until the journal is next rewritten, but a is not served.
    EXPECT_EQ(third.restored(), 3u);
    EXPECT_EQ(third.for_companion(a.id, a.companion_token, 10'001), nullptr);
    EXPECT_NE(third.for_companion(c.id, c.companion_token, 10'001), nullptr);
    EXPECT_NE(third.for_companion(b.id, b.companion_token, 10'001), nullptr);

    // Another folder is another relay: none of these tokens work there.
    Store other(limits(), dir / "elsewhere");
    EXPECT_EQ(other.restored(), 0u);
    EXPECT_EQ(other.for_companion(c.id, c.companion_token, 10'001), nullptr);
}

TEST_F(RelayState, TheFolderIsPrivateAndHoldsNoTokenOrCode) {
    Store store(limits(), dir / "new" / "state");
    const auto s = store.create("c", 0).value();
    const auto folder = dir / "new" / "state";
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "key"), 0600u);
    EXPECT_EQ(mode(folder / "sessions"), 0600u);
    EXPECT_EQ(fs::file_size(folder / "key"), SessionKey::size);
    const auto journal = read(folder / "sessions");
    EXPECT_NE(journal.find(s.id), std::string::npos);
    for (const auto& secret : {s.companion_token, s.phone_token, s.code}) {
        EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
    }
}

TEST_F(RelayState, UnusableKeyFilesAreRefused) {
    fs::create_directories(dir);
    const auto key = dir / "key";
    struct Case {
        const char* what;
        std::string contents;
        fs::perms perms;
        std::string error_contains;
    };
    const std::vector<Case> cases{
        {"readable by others", std::string(SessionKey::size, 'k'), fs::perms::owner_read | fs::perms::others_read,
         "chmod 600"},
        {"readable by the group", std::string(SessionKey::size, 'k'), fs::perms::owner_read | fs::perms::group_read,
         "chmod 600"},
        {"too short", std::string(SessionKey::size - 1, 'k'), fs::perms::owner_read, "32 bytes"},
        {"empty", "", fs::perms::owner_read | fs::perms::owner_write, "32 bytes"},
    };
    for (const auto& c : cases) {
        fs::remove(key);
        write(key, c.contents);
        fs::permissions(key, c.perms, fs::perm_options::replace);
        const auto loaded = SessionKey::load_or_create(key);
        ASSERT_FALSE(loaded.has_value()) << c.what;
        EXPECT_NE(loaded.error().find(c.error_contains), std::string::npos) << c.what << ": " << loaded.error();
    }
    fs::remove(key);
    fs::create_directory(key);
    EXPECT_FALSE(SessionKey::load_or_create(key).has_value()) << "a folder where the key should be";
    // And a store on such a folder does not start.
    EXPECT_THROW(Store(limits(), dir), std::runtime_error);
}

TEST_F(RelayState, TheKeyFileGivesTheSameTokensEachTime) {
    fs::create_directories(dir);
    const auto first = SessionKey::load_or_create(dir / "key").value();
    const auto second = SessionKey::load_or_create(dir / "key").value();
    const auto fresh = SessionKey::generate();
    EXPECT_EQ(first.token("companion", "id"), second.token("companion", "id"));
    EXPECT_NE(first.token("companion", "id"), fresh.token("companion", "id"));
    EXPECT_NE(first.token("companion", "id"), first.token("phone", "id"));
    EXPECT_NE(first.token("companion", "id"), first.token("companion", "id2"));
    EXPECT_EQ(first.token("phone", "id").size(), 43u);  // 256 bits, unpadded base64url
}

TEST_F(RelayState, TheJournalReadsBackWhatWasWrittenAndSkipsWhatCannotBeRead) {
    fs::create_directories(dir);
    const auto file = dir / "sessions";
    const std::string header = "vavezev-relay sessions 1\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<JournalEntry> expected;
    };
    const std::vector<Case> cases{
        {"new file", "", {}},
        {"two lines", header + "a 10 00000000000000ff\nb 20 0123456789abcdef\n",
         {{"a", 10, 0xff}, {"b", 20, 0x0123456789abcdef}}},
        {"a last line cut short by a crash", header + "a 10 00000000000000ff\nb 20 0123",
         {{"a", 10, 0xff}}},
        {"lines that are not entries",
         header + "a 10 00000000000000ff\n\nx y z\nbad/id 1 0000000000000001\nc -1 0000000000000001\n"
                  "d 5 00000000000000zz\ne 5 1\nf 99999999999999999999999 0000000000000001\n",
         {{"a", 10, 0xff}}},
        {"a later line for the same session", header + "a 10 0000000000000001\nb 1 0000000000000002\na 30 0000000000000003\n",
         {{"a", 30, 3}, {"b", 1, 2}}},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (!c.text.empty()) {
            write(file, c.text);
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
        std::vector<JournalEntry> entries;
        auto journal = Journal::open(file, entries);
        ASSERT_TRUE(journal.has_value()) << c.what << ": " << journal.error();
        EXPECT_EQ(entries, c.expected) << c.what;
        EXPECT_EQ(journal->lines(), c.expected.size()) << c.what;
        // Opening rewrote it with just those entries, and appending goes on from there.
        ASSERT_TRUE(journal->append({"z", 1, 2}));
        std::vector<JournalEntry> again;
        ASSERT_TRUE(Journal::open(file, again).has_value());
        auto expected = c.expected;
        expected.push_back({"z", 1, 2});
        EXPECT_EQ(again, expected) << c.what;
    }

    write(file, "some other file\n");
    std::vector<JournalEntry> entries;
    EXPECT_FALSE(Journal::open(file, entries).has_value()) << "a file that is not a journal is left alone";
    EXPECT_EQ(read(file), "some other file\n");
}

TEST_F(RelayState, ASessionKnownAgainButNeverPolledEndsAMinuteAfterTheFirstSweep) {
    auto l = limits();
    l.session_ttl_ms = 10 * 60'000;
    l.first_poll_ms = 60'000;
    NewSession polled, orphan;
    {
        Store first(l, dir);
        polled = first.create("c", 0).value();
        orphan = first.create("c", 0).value();
    }
    Store again(l, dir);
    EXPECT_TRUE(again.sweep(100'000).empty()) << "its minute starts at the first sweep after the restart";
    again.live(polled.id, 100'000)->companion_seen_at = 100'000;
    EXPECT_NE(again.for_phone(orphan.id, orphan.phone_token, 159'999), nullptr);
    EXPECT_EQ(again.for_phone(orphan.id, orphan.phone_token, 160'000), nullptr);
    EXPECT_EQ(again.sweep(160'000), std::vector<std::string>{orphan.id});
    EXPECT_NE(again.for_companion(polled.id, polled.companion_token, 160'000), nullptr);
}

TEST_F(RelayState, SweepingKeepsTheJournalNearTheLiveSessions) {
    auto l = limits();
    l.session_ttl_ms = 1;
    l.max_sessions = 10'000;
    l.sessions_per_client_per_minute = 1'000'000;
    l.open_sessions_per_client = 10'000;
    Store store(l, dir);
    std::uint64_t now = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.create("c", now));
        now += 2;
        store.sweep(now);
    }
    const auto survivor = store.create("c", now).value();
    store.sweep(now);
    // Every session but the last has ended; the file holds far fewer than the 5001 lines written.
    std::size_t lines = 0;
    for (char ch : read(dir / "sessions")) lines += ch == '\n';
    EXPECT_LT(lines, 2100u);
    Store again(l, dir);
    EXPECT_NE(again.for_companion(survivor.id, survivor.companion_token, now), nullptr);
}

}  // namespace
}  // namespace relay
