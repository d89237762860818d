// The URL opener: only web, e-mail and telephone URLs reach the launcher.
#include "shell/opener.hpp"

#include "recording_reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using shell::testing::RecordingReply;

// Checks the scheme filter alone, then the plug-in that applies it before launching. The plug-in
// gets a launcher that only records URLs, so no test opens a real one, and each call's outcome is
// read from a recording reply. handle() returns true for its own command even when it refuses the
// URL, and false, without answering, for other commands.
TEST(Opener, AllowsOnlyWebMailAndTelephoneSchemes) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The whole scheme up to the colon has to match, in any case: "HTTPS:" passes, while "httpsx:"
    // and a bare "https" do not. A leading space is refused, not trimmed away.
    const Case cases[] = {
        {"https://localhost:8443/r/abc#token", true},
        {"http://example.org/", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"mailto:someone@example.org", true},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"ftp://example.org/", false},
        {"app://localhost/index.html", false},
        {"smb://server/share", false},
        {"https", false},
        {"", false},
        {":https://x", false},
        {"/relative/path", false},
        {" https://example.org/", false},
        {"ht tps://example.org/", false},
        {"httpsx://example.org/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::url_allowed(c.url), c.allowed) << c.url;
}

// Each test gets a new fixture, so `launched` starts empty. It is declared before `opener` and
// therefore outlives the launcher that writes to it. A URL containing "fail" is recorded first and
// then reported as an error.
struct OpenerFixture : ::testing::Test {
    std::vector<std::string> launched;
    shell::OpenerPlugin opener{[this](const std::string& url) -> std::expected<void, std::string> {
        launched.push_back(url);
        if (url.find("fail") != std::string::npos) return std::unexpected(std::string("no handler for it"));
        return {};
    }};
};

TEST_F(OpenerFixture, OpensAnAllowedUrlAndAnswersNull) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(opener.handle("open_url", R"({"url":"https://localhost/r/x#t","extra":1})", reply));
    EXPECT_EQ(launched, std::vector<std::string>{"https://localhost/r/x#t"});
    // This is the JSON text null, the result of a call that returns nothing; a reply without a
    // value would compare unequal.
    EXPECT_EQ(reply->value(), "null");
    EXPECT_EQ(reply->answers(), 1);
}

TEST_F(OpenerFixture, RefusesOtherSchemesAndBadArgumentsWithoutLaunching) {
    struct Case {
        const char* args;
        const char* error;
    };
    // Arguments that are not an object, such as [1], are reported like a missing key, and a wrong
    // type is named in the error.
    const Case cases[] = {
        {R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
        {R"({})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {R"({"url":7})", "invalid args `url` for command `open_url`: type must be string, but is number"},
        {R"([1])", "invalid args `url` for command `open_url`: command open_url missing required key url"},
    };
    for (const auto& c : cases) {
        auto reply = std::make_shared<RecordingReply>();
        EXPECT_TRUE(opener.handle("open_url", c.args, reply));
        EXPECT_EQ(reply->error(), c.error) << c.args;
    }
    // Checked once after the loop, so it covers every refused case together.
    EXPECT_TRUE(launched.empty());
}

TEST_F(OpenerFixture, ALauncherFailureFailsTheCall) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(opener.handle("open_url", R"({"url":"https://fail.example/"})", reply));
    // The launcher's own error text reaches the page unchanged.
    EXPECT_EQ(reply->error(), "no handler for it");
}

// A command that is not its own has to stay unanswered, because dispatch_call() answers when
// handle() returns false. The second call carries an allowed URL, so only the capital letter in
// its name can stop the launch.
TEST_F(OpenerFixture, OtherCommandsAreNotItsOwn) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(opener.handle("reveal_item_in_dir", "{}", reply));
    EXPECT_FALSE(opener.handle("Open_url", R"({"url":"https://x/"})", reply));
    EXPECT_EQ(reply->answers(), 0);
    EXPECT_TRUE(launched.empty());
}

}  // namespace
