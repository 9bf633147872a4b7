// Buffered links: newest-value semantics, skipping, several consumers, reconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "quorvin_core/buf.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_core;
using namespace std::chrono_literals;

TEST(Buf, ReadBeforeSendGivesNothingAndRepeatsNewest) {
    BufOutput<int> out;
    BufInput<int> in;
    EXPECT_EQ(in.read(), nullptr);  // unconnected: nothing, not an error
    connect(out, in);
    EXPECT_EQ(in.read(), nullptr);
    out.send(7);
    // Assert, not expect: the lines below dereference the result.
    ASSERT_NE(in.read(), nullptr);
    EXPECT_EQ(*in.read(), 7);
    EXPECT_EQ(*in.read(), 7);
}

TEST(Buf, RecvSkipsToNewestAndThenWaits) {
    BufOutput<int> out;
    BufInput<int> in;
    connect(out, in);
    out.send(1);
    out.send(2);
    out.send(3);
    EXPECT_EQ(in.recv(), 3);
    EXPECT_EQ(in.recv_timeout(50ms), nullptr);  // nothing new: the next recv would wait
    // recv() below has to block for about 30 ms until this thread sends 4. The future is destroyed
    // before the link ends it uses, and its destructor waits for the thread.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(30ms);
        out.send(4);
    });
    EXPECT_EQ(in.recv(), 4);
}

// The value read remains the newest, but its wake-up is spent, so a timed receive right after it
// runs out and gives null.
TEST(Buf, ReadConsumesPendingNotification) {
    BufOutput<int> out;
    BufInput<int> in;
    connect(out, in);
    out.send(1);
    EXPECT_EQ(*in.read(), 1);
    EXPECT_EQ(in.recv_timeout(30ms), nullptr);
}

TEST(Buf, ValueStaysValidUntilNextRead) {
    BufOutput<std::string> out;
    BufInput<std::string> in;
    connect(out, in);
    out.send("first");
    // This stays bound to what recv() returned while two more values pass. It is not looked at
    // again after the next recv(), which skips "second" and takes "third".
    const std::string& held = in.recv();
    out.send("second");
    out.send("third");
    EXPECT_EQ(held, "first");
    EXPECT_EQ(in.recv(), "third");
}

TEST(Buf, ThreeConsumersEachSeeNewestAtTheirOwnPace) {
    BufOutput<int> out;
    BufInput<int> inputs[3];
    for (auto& in : inputs) connect(out, in);
    constexpr int N = 2000;
    std::vector<std::future<std::pair<int, int>>> results;
    for (int c = 0; c < 3; ++c) {
        // The index is captured by value because the loop variable changes while the thread runs.
        // The links are shared by reference.
        results.push_back(std::async(std::launch::async, [&, c] {
            int last = -1, count = 0;
            // N - 1 is 1999, the last value sent. Nothing newer can replace it, so even the slow
            // consumer reaches it and the loop ends.
            while (last != N - 1) {
                int v = inputs[c].recv();
                EXPECT_GE(v, last);  // never older (the newest may come twice)
                last = v;
                ++count;
                if (c == 2) std::this_thread::sleep_for(1ms);  // one slow consumer
            }
            return std::make_pair(last, count);
        }));
    }
    for (int i = 0; i < N; ++i) {
        out.send(i);
        // A pause at every hundredth value, 20 in all, gives the consumers a chance to run between
        // sends.
        if (i % 100 == 0) std::this_thread::sleep_for(100us);
    }
    for (auto& r : results) {
        auto [last, count] = r.get();
        EXPECT_EQ(last, N - 1);
        EXPECT_LE(count, N);
    }
}

TEST(Buf, SlowConsumerSkipsInsteadOfQueueing) {
    BufOutput<int> out;
    BufInput<int> in;
    connect(out, in);
    // The producer waits at least 100 us after each send and the consumer at least 5 ms after each
    // receive, so up to about 50 values pass during one pause. A queue would need 500 receives;
    // the limit of 250 leaves room for slow scheduling.
    std::thread producer([&] {
        for (int i = 1; i <= 500; ++i) {
            out.send(i);
            std::this_thread::sleep_for(100us);
        }
    });
    int received = 0, last = 0;
    while (last < 500) {
        last = in.recv();
        ++received;
        std::this_thread::sleep_for(5ms);
    }
    producer.join();
    EXPECT_LT(received, 250);  // most values were skipped, none queued
}

TEST(Buf, ReconnectedInputNoLongerWakesOnFirstOutput) {
    BufOutput<int> first, second;
    BufInput<int> in;
    connect(first, in);
    // The second connection replaces the first: a send on the old output must not wake the input,
    // and the new output must.
    connect(second, in);
    first.send(1);
    EXPECT_EQ(in.recv_timeout(30ms), nullptr);
    second.send(2);
    EXPECT_EQ(in.recv(), 2);
}

TEST(Buf, RecvFailsWhenUnconnectedOrOutputGone) {
    BufInput<int> never;
    EXPECT_THROW(never.recv(), Error);
    BufInput<int> orphan;
    {
        BufOutput<int> out;
        connect(out, orphan);
    }
    // The output died at the end of the block without having sent anything, so recv() has to throw
    // instead of waiting for ever.
    EXPECT_THROW(orphan.recv(), Error);
}

// The output holds its newest value itself, so an input connected after the send can still read
// it.
TEST(Buf, SendWithoutInputsKeepsNewest) {
    BufOutput<int> out;
    out.send(5);
    BufInput<int> late;
    connect(out, late);
    EXPECT_EQ(*late.read(), 5);
}

TEST(Buf, InputNeverReadCostsNothingWhateverPasses) {
    BufOutput<int> out;
    BufInput<int> idle;
    connect(out, idle);
    // Signed, so that a heap that shrinks during the loop gives a negative difference and not a
    // huge unsigned one.
    auto before = static_cast<long>(testsupport::heap_in_use());
    for (int i = 0; i < 4'000'000; ++i) out.send(i);
    // A queued wake-up per value would hold about 4 MB by now.
    EXPECT_LT(static_cast<long>(testsupport::heap_in_use()) - before, 64 * 1024);
    EXPECT_EQ(*idle.read(), 3'999'999);
    EXPECT_EQ(idle.recv_timeout(0ms), nullptr);  // the read took the one pending wake-up
}
