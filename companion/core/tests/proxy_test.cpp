// Which proxy carries a request to the relay: the environment's variables,
// no_proxy, and what a resolver offers.
#include "core/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace companion {
namespace {

EnvironmentReader environment(std::map<std::string, std::string> variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

TEST(Proxy, NoProxyNamesTheHostADomainItLiesInOrEverything) {
    struct Case {
        const char* host;
        const char* exempt;
        bool exempted;
    };
    const Case cases[] = {
        {"relay.example.org", "relay.example.org", true},
        {"relay.example.org", "example.org", true},
        {"relay.example.org", ".example.org", true},
        {"relay.example.org", "*.example.org", true},
        {"Relay.Example.ORG", "example.org", true},
        {"relay.example.org", "intranet.local, example.org", true},
        {"relay.example.org", "intranet.local example.org", true},
        {"relay.example.org", "example.org:443", true},
        {"relay.example.org", "*", true},
        {"relay.example.org", "ample.org", false},
        {"relay.example.org", "other.example.org", false},
        {"relay.example.org", "relay.example.org.evil", false},
        {"relay.example.org", "", false},
        {"relay.example.org", ", ,", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"::1", "[::1]", true},
        {"::1", "::1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exempt_from_proxy(c.host, c.exempt), c.exempted) << c.host << " in \"" << c.exempt << '"';
    }
}

TEST(Proxy, TheEnvironmentNamesAProxyForHttpsOrLeavesItToTheDesktop) {
    const std::string url = "https://relay.example.org/api/relay/session";
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"nothing set", {}, std::nullopt},
        {"only an HTTP proxy", {{"http_proxy", "http://p:1"}}, std::nullopt},
        {"an empty variable", {{"https_proxy", ""}}, std::nullopt},
        {"https_proxy", {{"https_proxy", "http://p:3128"}}, "http://p:3128"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
        {"all_proxy", {{"all_proxy", "socks5://p:1080"}}, "socks5://p:1080"},
        {"lower case first", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "http://a:1"},
        {"https before all", {{"all_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}}, "http://b:2"},
        {"host and port only", {{"https_proxy", "p:3128"}}, "http://p:3128"},
        {"with credentials", {{"https_proxy", "http://u:s@p:3128"}}, "http://u:s@p:3128"},
        {"exempt by no_proxy", {{"https_proxy", "http://p:1"}, {"no_proxy", "example.org"}}, ""},
        {"exempt by NO_PROXY", {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
        {"no_proxy for others", {{"https_proxy", "http://p:1"}, {"no_proxy", "localhost"}}, "http://p:1"},
        {"an HTTPS proxy is not taken", {{"https_proxy", "https://p:443"}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_from_environment(url, environment(c.variables)), c.proxy) << c.what;
    }
    EXPECT_EQ(proxy_from_environment("https://user@[::1]:8443/x", environment({{"https_proxy", "http://p:1"},
                                                                            {"no_proxy", "::1"}})),
              "");
}

TEST(Proxy, TheFirstOfferThatIsDirectOrCanBeTunnelledIsTaken) {
    struct Case {
        std::vector<std::string> offered;
        std::string taken;
    };
    const Case cases[] = {
        {{}, ""},
        {{"direct://"}, ""},
        {{"http://p:3128"}, "http://p:3128"},
        {{"HTTP://p:3128"}, "HTTP://p:3128"},
        {{"socks5://p:1080", "direct://"}, "socks5://p:1080"},
        {{"https://p:443", "http://q:3128"}, "http://q:3128"},
        {{"ftp://p:21", "direct://", "http://q:1"}, ""},
        {{"socks4a://p:1080"}, "socks4a://p:1080"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_usable_proxy(c.offered), c.taken) << (c.offered.empty() ? "nothing" : c.offered.front());
    }
}

TEST(Proxy, TextsNameTheProxyWithoutItsCredentials) {
    EXPECT_EQ(proxy_display_name("http://user:secret@proxy.example.org:3128"), "proxy.example.org:3128");
    EXPECT_EQ(proxy_display_name("http://proxy.example.org:3128/"), "proxy.example.org:3128");
    EXPECT_EQ(proxy_display_name("socks5://[::1]:1080"), "[::1]:1080");
}

}  // namespace
}  // namespace companion
