/*
 * Turns a certificate chain file and a key file into an OpenSSL server context that connections
 * can share. Protocol and cipher limits are set before the files are loaded, and the first failing
 * step ends the work with a message, so a caller never receives a half-configured context.
 */
#include "server/tls_context.hpp"

#include <openssl/ssl.h>

namespace relay {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with an ephemeral key exchange and an AEAD cipher, the
// server's order first; TLS 1.3 keeps OpenSSL's suites, which are all of that kind.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const std::string& cert_file,
                                                                           const std::string& key_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use);
    // Without this option OpenSSL follows the client's preference, and the order of tls12_ciphers
    // would have no effect.
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Succeeds when OpenSSL knows at least one listed suite, so a build lacking some still passes.
    if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1) {
        return std::unexpected(std::string("this OpenSSL offers none of the TLS 1.2 suites the relay accepts"));
    }
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cert_file, ec);
    if (ec) return std::unexpected("cannot read the certificate chain " + cert_file + ": " + ec.message());
    ctx->use_private_key_file(key_file, ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot read the private key " + key_file + ": " + ec.message());
    // Compares the loaded key with the loaded certificate, so it must follow both.
    if (SSL_CTX_check_private_key(native) != 1) {
        return std::unexpected("the private key " + key_file + " does not belong to " + cert_file);
    }
    return ctx;
}

}  // namespace relay
