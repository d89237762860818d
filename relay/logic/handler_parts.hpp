// The pieces of replies that the request handler's files share
// (handler.cpp, slide_routes.cpp); nothing outside the handler uses them.
#pragma once

#include "logic/handler.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay::parts {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

inline constexpr std::string_view api_prefix = "/api/relay/";
inline constexpr std::string_view not_authorised = "Not authorised";

boost::beast::string_view bsv(std::string_view s);
std::string_view ssv(boost::beast::string_view s);
std::string short_id(std::string_view id);
void add_common_headers(Response& res);
Response json_response(http::status status, std::string body, unsigned version);
Response json_response(http::status status, const ordered_json& body, unsigned version);
bool is_id(std::string_view id);
bool content_type_is(const Request& req, std::string_view type);
HandlerReply reply(Response res);
HandlerReply held_reply(HeldPoll poll);
HandlerReply error_reply_for(unsigned version, http::status status, std::string_view message);
HandlerReply error_reply(const Request& req, http::status status, std::string_view message);
HandlerReply too_many(unsigned version, std::string_view message, std::string_view retry_after);
std::optional<json> json_object(const Request& req);
std::string_view path_of(std::string_view target);
// A query parameter's value, percent-decoded into `decoded` when it needs it.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name, std::string& decoded);

}  // namespace relay::parts
