// app://localhost/…: the packaged page, with the content security policy on documents.
#include "shell/gtk/backend.hpp"

#include <libsoup/soup.h>

namespace shell::gtk {
namespace {

// Answers the web engine's requests for the application's own scheme out of the asset table.
// Registration hands the engine a heap-allocated SchemeData, which comes back as the data of every
// request; a request then has its origin checked, its path looked up through serve(), and its
// bytes wrapped in a response. Each path through the handler finishes the request exactly once,
// with an error or a response.
struct SchemeData {
    const AssetTable* assets;
    std::string policy;
};

// Every failure reaches the engine as the same "not found" code, so only the text tells an unknown
// host from a failed lookup.
void fail(WebKitURISchemeRequest* request, const std::string& text) {
    Owned<GError, g_error_free> error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* scheme = static_cast<const SchemeData*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (origin_of(uri) != app_origin) {
        fail(request, "unknown host");
        return;
    }
    // The path as it stands in the URI (still percent-encoded): serve() decodes it once.
    Owned<GUri, g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr));
    // A URI that GLib cannot parse falls back to the root path. The copy is needed because GLib's
    // path belongs to `parsed`.
    const std::string path = parsed ? g_uri_get_path(parsed.get()) : "/";

    auto served = serve(*scheme->assets, path, scheme->policy);
    if (!served) {
        fail(request, served.error());
        return;
    }
    // The string moves to the heap so that the body is not copied again: GBytes points into it and
    // deletes it with its last reference, which the stream may hold long after this function
    // returns.
    auto* body = new std::string(std::move(served->bytes));
    Owned<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));

    auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    // The MIME type above is what the engine goes by; the header is what the
    // page's own requests (fetch) see.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    // The response takes over `headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* web, const Context& context) {
    if (!context.assets) return;
    // The policy is copied but the table is only pointed to, so it must outlive the web context's
    // use of the scheme.
    auto* data = new SchemeData{context.assets, context.content_security_policy};
    webkit_web_context_register_uri_scheme(web, app_scheme, serve_request, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
}

}  // namespace shell::gtk
