// The phone pages as the relay serves them: headers, caching, routes.
#include "test_relay.hpp"

#include <gtest/gtest.h>

namespace relay::testing {
namespace {

// One row of the table below. The content type is compared whole, while must_contain is only
// searched for in the body, so a page's text can change as long as that fragment stays.
struct Page {
    std::string target;
    std::string content_type;
    std::string must_contain;
};

TEST(Pages, AreServedWithStrictHeadersAndRevalidatedCaching) {
    TestRelay relay(test_config());
    Client client(relay);
    const auto s = create_session(client);
    // The made-up session id expects the same 200 and the same page as the real one: the route
    // does not tell a visitor whether a session exists.
    const std::vector<Page> pages{
        {"/", "text/html; charset=utf-8", "/assets/start.js"},
        {"/r/" + s.id, "text/html; charset=utf-8", "/assets/remote.js"},
        {"/r/unknownSessionId", "text/html; charset=utf-8", "/assets/remote.js"},
        {"/assets/remote.js", "text/javascript; charset=utf-8", "sendCommand"},
        {"/assets/start.js", "text/javascript; charset=utf-8", "pair"},
        {"/assets/api.js", "text/javascript; charset=utf-8", "/api/relay/command"},
        {"/assets/app.css", "text/css; charset=utf-8", ".next"},
        {"/assets/icon.svg", "image/svg+xml", "<svg"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.target);
        const auto res = client.get(page.target);
        ASSERT_EQ(res.status, 200);
        EXPECT_EQ(res.header("content-type"), page.content_type);
        EXPECT_NE(res.body.find(page.must_contain), std::string::npos);
        EXPECT_EQ(res.header("content-security-policy"), std::string(content_security_policy));
        EXPECT_EQ(res.header("referrer-policy"), "no-referrer");
        EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(res.header("cache-control"), "no-cache");
        const auto etag = res.header("etag");
        // Stops here on an empty tag, because the next request sends it back and a 304 could then
        // prove nothing.
        ASSERT_FALSE(etag.empty());

        // "no-cache" lets a browser keep the page but makes it ask before each reuse. Returning
        // the tag must give a bodiless 304, which is what makes asking cheap.
        const auto again = client.request(http::verb::get, page.target, std::nullopt, {{"If-None-Match", etag}});
        EXPECT_EQ(again.status, 304);
        EXPECT_TRUE(again.body.empty());
        const auto head = client.request(http::verb::head, page.target);
        EXPECT_EQ(head.status, 200);
    }
}

TEST(Pages, HoldNoInlineScriptOrForeignOrigin) {
    TestRelay relay(test_config());
    Client client(relay);
    for (const auto* target : {"/", "/r/someSession"}) {
        SCOPED_TRACE(target);
        const auto body = client.get(target).body;
        // Matches only a tag without attributes, so a script element that names its source file
        // passes.
        EXPECT_EQ(body.find("<script>"), std::string::npos);
        EXPECT_EQ(body.find("onclick"), std::string::npos);
        EXPECT_EQ(body.find("http://"), std::string::npos);
        EXPECT_EQ(body.find("https://"), std::string::npos);
    }
}

TEST(Pages, RemotePageOffersTheFiveActions) {
    TestRelay relay(test_config());
    Client client(relay);
    const auto body = client.get("/r/someSession").body;
    for (const auto* action : {"next", "previous", "start", "end", "blank"}) {
        // The closing quote is part of the search, so "end" is not satisfied by a longer value
        // that merely starts with it.
        EXPECT_NE(body.find(std::string("data-action=\"") + action + "\""), std::string::npos) << action;
    }
}

}  // namespace
}  // namespace relay::testing
