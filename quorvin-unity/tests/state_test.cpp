// Command receiver and state sender over real loopback sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "quorvin_unity/state.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_unity::state;
using namespace std::chrono_literals;
using namespace testsupport;

// Drives the command receiver and the state sender as a front-end client would, over loopback
// connections. Commands go in as length-prefixed JSON and are read from a channel; messages go
// into a channel and are read from the socket. Events that leave no trace on the wire, such as a
// noticed departure, are checked by counting log lines. The last test kills a separate process
// that runs all four servers and starts it again on the same ports.
struct Cmd {
    std::string command;
};
// at() and get() throw on a missing key or a wrong type, which is how valid JSON that is no
// command becomes a deserialization failure.
void from_json(const nlohmann::json& j, Cmd& c) { c.command = j.at("command").get<std::string>(); }

struct Msg {
    bool up;
};
// The ordered JSON type keeps "message" before "hands_up", so the tests can compare whole strings.
void to_json(nlohmann::ordered_json& j, const Msg& m) { j = {{"message", "test"}, {"hands_up", m.up}}; }

struct Receiver {
    int port = free_port();
    quorvin_core::Receiver<Cmd> commands;
    Receiver() {
        auto [tx, rx] = quorvin_core::make_channel<Cmd>();
        commands = std::move(rx);
        start_worker(UnityCommandReceiver<Cmd>(tx, static_cast<uint16_t>(port)));
    }
    // Nothing after the timeout, so a lost command fails the expectation instead of hanging the
    // test.
    std::optional<std::string> next(std::chrono::milliseconds t = 2s) {
        auto c = commands.recv_timeout(t);
        return c ? std::optional(c->command) : std::nullopt;
    }
};

static std::string cmd(const std::string& name) { return frame_bytes(R"({"command":")" + name + R"("})"); }

TEST(CommandReceiver, Framing) {
    LogCapture log;
    Receiver r;
    int c = connect_loopback(r.port);
    ASSERT_GE(c, 0);
    send_all(c, cmd("one") + cmd("two"));  // two frames in one segment
    EXPECT_EQ(r.next(), "one");
    EXPECT_EQ(r.next(), "two");
    // The JSON has 19 bytes and the prefix four, so the receiver must put the frame together from
    // 23 single-byte writes.
    for (char ch : cmd("split")) {  // one frame split over many writes
        send_all(c, std::string(1, ch));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(r.next(), "split");
    // A frame of length zero is skipped silently: the failure count of 1 checked below belongs to
    // the "abc" frame alone.
    send_all(c, std::string("\x00\x00\x00\x00", 4) + cmd("after-empty"));
    EXPECT_EQ(r.next(), "after-empty");
    send_all(c, std::string("\x05\x00\x00\x00", 4) + "\"abc\"" + cmd("after-five"));
    EXPECT_EQ(r.next(), "after-five");
    EXPECT_EQ(log.count("Failed to deserialize data from unity client. Cause: "), 1u);  // "abc" is no command
    // One object without the key and one text that is no JSON raise the count from 1 to 3, yet the
    // connection stays usable because the frame boundaries are still known.
    send_all(c, frame_bytes(R"({"x":1})") + frame_bytes("{not json") + cmd("still-open"));
    EXPECT_EQ(r.next(), "still-open");
    EXPECT_EQ(log.count("Failed to deserialize data from unity client. Cause: "), 3u);
    EXPECT_EQ(log.count("Client error"), 0u);
    close(c);
    // A client's ordinary close is logged as a client error too, since the receiver is then
    // waiting for the next length.
    EXPECT_TRUE(eventually([&] { return log.count("Client error unity command receiver") == 1; }));
}

TEST(CommandReceiver, DisconnectsAndOverlongFrames) {
    LogCapture log;
    Receiver r;
    int a = connect_loopback(r.port);
    send_all(a, cmd("a"));
    EXPECT_EQ(r.next(), "a");
    close(a);  // between frames
    ASSERT_TRUE(eventually([&] { return log.count("Client error unity command receiver. Cause ") == 1; }));
    EXPECT_EQ(log.count("unexpected end of file"), 1u);

    int b = connect_loopback(r.port);
    // Ten bytes are announced and four sent, so the stream ends inside the body.
    send_all(b, std::string("\x0a\x00\x00\x00", 4) + "{\"co");  // mid-frame
    close(b);
    ASSERT_TRUE(eventually([&] { return log.count("Client error unity command receiver. Cause ") == 2; }))
        << log.text();

    int c = connect_loopback(r.port);
    // The little-endian value is 0x200000, or 2,097,152. No body follows, so the receiver must
    // refuse on the length alone.
    send_all(c, std::string("\x00\x00\x20\x00", 4));  // 2 MiB announced
    EXPECT_TRUE(peer_closed(c));
    EXPECT_EQ(log.count("is longer than the limit of 1 MiB"), 1u);
    close(c);

    int d = connect_loopback(r.port);
    send_all(d, cmd("next-client"));
    EXPECT_EQ(r.next(), "next-client");
    close(d);
}

TEST(CommandReceiver, ManyConnectionsLeaveNoDescriptorBehind) {
    Receiver r;
    // One full connection comes first, so that descriptors opened once and kept are already in the
    // baseline.
    int warm = connect_loopback(r.port);
    send_all(warm, cmd("warm"));
    EXPECT_EQ(r.next(), "warm");
    close(warm);
    std::this_thread::sleep_for(100ms);
    size_t before = open_fd_count();
    for (int i = 0; i < 200; ++i) {
        int c = connect_loopback(r.port);
        send_all(c, cmd("x"));
        ASSERT_EQ(r.next(), "x");
        close(c);
    }
    // The receiver closes its end on its own thread, so the count may take a moment to fall back.
    EXPECT_TRUE(eventually([&] { return open_fd_count() == before; })) << open_fd_count() << " vs " << before;
}

TEST(StateSender, DeliversOnlyWhatIsSentWhileConnected) {
    LogCapture log("quorvin_unity=info");
    int port = free_port();
    auto [tx, rx] = quorvin_core::make_channel<Msg>();
    start_worker(UnityStateSender<Msg>(std::move(rx), static_cast<uint16_t>(port)));
    tx.send(Msg{true});  // nobody connected: never delivered
    std::this_thread::sleep_for(50ms);
    int c = connect_loopback(port);
    // Messages queued before the accept are dropped, so the test waits until the client has surely
    // been taken before it sends.
    std::this_thread::sleep_for(200ms);
    tx.send(Msg{false});
    EXPECT_EQ(read_frame(c), R"({"message":"test","hands_up":false})");
    // Nothing else may follow, in particular not the message sent before the client connected.
    EXPECT_FALSE(read_frame(c, 100ms));
    close(c);
    // Gone: noticed while waiting, so nothing is written into the dead connection.
    EXPECT_TRUE(eventually([&] { return log.count("Unity state client disconnected") == 1; }, 1s));
    tx.send(Msg{true});  // waits in the channel, dropped when the next client is accepted
    std::this_thread::sleep_for(50ms);
    int d = connect_loopback(port);
    std::this_thread::sleep_for(200ms);
    tx.send(Msg{false});
    EXPECT_EQ(read_frame(d), R"({"message":"test","hands_up":false})");
    close(d);
    // The departure was found by watching the connection, not by a write that failed.
    EXPECT_EQ(log.count("Failed to write unity state"), 0u);
}

TEST(StateSender, AHalfCloseIsNoDepartureACloseOrAResetIs) {
    LogCapture log("quorvin_unity=info");
    int port = free_port();
    auto [tx, rx] = quorvin_core::make_channel<Msg>();
    start_worker(UnityStateSender<Msg>(std::move(rx), static_cast<uint16_t>(port)));
    // A client that only reads and says so with shutdown(SHUT_WR) keeps getting messages.
    int reader = connect_loopback(port);
    // Only the client's sending direction ends. The server sees an end of stream although the
    // client still reads, so that alone must not count as leaving.
    shutdown(reader, SHUT_WR);
    std::this_thread::sleep_for(200ms);
    for (bool up : {true, false, true}) {
        tx.send(Msg{up});
        EXPECT_EQ(read_frame(reader), up ? R"({"message":"test","hands_up":true})"
                                         : R"({"message":"test","hands_up":false})");
    }
    EXPECT_EQ(log.count("Unity state client disconnected"), 0u);
    // Its full close afterwards is noticed while nothing is said.
    close(reader);
    EXPECT_TRUE(eventually([&] { return log.count("Unity state client disconnected") == 1; }, 500ms));
    // A client that resets (close with a zero linger) is noticed too.
    int resetter = connect_loopback(port);
    std::this_thread::sleep_for(200ms);
    // Linger switched on with zero seconds makes close() send a reset instead of the normal
    // closing sequence.
    linger hard{1, 0};
    setsockopt(resetter, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(resetter);
    EXPECT_TRUE(eventually([&] { return log.count("Unity state client disconnected") == 2; }, 500ms));
    int next = connect_loopback(port);
    std::this_thread::sleep_for(200ms);
    tx.send(Msg{false});
    EXPECT_EQ(read_frame(next), R"({"message":"test","hands_up":false})");
    close(next);
    EXPECT_EQ(log.count("Failed to write unity state"), 0u);
}

TEST(StateSender, DisconnectedChannelWaitsWithoutSpinning) {
    int port = free_port();
    auto [tx, rx] = quorvin_core::make_channel<Msg>();
    auto end = start_worker(UnityStateSender<Msg>(std::move(rx), static_cast<uint16_t>(port)));
    int c = connect_loopback(port);
    { auto gone = std::move(tx); }
    // The message channel has lost its sender by now, so a receive that returns at once would show
    // up as processor time. The usage covers the whole process, not one thread.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    getrusage(RUSAGE_SELF, &after);
    // The microsecond part may be negative and still adds up: from 1.95 s to 2.05 s gives 1 - 0.9
    // = 0.1.
    double cpu =
        (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 0.1);  // a spinning thread would take the whole 0.3 s
    // A closed channel must not end the worker either.
    EXPECT_FALSE(end->has_ended());
    close(c);
}

TEST(UnityServers, BindAgainRightAfterAKillWithClientsConnected) {
    int base = free_port_block(4);
    auto first = std::make_unique<Child>(std::vector<std::string>{UNITY_SERVERS_PROBE, std::to_string(base)});
    ASSERT_TRUE(first->wait_for_output("listening", 5s)) << first->output();
    std::vector<int> clients;
    for (int p = base; p < base + 4; ++p) clients.push_back(connect_loopback(p));
    uint8_t header[24];
    // clients[1] is on the video port, base + 1. A received header proves that this connection was
    // being served when the kill came.
    ASSERT_TRUE(recv_exact(clients[1], header, sizeof header));
    // The killed process's ends close first, so connections can linger on its ports; the second
    // bind depends on SO_REUSEADDR to succeed all the same.
    first->signal(SIGKILL);
    first.reset();
    for (int c : clients) close(c);
    Child second({UNITY_SERVERS_PROBE, std::to_string(base)});
    ASSERT_TRUE(second.wait_for_output("listening", 5s));
    // The probe prints its line after a fixed pause, so the test also checks that it keeps running
    // and serves video again.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second.wait_exit(10ms)) << second.output();  // no "Cannot listen" failure
    int c = connect_loopback(base + 1);
    EXPECT_TRUE(recv_exact(c, header, sizeof header));
    close(c);
}
