// A browser's request to the live view: the HTTP reader and the view's own checks (token in
// the Authorization header or the query) and paths, on a server whose publishing has ended
// so that its streams end at once. The first byte picks a view without a token, with one, or
// with a token and a metrics token; each request comes from an address of its own (one that
// guessed wrong too often would otherwise hide the checks behind its refusal).
#include <httplib.h>

#include <cstring>

#include "halvo/view/view.hpp"

namespace {

class MemoryStream : public httplib::Stream {
public:
    MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool is_readable() const override { return pos_ < size_; }
    bool is_writable() const override { return false; }  // the viewer is gone after the answer's head
    ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, size_ - pos_);
        std::memcpy(ptr, data_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        static unsigned next = 0;
        ++next;
        ip = "10." + std::to_string((next >> 16) & 255) + "." + std::to_string((next >> 8) & 255) + "." +
             std::to_string(next & 255);
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8090;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};

struct Server : httplib::Server {
    using httplib::Server::process_request;
    Server(std::optional<std::string> token, std::optional<std::string> metrics_token) {
        set_payload_max_length(4096);
        halvo::view::install_routes(*this, halvo::view::ended_state(std::move(token), std::move(metrics_token)));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server open(std::nullopt, std::nullopt), guarded(std::string("s3cret"), std::nullopt),
        two_keys(std::string("s3cret"), std::string("m3trics"));
    if (size == 0) return 0;
    Server& server = data[0] % 3 == 0 ? open : data[0] % 3 == 1 ? guarded : two_keys;
    MemoryStream stream(data + 1, size - 1);
    bool closed = false;
    server.process_request(stream, true, closed, [](httplib::Request&) {});
    return 0;
}
