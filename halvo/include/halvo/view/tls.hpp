// HTTPS for the live view: the server's certificate and key, loaded once at start.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace halvo::tls {

class ServerContext {
public:
    // The certificate (PEM, with its chain) and its private key (PEM, unencrypted). Throws
    // naming the setting, the file and the reason: unreadable, no certificate or key in it,
    // or a key that does not belong to the certificate.
    static std::shared_ptr<ServerContext> load(const std::string& certificate, const std::string& key);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }

private:
    explicit ServerContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ssl_ctx_st* ctx_;
};

}  // namespace halvo::tls
