/*
 * Maps HTTP status codes to text with one fixed switch and no shared state, so calls need no order
 * or locking. The success test looks only at the number: 299 succeeds although it has no phrase
 * here.
 */
#include "core/status_text.hpp"

#include <string_view>

namespace companion {
namespace {

// The reason phrases of the HTTP semantics standard's status code definitions.
// Codes registered elsewhere, and those reserved as unused (306, 418), have none.
std::string_view reason_phrase(long code) {
    // Each branch returns a string literal, so the view stays valid for the whole run of the
    // program.
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    // This and 422 use the standard's newer wording; other software may still say "Payload Too
    // Large" or "Unprocessable Entity".
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Zero and negative values land here too, so the phrase is never empty and the caller needs no
    // check.
    default: return "<unknown status code>";
    }
}

}  // namespace

bool is_success_status(long code) {
    // Redirects and 304 count as no success.
    return code >= 200 && code <= 299;
}

std::string status_text(long code) {
    // The number is written without a range check, so an unlisted code stays readable: 599 becomes
    // "599 <unknown status code>".
    std::string text = std::to_string(code);
    text += ' ';
    text += reason_phrase(code);
    return text;
}

}  // namespace companion
