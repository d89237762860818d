// The TLS side of a listener: certificate chain and key, TLS 1.2 at least,
// and for TLS 1.2 only forward-secret AEAD suites in the server's order.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

namespace relay {

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(const std::string& cert_file,
                                                                                        const std::string& key_file);

}  // namespace relay
