#include "core/https_client.hpp"

#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/status_text.hpp"

namespace companion {
namespace {

constexpr std::string_view body_failure_text = "error reading response body";

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The process may end while a poll task is in a request; OpenSSL's
        // exit-time clean-up would then free what that task is still using.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

bool append(HeaderList& list, const std::string& header) {
    curl_slist* extended = curl_slist_append(list.get(), header.c_str());
    if (extended == nullptr) {
        return false;
    }
    static_cast<void>(list.release());
    list.reset(extended);
    return true;
}

// A header value that holds a line break or NUL would end the header early and
// let the rest of it act as headers of its own.
bool safe_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Transfer {
    CURL* easy;
    std::string body;
    bool head_complete = false;
    std::size_t received = 0;  // body bytes, read or let pass
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        // Interim 1xx heads come before the real one.
        if (status >= 200) {
            transfer->head_complete = true;
        }
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // A longer body is not a relay's reply: end the transfer now rather than
    // at the timeout, and keep no more of it than the limit.
    transfer->received += size * count;
    if (transfer->received > HttpsClient::max_body_bytes) {
        return CURL_WRITEFUNC_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // The body of a failure status is never used: let it pass unread.
    if (is_success_status(status)) {
        transfer->body.append(data, size * count);
    }
    return size * count;
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The certificates of `pem`, parsed once. A connection then only takes a
// reference to them: parsing some hundred roots again at every handshake
// would cost more than the rest of the handshake.
Store parse_roots(std::string_view pem) {
    Store store(X509_STORE_new());
    if (!store || pem.empty()) return store;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return store;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return store;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        if (X509* cert = sk_X509_INFO_value(infos, i)->x509) X509_STORE_add_cert(store.get(), cert);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return store;
}

// libcurl's hook into each new TLS context: the context trusts our roots and nothing else.
CURLcode use_roots(CURL*, void* ssl_ctx, void* roots) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
    return CURLE_OK;
}

}  // namespace

struct HttpsClient::Handle {
    Store roots;
    std::unique_ptr<CURL, EasyCleanup> easy;
    ProxyFinder find_proxy;
    std::optional<std::string> proxy;  // asked at the first request; empty: direct
};

std::string sending_failure_text(std::string_view url) {
    std::string text = "error sending request for url (";
    text += url;
    text += ')';
    return text;
}

std::string proxy_interception_text(std::string_view proxy_name) {
    return "The proxy " + std::string(proxy_name) +
           " intercepts secure connections: the relay's identity cannot be verified through it";
}

std::string proxy_refusal_text(std::string_view proxy_name, long status) {
    return "The proxy " + std::string(proxy_name) + " refused the connection to the relay (HTTP " +
           std::to_string(status) + ")";
}

HttpsClient::HttpsClient(std::string_view roots_pem, std::chrono::milliseconds timeout, ProxyFinder find_proxy)
    : handle_(std::make_unique<Handle>()) {
    handle_->find_proxy = std::move(find_proxy);
    global_init_once();
    handle_->easy.reset(curl_easy_init());
    CURL* easy = handle_->easy.get();
    if (easy == nullptr) {
        return;  // every request then fails to be sent
    }
    handle_->roots = parse_roots(roots_pem);
    if (!handle_->roots) {
        handle_->easy.reset();
        return;
    }
    // Without these libcurl would read the system's file and folder of roots.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_roots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, handle_->roots.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy of libcurl's own choosing: the proxy is set at the first
    // request (see proxy.hpp).
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Through a proxy, only a tunnel; its reply to CONNECT is not the relay's head.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Worker threads: no signals for timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
}

HttpsClient::~HttpsClient() = default;

namespace {

// Why no reply head arrived, in the words a presenter behind a proxy can act on.
std::string failure_text(CURL* easy, CURLcode result, const std::string& url, const std::string& proxy) {
    if (proxy.empty()) return sending_failure_text(url);
    long connect_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (connect_status >= 300) return proxy_refusal_text(proxy_display_name(proxy), connect_status);
    if (result == CURLE_PEER_FAILED_VERIFICATION) return proxy_interception_text(proxy_display_name(proxy));
    return sending_failure_text(url);
}

std::expected<HttpsResponse, std::string> perform(CURL* easy, const std::string& url, const HeaderList& headers,
                                                  const std::string& proxy) {
    Transfer transfer{.easy = easy, .body = {}, .head_complete = false, .received = 0};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    // A PUT's method name would otherwise stay for the connection's next requests.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);

    if (!transfer.head_complete) {
        return std::unexpected(failure_text(easy, result, url, proxy));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success_status(status)) {
        return HttpsResponse{status, {}};
    }
    if (result != CURLE_OK) {
        return std::unexpected(std::string(body_failure_text));
    }
    return HttpsResponse{status, std::move(transfer.body)};
}

// The proxy of this client's connections, asked for once.
const std::string& route(CURL* easy, const ProxyFinder& find_proxy, std::optional<std::string>& proxy,
                         const std::string& url) {
    if (!proxy) {
        proxy = find_proxy ? find_proxy(url) : std::string();
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
    }
    return *proxy;
}

}  // namespace

std::expected<HttpsResponse, std::string> HttpsClient::post_json(const std::string& url, std::string_view body) {
    CURL* easy = handle_->easy.get();
    HeaderList headers;
    if (easy == nullptr || !append(headers, "Content-Type: application/json") || !append(headers, "Expect:")) {
        return std::unexpected(sending_failure_text(url));
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data());
    return perform(easy, url, headers, route(easy, handle_->find_proxy, handle_->proxy, url));
}

std::expected<HttpsResponse, std::string> HttpsClient::get_with_bearer(const std::string& url,
                                                                       std::string_view token) {
    CURL* easy = handle_->easy.get();
    HeaderList headers;
    if (easy == nullptr || !safe_header_value(token) ||
        !append(headers, "Authorization: Bearer " + std::string(token))) {
        return std::unexpected(sending_failure_text(url));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return perform(easy, url, headers, route(easy, handle_->find_proxy, handle_->proxy, url));
}

std::expected<HttpsResponse, std::string> HttpsClient::put_with_bearer(const std::string& url, std::string_view token,
                                                                       std::span<const std::uint8_t> body) {
    CURL* easy = handle_->easy.get();
    HeaderList headers;
    if (easy == nullptr || !safe_header_value(token) ||
        !append(headers, "Authorization: Bearer " + std::string(token)) ||
        !append(headers, "Content-Type: application/octet-stream") || !append(headers, "Expect:")) {
        return std::unexpected(sending_failure_text(url));
    }
    // A body sent as POST fields, under the method name PUT: libcurl's upload
    // mode would read it through a callback for no gain.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    return perform(easy, url, headers, route(easy, handle_->find_proxy, handle_->proxy, url));
}

}  // namespace companion
