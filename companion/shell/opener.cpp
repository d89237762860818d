/*
 * Vets the page's request to open a URL and passes it to the launcher. The handler parses the
 * arguments, which includes the scheme check, so the launcher sees only URLs that passed; either
 * step's error text becomes the rejection.
 */
#include "shell/opener.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace shell {

bool url_allowed(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme(url.substr(0, colon));
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
    return std::ranges::find(allowed, scheme) != allowed.end();
}

std::expected<OpenUrl, std::string> parse_open_url(std::string_view args_json) {
    // With exceptions off, malformed JSON yields a discarded value, which is no object and so gets
    // the missing-key message.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    const std::string frame = "invalid args `url` for command `open_url`: ";
    if (!args.is_object() || !args.contains("url")) {
        return std::unexpected(frame + "command open_url missing required key url");
    }
    if (!args["url"].is_string()) {
        return std::unexpected(frame + "type must be string, but is " + std::string(args["url"].type_name()));
    }
    auto url = args["url"].get<std::string>();
    if (!url_allowed(url)) return std::unexpected("Not allowed to open url " + url);
    return OpenUrl{std::move(url)};
}

bool OpenerPlugin::handle(std::string_view command, std::string_view args_json, CommandReply reply) {
    // False leaves `reply` unanswered; true means it was answered, even by a rejection.
    if (command != "open_url") return false;
    auto open = parse_open_url(args_json);
    if (!open) {
        reply->reject(open.error());
    } else if (auto launched = launch_(open->url); !launched) {
        reply->reject(launched.error());
    } else {
        reply->resolve("null");
    }
    return true;
}

}  // namespace shell
