// The service manager's notifications, received on a real datagram socket as systemd would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvin_core/service.hpp"
#include "testsupport/testsupport.hpp"

namespace {

using namespace std::chrono_literals;
using quorvin_core::service::Watchdog;

// A notification socket: NOTIFY_SOCKET points at it while it lives.
class NotifySocket {
public:
    NotifySocket() {
        path_ = dir_.path / "notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    // Every datagram waiting now.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    testsupport::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace

TEST(Service, ReadyOnceAndStatusOnlyWhenItChanges) {
    NotifySocket manager;
    quorvin_core::service::ready();
    quorvin_core::service::ready();
    quorvin_core::service::status("camera", "waiting for rtsp://cam/x");
    quorvin_core::service::status("camera", "waiting for rtsp://cam/x");
    quorvin_core::service::status("detector", "loading");
    quorvin_core::service::status("camera", "pictures from rtsp://cam/x\nsecond line");
    std::vector<std::string> want = {
        "READY=1",
        "STATUS=camera waiting for rtsp://cam/x",
        "STATUS=camera waiting for rtsp://cam/x; detector loading",
        "STATUS=camera pictures from rtsp://cam/x second line; detector loading",
    };
    EXPECT_EQ(manager.received(), want);
}

TEST(Service, WatchdogPingsWithinHalfItsIntervalOnlyWhileKicked) {
    NotifySocket manager;
    ::setenv("WATCHDOG_USEC", "3000000", 1);
    ::unsetenv("WATCHDOG_PID");
    Watchdog watchdog = Watchdog::from_environment();
    ::unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(watchdog.enabled());
    EXPECT_EQ(watchdog.kick_within(), 750ms);
    auto t0 = Watchdog::Clock::now();
    // The loop kicks every 250 ms for 4 s: a ping at 0, 0.75, 1.5, 2.25, 3.0 and 3.75 s.
    for (auto t = 0ms; t <= 4000ms; t += 250ms) watchdog.kick(t0 + t);
    EXPECT_EQ(manager.received(), std::vector<std::string>(6, "WATCHDOG=1"));
    // Kicks as rare as allowed (every kick_within()): a ping at every kick after the first
    // whose wait reached a quarter interval, so never more than half the interval between two.
    std::vector<std::chrono::milliseconds> pinged;
    std::chrono::milliseconds at{0};
    Watchdog rare(3s, [&] { pinged.push_back(at); });
    for (at = 0ms; at <= 6000ms; at += 700ms) rare.kick(t0 + at);
    ASSERT_GE(pinged.size(), 4u);
    for (size_t i = 1; i < pinged.size(); ++i) EXPECT_LE(pinged[i] - pinged[i - 1], 1500ms);
    // A loop that is held kicks no more: nothing is sent, whatever the time.
    EXPECT_TRUE(manager.received().empty());
    // Without WATCHDOG_USEC there is no watchdog and kicks send nothing.
    Watchdog none = Watchdog::from_environment();
    EXPECT_FALSE(none.enabled());
    none.kick();
    EXPECT_TRUE(manager.received().empty());
}
