// An HTTPS/1.1 client for the relay: one per session, so that the connection
// it opens serves every later request of that session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/proxy.hpp"
#include "core/root_certificates.hpp"

namespace companion {

struct HttpsResponse {
    long status = 0;
    // Read only for statuses 200 to 299; empty otherwise.
    std::string body;
};

class HttpsClient {
public:
    // Longer than the longest time a relay holds a poll open (30 s).
    static constexpr std::chrono::milliseconds default_timeout{45'000};
    // Far above any reply of the relay (a few hundred bytes). A reply body that
    // passes it ends the request at once as "error reading response body"
    // (for a success status; a failure status is still reported as such).
    static constexpr std::size_t max_body_bytes = 1024 * 1024;

    // `roots_pem`: the only certificates a server's chain may end in, also
    // through a proxy. `find_proxy` is asked once, at the first request, which
    // proxy tunnels this client's connections (empty: none).
    explicit HttpsClient(std::string_view roots_pem = built_in_roots(),
                         std::chrono::milliseconds timeout = default_timeout,
                         ProxyFinder find_proxy = system_proxy_for);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // A response with any status, or a one-line description of the failure:
    // "error sending request for url (<url>)" when no reply head arrived;
    // through a proxy that refuses the tunnel or opens the encrypted
    // connection itself, a text that names that proxy (see proxy_*_text).
    std::expected<HttpsResponse, std::string> post_json(const std::string& url, std::string_view body);
    // GET with "Authorization: Bearer <token>". The token never appears in a failure text.
    std::expected<HttpsResponse, std::string> get_with_bearer(const std::string& url, std::string_view token);
    // PUT of `body` as application/octet-stream, with the same authorization.
    std::expected<HttpsResponse, std::string> put_with_bearer(const std::string& url, std::string_view token,
                                                              std::span<const std::uint8_t> body);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// The text of a request that could not be completed.
std::string sending_failure_text(std::string_view url);
// A proxy that answered the tunnel's TLS with a certificate the built-in
// roots do not vouch for: it opens encrypted connections, and is refused.
std::string proxy_interception_text(std::string_view proxy_name);
// A proxy that refused to open the tunnel with HTTP status `status`.
std::string proxy_refusal_text(std::string_view proxy_name, long status);

}  // namespace companion
