// The URL opener plug-in: opens web, e-mail and telephone URLs with the
// system's default handler. Any other scheme is refused and nothing opens.
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// Whether `url` has one of the schemes the page may open (http, https,
// mailto, tel; compared without regard to case, as schemes are).
bool url_allowed(std::string_view url);

// The opener's one command, "open_url" with {"url": "…"}, once its URL has
// passed the rules above.
struct OpenUrl {
    std::string url;
};
// The command, or the text the page gets instead.
std::expected<OpenUrl, std::string> parse_open_url(std::string_view args_json);

// Hands a URL to the system; the platform backend provides the default.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;
UrlLauncher system_url_launcher();

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(UrlLauncher launch = system_url_launcher()) : launch_(std::move(launch)) {}
    std::string_view name() const override { return "opener"; }
    // "open_url" with {"url": "…"}; answers null once the URL is handed over.
    bool handle(std::string_view command, std::string_view args_json, CommandReply reply) override;

private:
    UrlLauncher launch_;
};

}  // namespace shell
