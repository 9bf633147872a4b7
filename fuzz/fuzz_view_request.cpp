// A browser's request to the live view: the HTTP reader and the view's own checks (token in
// the Authorization header or the query) and paths, on a server whose publishing has ended
// so that its streams end at once. The first byte picks a view with or without a token.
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
        ip = "127.0.0.1";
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
    explicit Server(std::optional<std::string> token) {
        set_payload_max_length(4096);
        halvo::view::install_routes(*this, halvo::view::ended_state(std::move(token)));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server open(std::nullopt), guarded(std::string("s3cret"));
    if (size == 0) return 0;
    Server& server = data[0] & 1 ? guarded : open;
    MemoryStream stream(data + 1, size - 1);
    bool closed = false;
    server.process_request(stream, true, closed, [](httplib::Request&) {});
    return 0;
}
