// The relay's state folder: its key file, its session journal, and a store
// made again on the same folder knowing the sessions of the one before.
#include "logic/journal.hpp"
#include "logic/secrets.hpp"
#include "logic/store.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace relay {
namespace {

namespace fs = std::filesystem;

// A new, empty folder for each test, removed afterwards.
class StateFolder : public ::testing::Test {
protected:
    // The test's name and the process id keep tests, and runs side by side, out of each other's
    // folders. Only leftovers are removed here. The folder is not created: a Store makes its own,
    // and the tests that write files first create it themselves.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / (std::string("relay-state-") + info->name() + "-" +
                                                std::to_string(::getpid()));
        fs::remove_all(dir);
    }
    // GoogleTest calls this after a failed ASSERT too, so a broken test leaves no folder behind.
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    static void write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    // Only the permission bits, without the file type, so the result can be compared with 0600 or
    // 0700.
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }

    fs::path dir;
};

// Sessions live for ten seconds, so one made at 0 ends at 10'000 and one made at 5'000 ends at
// 15'000. The other limits are set high enough not to get in the way.
StoreLimits limits() {
    StoreLimits l;
    l.session_ttl_ms = 10'000;
    l.max_sessions = 100;
    l.sessions_per_client_per_minute = 100;
    return l;
}

using RelayState = StateFolder;

TEST_F(RelayState, AStoreMadeAgainOnTheFolderKnowsItsSessions) {
    // Declared outside the block because the tokens must outlive the first store: they are what
    // the second one is asked about.
    NewSession a, b;
    {
        Store first(limits(), dir);
        EXPECT_EQ(first.restored(), 0u);
        a = first.create("c", 0).value();
        // Made later than a, so that further down a has ended while b still lives.
        b = first.create("c", 5'000).value();
        Session& s = *first.live(a.id, 1);
        ASSERT_TRUE(first.enqueue(s, "next", 10));
        // This gives a one pairing before the restart and leaves b with none, the difference that
        // is checked after it.
        ASSERT_TRUE(first.pair(a.code, "p", 20).has_value());
    }  // gone without a word, as a killed process would be

    Store again(limits(), dir);
    EXPECT_EQ(again.restored(), 2u);
    for (const auto& made : {a, b}) {
        const Session* s = again.for_companion(made.id, made.companion_token, 100);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->expires_at, made.expires_at);
        EXPECT_NE(again.for_phone(made.id, made.phone_token, 100), nullptr);
        // The two roles stay apart after the restart as well: the phone's token does not open the
        // companion's side.
        EXPECT_EQ(again.for_companion(made.id, made.phone_token, 100), nullptr);
        // The code's pairings are known again: a pairing's token is never handed out twice.
        const auto* paired = again.pair(made.code, "p", 100).value();
        // a was paired once before the restart, so this is its second; for b it is the first. Had
        // the count been lost, a would be at 1 again and its new phone would get the old phone's
        // token.
        EXPECT_EQ(paired->pairings, made.id == a.id ? 2u : 1u);
        std::uint32_t pairing = 0;
        // The token made for this pairing is accepted, and the last argument receives which
        // pairing it belongs to.
        EXPECT_NE(again.for_phone(made.id, again.phone_token(*paired, paired->pairings), 100, &pairing), nullptr);
        EXPECT_EQ(pairing, paired->pairings);
    }
    // Commands waiting at the end are not carried over; the session is.
    EXPECT_EQ(again.take(*again.live(a.id, 100), 100), std::nullopt);
    // An expired session is not served, and the first sweep forgets it.
    EXPECT_EQ(again.for_companion(a.id, a.companion_token, 10'000), nullptr);
    // The sweep returns the ids it has ended. b, which lasts until 15'000, is not among them.
    EXPECT_EQ(again.sweep(10'000), std::vector<std::string>{a.id});

    // Sessions made after the restart are journalled too.
    const auto c = again.create("c", 10'000).value();
    // Opened while the second store still exists, so the new session must have reached the file
    // when it was made and not when its store was closed.
    Store third(limits(), dir);
    // a's line stays until the journal is next rewritten, but a is not served.
    EXPECT_EQ(third.restored(), 3u);
    // The constructor is given no time, so loading cannot tell that a has ended. The lookup does,
    // by comparing the time it is given.
    EXPECT_EQ(third.for_companion(a.id, a.companion_token, 10'001), nullptr);
    EXPECT_NE(third.for_companion(c.id, c.companion_token, 10'001), nullptr);
    EXPECT_NE(third.for_companion(b.id, b.companion_token, 10'001), nullptr);

    // Another folder is another relay: none of these tokens work there.
    Store other(limits(), dir / "elsewhere");
    // The folder elsewhere starts with no journal of its own, so it knows no session at all.
    EXPECT_EQ(other.restored(), 0u);
    EXPECT_EQ(other.for_companion(c.id, c.companion_token, 10'001), nullptr);
}

TEST_F(RelayState, TheFolderIsPrivateAndHoldsNoTokenOrCode) {
    // Neither new nor state exists yet; the store makes the whole path.
    Store store(limits(), dir / "new" / "state");
    const auto s = store.create("c", 0).value();
    const auto folder = dir / "new" / "state";
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "key"), 0600u);
    EXPECT_EQ(mode(folder / "sessions"), 0600u);
    // The file holds the raw key bytes and nothing else, no header and no line end.
    EXPECT_EQ(fs::file_size(folder / "key"), SessionKey::size);
    const auto journal = read(folder / "sessions");
    // The id may be written down. The tokens need not be, because they can be worked out again
    // from the key and the id.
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
    // The two files of the right length fail only by their permissions, the other two only by
    // their length. An empty file is refused as well: it is not taken for a missing one and filled
    // with a new key.
    const std::vector<Case> cases{
        {"readable by others", std::string(SessionKey::size, 'k'), fs::perms::owner_read | fs::perms::others_read,
         "chmod 600"},
        {"readable by the group", std::string(SessionKey::size, 'k'), fs::perms::owner_read | fs::perms::group_read,
         "chmod 600"},
        {"too short", std::string(SessionKey::size - 1, 'k'), fs::perms::owner_read, "32 bytes"},
        {"empty", "", fs::perms::owner_read | fs::perms::owner_write, "32 bytes"},
    };
    for (const auto& c : cases) {
        // The file of the case before may be read-only even for its owner, and then could not be
        // opened for writing, so it is removed first.
        fs::remove(key);
        write(key, c.contents);
        // Replace sets exactly these bits, whatever the umask left when the file was written.
        fs::permissions(key, c.perms, fs::perm_options::replace);
        const auto loaded = SessionKey::load_or_create(key);
        ASSERT_FALSE(loaded.has_value()) << c.what;
        // The message must name the remedy or the expected size, not merely say that loading
        // failed.
        EXPECT_NE(loaded.error().find(c.error_contains), std::string::npos) << c.what << ": " << loaded.error();
    }
    fs::remove(key);
    fs::create_directory(key);
    EXPECT_FALSE(SessionKey::load_or_create(key).has_value()) << "a folder where the key should be";
    // And a store on such a folder does not start.
    EXPECT_THROW(Store(limits(), dir), std::runtime_error);
}

// The key as systemd hands it over with LoadCredential: in
// $CREDENTIALS_DIRECTORY, either owned by root with an ACL that lets the
// service's user read it (current systemd) or owned by that user (systemd
// 252). The relay reads it as that user, in a child that has become it.
constexpr uid_t service = 61871, stranger = 61872;
// The permission bits of an ACL entry, joined with |: r | x is 5.
constexpr std::uint16_t r = 4, w = 2, x = 1;

// Builds a whole ACL: the owner, the named users, the group, the mask, then the others, the order
// the entries need. For a service that may read, acl_for(r, 0, 0, ...) gives owner 4, service 4,
// group 0, mask 4, others 0.
std::vector<AclEntry> acl_for(std::uint16_t owner, std::uint16_t group, std::uint16_t other,
                              std::vector<AclEntry> users) {
    std::vector<AclEntry> out{{0x01, owner, 0}};
    // The mask caps what named users and the group really get, so it is made the union of their
    // bits and takes nothing away. Where a file has an ACL, the group bits of its mode show this
    // mask: a key read by the service alone and one also read by its group both look like 0440,
    // and only the entries tell them apart.
    std::uint16_t mask = group;
    for (const auto& u : users) mask |= u.perm;
    for (auto& u : users) out.push_back({0x02, u.perm, u.id});
    out.push_back({0x04, group, 0});
    out.push_back({0x10, mask, 0});
    out.push_back({0x20, other, 0});
    return out;
}

// Writes the ACL in the form the kernel takes, without needing an ACL library: a four byte header,
// then eight bytes for each entry, low byte first. Tag 2, permission 4 and id 61871 become 02 00
// 04 00 af f1 00 00. Five entries make 4 + 5 * 8 = 44 bytes.
void set_acl(const fs::path& path, const std::vector<AclEntry>& acl) {
    std::string raw{'\x02', '\0', '\0', '\0'};
    for (const auto& e : acl) {
        for (std::uint32_t v : {std::uint32_t{e.tag}, std::uint32_t{e.perm}}) raw += {char(v & 0xff), char(v >> 8)};
        for (int i = 0; i < 4; ++i) raw += char((e.id >> (8 * i)) & 0xff);
    }
    // This replaces an ACL already there. It needs a file system that supports them.
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", raw.data(), raw.size(), 0), 0)
        << path << ": " << std::strerror(errno);
}

// What load_or_create says to `uid`: "ok" or its error.
std::string load_as(uid_t uid, const fs::path& key, const char* credentials_directory) {
    // The pipe carries the child's answer back. A child is needed because giving up root for all
    // three user ids cannot be undone, and the test must stay root for its next case.
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Set in the child only, so the test process keeps its own environment from one case to
        // the next.
        if (credentials_directory) ::setenv("CREDENTIALS_DIRECTORY", credentials_directory, 1);
        else ::unsetenv("CREDENTIALS_DIRECTORY");
        // This is what gets sent if a step below fails, so a child that is still root never tries
        // the key.
        std::string said = "could not become the service's user";
        // The order matters: the groups and the group id can be changed only while still root, so
        // the user id goes last. The ids need no account on the machine.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) {
            const auto loaded = SessionKey::load_or_create(key);
            said = loaded ? "ok" : loaded.error();
        }
        // The child then leaves through _exit, which runs no exit handlers and flushes no output
        // buffers copied from the parent.
        [[maybe_unused]] const auto n = ::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[512];
    // Reads until the end of the pipe, which comes only when no write end is open any more. The
    // parent has closed its own above; left open, it would keep this loop waiting for ever.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting for the child clears it from the process table; the answer has already come through
    // the pipe.
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

TEST_F(RelayState, AKeyHandedOverBySystemdIsReadOnlyWhenNoOneElseHasAccess) {
    // Giving files away and becoming another user both need root, so an ordinary run skips this
    // test instead of failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
    struct Case {
        const char* what;
        uid_t owner;
        std::vector<AclEntry> key_acl;     // empty: mode 0400 alone
        std::vector<AclEntry> folder_acl;  // the folder systemd makes: root's, the service may enter
        // Decides whether the child is told of the folder through the environment variable; the
        // files are the same either way.
        bool in_credentials_directory;
        const char* expect;  // "ok" or part of the error
    };
    // Root may read and enter, and so may the service through its own entry; the group and the
    // others get nothing.
    const auto folder = acl_for(r | x, 0, 0, {{0x02, r | x, service}});
    // The refused cases let the service read the key, so the refusal comes from the relay's own
    // check and not from the system. The last case is the first one without the variable: a key
    // owned by root is accepted only from the credentials folder. In the case before it the key is
    // right but the folder is not, since whoever may write there could put another key in its
    // place.
    const std::vector<Case> cases{
        {"root's with an ACL for the service (current systemd)", 0, acl_for(r, 0, 0, {{0x02, r, service}}), folder,
         true, "ok"},
        {"the service's own (systemd 252)", service, {}, acl_for(r | w | x, 0, 0, {}), true, "ok"},
        {"root's, also readable by another user", 0, acl_for(r, 0, 0, {{0x02, r, service}, {0x02, r, stranger}}),
         folder, true, "others than root and the relay's user"},
        {"root's, readable by its group", 0, acl_for(r, r, 0, {{0x02, r, service}}), folder, true,
         "others than root and the relay's user"},
        {"root's, writable by others", 0, acl_for(r, 0, w, {{0x02, r, service}}), folder, true,
         "others than root and the relay's user"},
        {"another user's", stranger, acl_for(r, 0, 0, {{0x02, r, service}}), folder, true,
         "belongs to another user (uid 61872)"},
        {"in a folder its group may write", 0, acl_for(r, 0, 0, {{0x02, r, service}}),
         acl_for(r | x, r | w | x, 0, {{0x02, r | x, service}}), true, "others than root and the relay's user"},
        {"root's with an ACL, but not in $CREDENTIALS_DIRECTORY", 0, acl_for(r, 0, 0, {{0x02, r, service}}), folder,
         false, "belongs to another user (uid 0)"},
    };
    const fs::path credentials = dir / "credentials";
    const fs::path key = credentials / "key";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(credentials);
        // The service's user must be able to pass through this folder to reach the one below it;
        // it gets no right to list it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
        write(key, std::string(SessionKey::size, 'k'));
        ASSERT_EQ(::chown(key.c_str(), c.owner, c.owner), 0);
        // Done before the ACL is set. On a file that has one, chmod changes the mask through the
        // group bits, so 0400 afterwards would take the service's access away.
        ASSERT_EQ(::chmod(key.c_str(), 0400), 0);
        if (!c.key_acl.empty()) set_acl(key, c.key_acl);
        // The folder goes with the key: the service's own where the key is, otherwise root's, also
        // in the case of the stranger's key.
        ASSERT_EQ(::chown(credentials.c_str(), c.owner == service ? service : 0, 0), 0);
        set_acl(credentials, c.folder_acl);
        const auto said = load_as(service, key, c.in_credentials_directory ? credentials.c_str() : nullptr);
        // Compared as a string_view, so by its text and not by the address of the literal.
        if (std::string_view(c.expect) == "ok") {
            EXPECT_EQ(said, "ok");
        } else {
            EXPECT_NE(said.find(c.expect), std::string::npos) << said;
        }
    }
}

TEST_F(RelayState, TheKeyFileGivesTheSameTokensEachTime) {
    fs::create_directories(dir);
    // The first call finds no file and makes the key; the second reads it back. Equal tokens show
    // that the key which was written is the one in use.
    const auto first = SessionKey::load_or_create(dir / "key").value();
    const auto second = SessionKey::load_or_create(dir / "key").value();
    const auto fresh = SessionKey::generate();
    EXPECT_EQ(first.token("companion", "id"), second.token("companion", "id"));
    EXPECT_NE(first.token("companion", "id"), fresh.token("companion", "id"));
    // The role and the id both go into a token, so neither another role nor another session yields
    // the same one.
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
    // A line is an id, a decimal number, sixteen hex digits and, if present, the pairings. A line
    // that does not fit is dropped by itself and reading goes on, which covers a negative or too
    // large number, too few digits and even a single space at the end. A repeated id keeps its
    // first place but takes its last values: a comes before b, with 30 and 3.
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
        {"the code's pairings", header + "a 10 0000000000000001\na 10 0000000000000001 2\nb 1 0000000000000002 x\n"
                                         "c 1 0000000000000002 \n",
         {{"a", 10, 1, 2}}},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        // An empty text stands for no file at all, not for an empty one.
        if (!c.text.empty()) {
            write(file, c.text);
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        }
        std::vector<JournalEntry> entries;
        auto journal = Journal::open(file, entries);
        ASSERT_TRUE(journal.has_value()) << c.what << ": " << journal.error();
        EXPECT_EQ(entries, c.expected) << c.what;
        // Lines are counted after the rewrite: the three lines of the repeated session have become
        // two.
        EXPECT_EQ(journal->lines(), c.expected.size()) << c.what;
        // Opening rewrote it with just those entries, and appending goes on from there.
        ASSERT_TRUE(journal->append({"z", 1, 2}));
        std::vector<JournalEntry> again;
        // Had the rewrite not removed a line cut short, the appended entry would have been joined
        // to its end and both lost.
        ASSERT_TRUE(Journal::open(file, again).has_value());
        auto expected = c.expected;
        expected.push_back({"z", 1, 2});
        EXPECT_EQ(again, expected) << c.what;
    }

    write(file, "some other file\n");
    std::vector<JournalEntry> entries;
    EXPECT_FALSE(Journal::open(file, entries).has_value()) << "a file that is not a journal is left alone";
    // Refusing is not enough: opening rewrites a journal, so a file that lacks the header must be
    // turned down before anything is written to it.
    EXPECT_EQ(read(file), "some other file\n");
}

TEST_F(RelayState, ASessionKnownAgainButNeverPolledEndsAMinuteAfterTheFirstSweep) {
    auto l = limits();
    // Ten minutes, far beyond the times used below, so only the rule about the first poll can end
    // a session here.
    l.session_ttl_ms = 10 * 60'000;
    l.first_poll_ms = 60'000;
    NewSession polled, orphan;
    {
        Store first(l, dir);
        polled = first.create("c", 0).value();
        orphan = first.create("c", 0).value();
    }
    Store again(l, dir);
    // Both sessions were made at 0 and are past their minute by now, yet none ends. The minute is
    // counted anew from this sweep, so a companion has time to come back after a restart.
    EXPECT_TRUE(again.sweep(100'000).empty()) << "its minute starts at the first sweep after the restart";
    // Set by hand in place of a poll, which marks this companion as seen.
    again.live(polled.id, 100'000)->companion_seen_at = 100'000;
    // 100'000 + 60'000 = 160'000: the session is still served one millisecond earlier and refused
    // at that time, even before a sweep has removed it.
    EXPECT_NE(again.for_phone(orphan.id, orphan.phone_token, 159'999), nullptr);
    EXPECT_EQ(again.for_phone(orphan.id, orphan.phone_token, 160'000), nullptr);
    EXPECT_EQ(again.sweep(160'000), std::vector<std::string>{orphan.id});
    EXPECT_NE(again.for_companion(polled.id, polled.companion_token, 160'000), nullptr);
}

TEST_F(RelayState, SweepingKeepsTheJournalNearTheLiveSessions) {
    auto l = limits();
    // A session made at now is over two milliseconds later, so each round's thousand have ended by
    // the time of its sweep.
    l.session_ttl_ms = 1;
    l.max_sessions = 10'000;
    // A thousand sessions at one moment from one client would run into the limits on clients, so
    // these are raised out of the way.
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
    // The file may lag behind the live sessions, so it need not be down to one entry, but it must
    // not grow with every session ever made. The header line is counted too.
    EXPECT_LT(lines, 2100u);
    // A short file alone could also mean that too much was dropped; the live session must still be
    // found in it.
    Store again(l, dir);
    EXPECT_NE(again.for_companion(survivor.id, survivor.companion_token, now), nullptr);
}

}  // namespace
}  // namespace relay
