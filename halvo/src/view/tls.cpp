// The live view's certificate and key, through Debian's OpenSSL.
#include "halvo/view/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>

#include "quorvin_core/error.hpp"

namespace halvo::tls {

namespace {

// OpenSSL's reasons for the last failure, oldest first, and the queue emptied.
std::string openssl_reason() {
    std::string text;
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty.
    while (unsigned long e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "no reason given" : text;
}

// Tests the file before OpenSSL opens it, so a wrong path or missing permission is reported under
// its config key with errno's text.
void readable(const char* key, const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0)
        quorvin_core::fail(fmt::format("`{}` of [view]: {} cannot be read: {}", key, path,
                                       quorvin_core::os_error_text(errno)));
}

}  // namespace

std::shared_ptr<ServerContext> ServerContext::load(const std::string& certificate, const std::string& key) {
    readable("certificate", certificate);
    readable("key", key);
    // The error queue belongs to the thread: entries left by earlier OpenSSL calls would otherwise
    // turn up in the reasons given below.
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) quorvin_core::fail("The live view cannot set up TLS: " + openssl_reason());
    // `ctx` owns `raw` from here on, so a failure further down frees it through the destructor.
    std::shared_ptr<ServerContext> ctx(new ServerContext(raw));
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // On TLS 1.2, forward-secret key exchange with authenticated encryption only (what
    // current server guides keep): no static-RSA key exchange, no CBC, whatever the key.
    // TLS 1.3's suites are all of that kind.
    if (SSL_CTX_set_cipher_list(raw, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
        quorvin_core::fail("The live view cannot set up TLS: " + openssl_reason());
    // A write may take part of the data, and its retry may pass the same bytes at another address,
    // as happens when a buffer has moved.
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The certificate goes in before the key, because loading the key compares it with the
    // certificate already there.
    if (SSL_CTX_use_certificate_chain_file(raw, certificate.c_str()) != 1)
        quorvin_core::fail(fmt::format("`certificate` of [view]: {} holds no PEM certificate the view can use: {}",
                                       certificate, openssl_reason()));
    if (SSL_CTX_use_PrivateKey_file(raw, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Reading the reasons empties the queue, so the text is kept for both the test and the
        // message.
        std::string why = openssl_reason();
        if (why.find("values mismatch") != std::string::npos || why.find("key values mismatch") != std::string::npos)
            quorvin_core::fail(fmt::format("`key` of [view]: {} does not belong to the certificate {}", key,
                                           certificate));
        quorvin_core::fail(fmt::format("`key` of [view]: {} holds no unencrypted PEM private key: {}", key, why));
    }
    if (SSL_CTX_check_private_key(raw) != 1)
        quorvin_core::fail(fmt::format("`key` of [view]: {} does not belong to the certificate {}", key, certificate));
    return ctx;
}

// SSL_CTX_free drops one reference; connections still open hold their own.
ServerContext::~ServerContext() { SSL_CTX_free(ctx_); }

}  // namespace halvo::tls
