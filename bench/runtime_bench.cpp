// Worker runtime figures: crop against memcpy, buffered-link hand-over latency, TimeBuf.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "quorvin_core/buf.hpp"
#include "quorvin_utils/timebuf.hpp"
#include "quorvin_utils/videoframe.hpp"

using namespace quorvin_utils;

// Holds independent Google Benchmark cases. The crop and the memcpy handle the same 2,560,000
// bytes per step, so their byte rates compare directly. The hand-over case times each item itself
// across two threads and reports its own counters, while the TimeBuf case runs on a manual clock,
// so its window moves without waiting.
static VideoFrame full_hd() { return VideoFrame::raw(1920, 1080, 1920 * 4, std::vector<uint8_t>(1920 * 1080 * 4, 7)); }

static void BM_Crop800From1080p(benchmark::State& state) {
    VideoFrame f = full_hd();
    for (auto _ : state) {
        VideoFrame c = f.crop(Crop{279, 560, 800, 800});
        benchmark::DoNotOptimize(c.data().data());
    }
    state.SetBytesProcessed(state.iterations() * 800 * 800 * 4);
}
BENCHMARK(BM_Crop800From1080p);

static void BM_MemcpySameBytes(benchmark::State& state) {
    std::vector<uint8_t> src(800 * 800 * 4, 7);
    for (auto _ : state) {
        // Allocating and zeroing the target is part of each timed step, so this is more than the
        // bare copy.
        std::vector<uint8_t> dst(src.size());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * 800 * 800 * 4);
}
BENCHMARK(BM_MemcpySameBytes);

// Time from send on one thread to recv returning on another, measured per hand-over.
static void BM_BufHandOverLatency(benchmark::State& state) {
    quorvin_core::BufOutput<std::chrono::steady_clock::time_point> out;
    quorvin_core::BufInput<std::chrono::steady_clock::time_point> in;
    quorvin_core::connect(out, in);
    std::atomic<bool> ready{false};
    std::atomic<long> last_ns{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        for (;;) {
            // The timeout lets the thread notice stop when nothing is being sent, so that join
            // returns.
            auto* t = in.recv_timeout(std::chrono::milliseconds(50));
            if (stop) return;
            if (!t) continue;
            // Stored before ready is set, so the producer reads the figure of this hand-over and
            // not of the last.
            last_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - *t).count();
            ready = true;
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        // Cleared before the send: cleared after it, a fast consumer's true could be overwritten
        // and the wait below would spin for ever.
        ready = false;
        out.send(std::chrono::steady_clock::now());
        while (!ready) {}
        samples.push_back(static_cast<double>(last_ns.load()));
    }
    stop = true;
    consumer.join();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_us"] = samples[samples.size() / 2] / 1000.0;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
    }
}
// Wall time, because part of the work happens on the consumer thread.
BENCHMARK(BM_BufHandOverLatency)->Iterations(20000)->UseRealTime();

// 300 ms window at 1 kHz: about 300 samples live; one push and one majority per step.
static void BM_TimeBufPushMajority(benchmark::State& state) {
    // The clock is static and outlives a call, so each run of this function resets it.
    ManualClock::current = {};
    TimeBuf<bool, ManualClock> buf(std::chrono::milliseconds(300));
    bool v = false;
    for (auto _ : state) {
        ManualClock::advance(std::chrono::milliseconds(1));
        buf.push(v = !v);
        benchmark::DoNotOptimize(buf.majority());
    }
    state.counters["samples"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_TimeBufPushMajority);

BENCHMARK_MAIN();
