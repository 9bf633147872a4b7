// The live view's front door on real sockets: heads that came with their connection are
// served even when the waiting set overflows at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "halvo/view/gate.hpp"

namespace {

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

uint16_t port_of(int listener) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// What the gate answered on `fd` within `ms` ("" when it closed it unanswered).
std::string answer(int fd, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "(silent)";
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST(Gate, HeadsWaitingInTheBacklogAreServedWhenIdleConnectionsOverflowTheWaitingSet) {
    int listener = halvo::gate::listen_tcp("127.0.0.1", 0);
    uint16_t port = port_of(listener);
    // Everything is in the listener's backlog before the gate runs: it accepts all of it in
    // one go, 20 idle connections after the two with a request, 4 waiting places.
    std::vector<int> requests, idle;
    for (int i = 0; i < 2; ++i) {
        requests.push_back(connect_to(port));
        ASSERT_EQ(send(requests.back(), "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    }
    for (int i = 0; i < 20; ++i) idle.push_back(connect_to(port));
    halvo::gate::Limits limits;
    limits.waiting = 4;
    limits.handlers = 2;
    limits.head_deadline = std::chrono::seconds(60);
    std::thread([=] {
        halvo::gate::run(listener, limits,
                         [](halvo::gate::Arrived& c) { send(c.fd, "served", 6, MSG_NOSIGNAL); });
    }).detach();

    for (int fd : requests) EXPECT_EQ(answer(fd), "served");
    int closed = 0;
    for (int fd : idle) closed += answer(fd, 300).empty();
    EXPECT_EQ(closed, 16);  // the oldest idle ones made room; the last 4 wait for their head
    for (int fd : requests) close(fd);
    for (int fd : idle) close(fd);
}
