// Channel links and the unbounded channel underneath them.
#include <gtest/gtest.h>

#include <thread>

#include "quorvin_core/chan.hpp"

using namespace quorvin_core;
using namespace std::chrono_literals;

TEST(Chan, ValuesArriveInOrder) {
    ChanOutput<int> out;
    ChanInput<int> in;
    connect(out, in);
    for (int i = 1; i <= 3; ++i) out.send(i);
    EXPECT_EQ(in.recv(), 1);
    EXPECT_EQ(in.recv(), 2);
    EXPECT_EQ(in.recv(), 3);
}

// A unique_ptr cannot be copied, so this test compiles only if the path from send() to recv() can
// move the value.
TEST(Chan, SingleConnectionMovesMoveOnlyValues) {
    ChanOutput<std::unique_ptr<int>> out;
    ChanInput<std::unique_ptr<int>> in;
    connect(out, in);
    out.send(std::make_unique<int>(4));
    EXPECT_EQ(*in.recv(), 4);
}

// Counts copies in a counter shared by all copies of one value; moves are not counted. A move
// leaves the source's pointer null, so a moved-from object must not be copied.
struct Counted {
    int value;
    std::shared_ptr<int> copies;
    Counted(int v, std::shared_ptr<int> c) : value(v), copies(std::move(c)) {}
    Counted(const Counted& o) : value(o.value), copies(o.copies) { ++*copies; }
    Counted(Counted&&) = default;
};

TEST(Chan, TwoInputsEachGetTheirOwnCopy) {
    ChanOutput<Counted> out;
    ChanInput<Counted> a, b;
    connect(out, a);
    connect(out, b);
    auto copies = std::make_shared<int>(0);
    out.send(Counted(9, copies));
    EXPECT_EQ(a.recv().value, 9);
    EXPECT_EQ(b.recv().value, 9);
    // One copy for each of the two inputs. Any further copy on the way through the channel would
    // raise the count and fail here.
    EXPECT_EQ(*copies, 2);
}

TEST(Chan, InputWithTwoOutputsReceivesFromBoth) {
    ChanOutput<int> x, y;
    ChanInput<int> in;
    connect(x, in);
    connect(y, in);
    x.send(1);
    y.send(2);
    // The sum is 3 whichever value comes first, so the test does not depend on the order between
    // two outputs.
    int sum = in.recv() + in.recv();
    EXPECT_EQ(sum, 3);
}

TEST(Chan, SendWithoutInputIsDropped) {
    ChanOutput<int> out;
    EXPECT_NO_THROW(out.send(1));
}

TEST(Chan, RecvFailsWhenUnconnectedOrOutputGone) {
    ChanInput<int> never;
    EXPECT_THROW(never.recv(), Error);
    ChanInput<int> orphan;
    {
        ChanOutput<int> out;
        connect(out, orphan);
        // Sent before the output dies: the first recv() still gets 1, and the next one throws
        // because the queue is then empty.
        out.send(1);
    }
    EXPECT_EQ(orphan.recv(), 1);  // what was sent is still delivered
    EXPECT_THROW(orphan.recv(), Error);
}

TEST(Channel, SendFailsOnceReceiverIsGoneAndTryRecvReportsStates) {
    auto [tx, rx] = make_channel<int>();
    std::optional<int> v;
    // The sender is alive here, so an empty queue reports Empty. The same call reports
    // Disconnected at the end, once the sender is gone.
    EXPECT_EQ(rx.try_recv(v), TryRecv::Empty);
    tx.send(1);
    EXPECT_EQ(rx.try_recv(v), TryRecv::Value);
    EXPECT_EQ(*v, 1);
    {
        // A receiver that was moved keeps the channel open through its new owner.
        auto [tx2, rx2] = make_channel<int>();
        auto moved = std::move(rx2);
        EXPECT_TRUE(tx2.send(1));
        std::optional<int> got;
        EXPECT_EQ(moved.try_recv(got), TryRecv::Value);
        EXPECT_EQ(got, 1);
    }
    auto [tx3, rx3] = make_channel<int>();
    { auto gone = std::move(rx3); }
    // The receiver was moved into a local of the block above and destroyed there, so send()
    // reports false.
    EXPECT_FALSE(tx3.send(3));
    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.try_recv(v), TryRecv::Disconnected);
    // With no sender left and nothing queued, recv() returns an empty optional at once instead of
    // blocking.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, RecvWakesAcrossThreads) {
    auto [tx, rx] = make_channel<std::string>();
    // The thread gets its own copy of the sender. The outer one outlives it, so at the last check
    // the channel is open but empty.
    std::thread t([tx = tx] {
        std::this_thread::sleep_for(20ms);
        tx.send("hello");
    });
    EXPECT_EQ(rx.recv().value(), "hello");
    t.join();
    EXPECT_FALSE(rx.recv_timeout(10ms).has_value());
}
