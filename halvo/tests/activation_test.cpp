// Raised-hand detection over time, and the photo freeze worker.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <random>

#include "halvo/activation.hpp"
#include "halvo/button.hpp"
#include "halvo/freeze.hpp"
#include "halvo/interaction.hpp"
#include "testsupport/testsupport.hpp"

using namespace halvo::activation;
using halvo::freeze::VideoFrameScreenShot;
using namespace std::chrono_literals;
using quorvin_utils::ManualClock;
using Hands = HandIsUp<ManualClock>;
namespace lm = quorvin_mediapipe::data::landmark;

namespace {
using Points = std::vector<std::pair<float, float>>;

// Detector-space pose on a 1x1 region: shoulders at y 0.25, hips at y 0.55.
BodyLandmarks pose(std::pair<float, float> left_elbow, std::pair<float, float> left_wrist,
                   std::pair<float, float> right_elbow, std::pair<float, float> right_wrist) {
    BodyLandmarks b;
    for (int i = 0; i < 33; ++i) b.points.push_back({0.5f, 0.9f});
    b.points[lm::LeftShoulder] = {0.6f, 0.25f};
    b.points[lm::RightShoulder] = {0.4f, 0.25f};
    b.points[lm::LeftHip] = {0.56f, 0.55f};
    b.points[lm::RightHip] = {0.44f, 0.55f};
    b.points[lm::LeftElbow] = {left_elbow.first, left_elbow.second};
    b.points[lm::LeftWrist] = {left_wrist.first, left_wrist.second};
    b.points[lm::RightElbow] = {right_elbow.first, right_elbow.second};
    b.points[lm::RightWrist] = {right_wrist.first, right_wrist.second};
    for (auto& p : b.points) b.points3d.push_back({p.x, p.y, 0});
    return b;
}
const BodyLandmarks DOWN = pose({0.63f, 0.40f}, {0.64f, 0.52f}, {0.37f, 0.40f}, {0.36f, 0.52f});
const BodyLandmarks BOTH_UP = pose({0.66f, 0.20f}, {0.67f, 0.08f}, {0.34f, 0.20f}, {0.33f, 0.08f});
const BodyLandmarks LEFT_UP = pose({0.66f, 0.20f}, {0.67f, 0.08f}, {0.37f, 0.40f}, {0.36f, 0.52f});
const BodyLandmarks RIGHT_UP = pose({0.63f, 0.40f}, {0.64f, 0.52f}, {0.34f, 0.20f}, {0.33f, 0.08f});
// Wrist above the line, forearm sideways: up for the height test only.
const BodyLandmarks SIDEWAYS = pose({0.50f, 0.12f}, {0.70f, 0.10f}, {0.37f, 0.40f}, {0.36f, 0.52f});
}  // namespace

TEST(HandIsUp, NeedsTwoSamplesAndTwoThirds) {
    ManualClock::current = {};
    Hands h(true);
    EXPECT_EQ(h.update(&BOTH_UP), std::nullopt);  // one sample is not enough
    ManualClock::advance(30ms);
    EXPECT_EQ(h.update(&BOTH_UP), 2u);
    ManualClock::advance(30ms);
    EXPECT_EQ(h.update(&LEFT_UP), 1u);  // right: 2 of 3 is not more than 6 / 3
    ManualClock::advance(30ms);
    EXPECT_EQ(h.update(&LEFT_UP), std::nullopt);
    EXPECT_NEAR(h.left_dot(), 0.9965f, 1e-3);
}

TEST(HandIsUp, TrueTrueFalseIsDown) {
    ManualClock::current = {};
    Hands h(true);
    h.update(&LEFT_UP);
    ManualClock::advance(10ms);
    EXPECT_EQ(h.update(&LEFT_UP), 1u);
    ManualClock::advance(10ms);
    EXPECT_EQ(h.update(&DOWN), 0u);  // 2 of 3
}

TEST(HandIsUp, PosesStopArrivingHandsGoDownAsSamplesExpire) {
    ManualClock::current = {};
    Hands h(true);
    h.update(&BOTH_UP);
    ManualClock::advance(100ms);
    EXPECT_EQ(h.update(&BOTH_UP), 2u);
    ManualClock::advance(250ms);
    EXPECT_EQ(h.update(nullptr), 0u);  // the first sample expired: one left, not enough
}

TEST(HandIsUp, AGapInTheVerdictsHoldsTheAnswerUntilTwoAreIn) {
    ManualClock::current = {};
    Hands h(true);
    h.update(&LEFT_UP);
    ManualClock::advance(10ms);
    EXPECT_EQ(h.update(&LEFT_UP), 1u);
    ManualClock::advance(600ms);  // the loop did not run: every verdict expired
    EXPECT_EQ(h.update(&LEFT_UP), std::nullopt);  // one verdict: still up, nothing changed
    ManualClock::advance(5ms);
    EXPECT_EQ(h.update(&LEFT_UP), std::nullopt);
    ManualClock::advance(600ms);
    EXPECT_EQ(h.update(&DOWN), std::nullopt);  // the hand went down in the gap: held for one verdict
    ManualClock::advance(5ms);
    EXPECT_EQ(h.update(&DOWN), 0u);  // and down with the second
}

TEST(HandIsUp, ForearmAndHeightTests) {
    ManualClock::current = {};
    Hands dot(true), height(false);
    std::optional<unsigned> dot_reported, height_reported;
    for (int i = 0; i < 3; ++i) {
        if (auto n = dot.update(&SIDEWAYS)) dot_reported = n;
        if (auto n = height.update(&SIDEWAYS)) height_reported = n;
        ManualClock::advance(10ms);
    }
    EXPECT_EQ(dot_reported, std::nullopt);  // a sideways forearm is down for the forearm test
    EXPECT_EQ(height_reported, 1u);         // but the wrist is high enough for the height test
    EXPECT_EQ(dot.update(&SIDEWAYS), std::nullopt);
    EXPECT_EQ(height.update(&SIDEWAYS), std::nullopt);  // reported once, not again
    Hands h2(false);
    h2.update(&SIDEWAYS);
    ManualClock::advance(10ms);
    EXPECT_EQ(h2.update(&SIDEWAYS), 1u);
    BodyLandmarks nan_pose = LEFT_UP;
    nan_pose.points[lm::LeftWrist] = {NAN, NAN};
    Hands h3(true);
    h3.update(&nan_pose);
    ManualClock::advance(10ms);
    EXPECT_EQ(h3.update(&nan_pose), std::nullopt);  // NaN: not up
    BodyLandmarks short_pose = LEFT_UP;
    short_pose.points.resize(20);
    EXPECT_EQ(h3.update(&short_pose), std::nullopt);  // too short: counts as no pose
}

namespace {
// The interaction loop at a detector rate: every 5 ms a verdict on the newest answer; an
// answer comes every 1/rate s and shows the pose as it was when it was asked for, one
// answer earlier. Whether a raise held from 0.5 s for `hold` is reported, whatever the phase
// of the answers against it (tried in 10 ms steps).
bool every_phase_sees(double rate, std::chrono::milliseconds hold) {
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(1 / rate));
    for (auto phase = 0ms; phase < period; phase += 10ms) {
        ManualClock::current = {};
        Hands hands(true);
        bool seen = false;
        const BodyLandmarks* shown = &DOWN;
        for (auto t = 0ms; t < 3000ms; t += 5ms, ManualClock::advance(5ms)) {
            if (t >= phase && (t - phase) % period < 5ms) {  // an answer, asked for one period ago
                auto asked = t - period;
                shown = asked >= 500ms && asked < 500ms + hold ? &LEFT_UP : &DOWN;
            }
            if (hands.update(shown) == 1u) seen = true;
        }
        if (!seen) return false;
    }
    return true;
}
}  // namespace

// The hand rule's window is in time, not in answers: a raise is reported once verdicts say
// "up" for two thirds of 300 ms, whatever the answers' rate. The shortest raise seen at every
// phase is 0.24 s at 25 answers a second and 0.33 s at a small board's 6 (the raise must
// reach a second answer, 167 ms on); a raise that one answer alone shows is a single-frame
// twitch at either rate, and is not.
TEST(HandIsUp, ASlowBoardsAnswersKeepTheirMeaning) {
    EXPECT_TRUE(every_phase_sees(25, 240ms));
    EXPECT_TRUE(every_phase_sees(6, 340ms));
    EXPECT_TRUE(every_phase_sees(6, 1000ms));
    EXPECT_FALSE(every_phase_sees(25, 30ms));  // shown by one answer at most
    EXPECT_FALSE(every_phase_sees(6, 150ms));
}

namespace {
// A hand held up for a second, lowered until the answer says so, and raised again `again`
// later, with the loop passing every 5 ms plus 0 to `jitter` ms (a machine under load). The
// answers reported after the first second.
std::vector<unsigned> lowered_and_raised_again(bool on_grid, std::mt19937& rng, int jitter, int again) {
    ManualClock::current = {};
    Hands hands(true);
    VerdictGrid<ManualClock> grid;
    std::uniform_int_distribution<int> late(0, jitter);
    std::vector<unsigned> answers;
    std::optional<std::chrono::milliseconds> raised_at;
    for (auto t = 0ms; t < 2500ms;) {
        bool up = t < 1000ms || (raised_at && t >= *raised_at);
        const BodyLandmarks* shown = up ? &LEFT_UP : &DOWN;
        auto changed = on_grid ? grid.update(hands, shown) : hands.update(shown);
        if (changed && t >= 1000ms) {
            answers.push_back(*changed);
            if (!raised_at) raised_at = t + std::chrono::milliseconds(again);
        }
        auto step = std::chrono::milliseconds(5 + late(rng));
        t += step;
        ManualClock::advance(step);
    }
    return answers;
}
}  // namespace

// A hand raised again soon after the answer said it went down leaves about a third of the
// window down: counted per pass, uneven passes tip the answer back and forth around two
// thirds; on the grid the answer goes up once.
TEST(VerdictGrid, UnevenPassesDoNotFlipTheAnswer) {
    const std::vector<unsigned> once{0u, 1u};
    int flipped_per_pass = 0;
    for (int seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        int jitter = seed % 3 == 0 ? 2 : 15, again = seed % 20;
        std::mt19937 same(seed);
        EXPECT_EQ(lowered_and_raised_again(true, rng, jitter, again), once) << "seed " << seed;
        if (lowered_and_raised_again(false, same, jitter, again) != once) ++flipped_per_pass;
    }
    EXPECT_GT(flipped_per_pass, 0);  // the passes above do tip a per-pass count
}

// Many passes within one step (a wake-up for each new pose) give one verdict: a burst of
// "down" cannot outweigh the 300 ms of "up" before it. A pass that comes late gives the steps
// it missed the verdicts last taken.
TEST(VerdictGrid, OneVerdictAStepHoweverManyPasses) {
    ManualClock::current = {};
    Hands hands(true);
    VerdictGrid<ManualClock> grid;
    std::optional<unsigned> answer;
    for (int i = 0; i < 80; ++i, ManualClock::advance(5ms))
        if (auto c = grid.update(hands, &LEFT_UP)) answer = c;
    EXPECT_EQ(answer, 1u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(grid.update(hands, &DOWN), std::nullopt);
    EXPECT_EQ(hands.count(), 1u);
    ManualClock::advance(5ms);
    EXPECT_EQ(grid.update(hands, &LEFT_UP), std::nullopt);
    // 100 ms late: 19 missed steps of "up", then "down"; the hand stays up until "down" is
    // more than a third of the window, 20 steps on (one more "down" is the burst's).
    ManualClock::advance(100ms);
    int steps = 0;
    std::optional<unsigned> down = grid.update(hands, &DOWN);
    while (!down && steps < 40) {
        ManualClock::advance(5ms);
        ++steps;
        down = grid.update(hands, &DOWN);
    }
    EXPECT_EQ(down, 0u);
    EXPECT_EQ(steps, 19);
}

// The grid reports which hands are up, not only how many: a pass that ends on other hands
// than it began with is reported, even with as many hands up (one hand for the other), and
// still once a pass. Each case drives the grid with passes of a pose at a pace (5 ms: even
// passes; longer: the loop came late) and lists the (left, right) pairs reported.
TEST(VerdictGrid, ReportsWhichHandsAreUpNotOnlyHowMany) {
    using Pair = std::pair<bool, bool>;
    struct Passes {
        const BodyLandmarks* pose;
        int count;
        std::chrono::milliseconds every;
    };
    struct Case {
        const char* what;
        std::vector<Passes> passes;
        std::vector<Pair> reported;
    } cases[] = {
        {"left, then right, even passes: the left goes down before the right goes up",
         {{&LEFT_UP, 80, 5ms}, {&RIGHT_UP, 80, 5ms}},
         {{true, false}, {false, false}, {false, true}}},
        {"left, then right seen by a pass 250 ms late: both thresholds crossed in one pass",
         {{&LEFT_UP, 80, 5ms}, {&RIGHT_UP, 1, 250ms}, {&RIGHT_UP, 20, 5ms}},
         {{true, false}, {false, true}}},
        // The left's verdicts end one "up" ahead of the right's, the oldest being a left-only
        // one: the step that drops it and adds a "right up" takes the left down and the right up.
        {"the left down and the right up on the same step, even passes",
         {{&LEFT_UP, 1, 5ms}, {&BOTH_UP, 40, 5ms}, {&DOWN, 20, 5ms}, {&RIGHT_UP, 20, 5ms}},
         {{true, false}, {false, true}}},
        {"both, then the left alone: fewer hands",
         {{&BOTH_UP, 80, 5ms}, {&LEFT_UP, 80, 5ms}},
         {{true, true}, {true, false}}},
    };
    for (const Case& c : cases) {
        ManualClock::current = {};
        Hands hands(true);
        VerdictGrid<ManualClock> grid;
        std::vector<Pair> reported;
        for (const Passes& p : c.passes) {
            for (int i = 0; i < p.count; ++i, ManualClock::advance(p.every)) {
                if (auto n = grid.update(hands, p.pose)) {
                    EXPECT_EQ(*n, hands.count()) << c.what;
                    reported.push_back(hands.hands_up());
                }
            }
        }
        EXPECT_EQ(reported, c.reported) << c.what;
    }
}

// The grid weighs time, not the verdicts that happen to be in the window: a hand comes up
// only after it is seen up for two thirds of 300 ms, also when verdicts have just started (a
// phase begins, a visitor comes into view) or when the detector loses the body right after a
// moment with an arm up (someone throwing, jumping or walking past); a body missed for an
// answer or two changes nothing, and after a whole window without a body the hands go down.
// Each case drives the grid every 5 ms with a pose (nullptr: an answer without a body), after
// a start afresh, and lists the hand counts reported.
TEST(VerdictGrid, AHandComesUpOnlyAfterTwoThirdsOfTheWindowWhateverCameBefore) {
    struct Stretch {
        const BodyLandmarks* pose;
        std::chrono::milliseconds lasting;
    };
    struct Case {
        const char* what;
        std::vector<Stretch> stretches;
        std::vector<unsigned> reported;
    } cases[] = {
        {"a visitor comes into view with an arm up for a moment", {{&LEFT_UP, 100ms}, {&DOWN, 500ms}}, {}},
        {"a visitor comes into view with a hand up, and holds it", {{&LEFT_UP, 500ms}}, {1}},
        {"an arm up for a moment, then the body is lost", {{&DOWN, 400ms}, {&LEFT_UP, 150ms}, {nullptr, 500ms}}, {}},
        {"a hand held up, the body missed for two answers", {{&LEFT_UP, 500ms}, {nullptr, 80ms}, {&LEFT_UP, 300ms}},
         {1}},
        {"a hand held up, then the body is lost for good", {{&LEFT_UP, 500ms}, {nullptr, 500ms}}, {1, 0}},
        {"a hand held up, the body lost and found again lowered", {{&LEFT_UP, 500ms}, {nullptr, 200ms}, {&DOWN, 300ms}},
         {1, 0}},
    };
    for (const Case& c : cases) {
        ManualClock::current = {};
        Hands hands(true);
        VerdictGrid<ManualClock> grid;
        std::vector<unsigned> reported;
        std::optional<std::chrono::milliseconds> first_up;
        auto t = 0ms;
        for (const Stretch& s : c.stretches) {
            for (auto end = t + s.lasting; t < end; t += 5ms, ManualClock::advance(5ms)) {
                if (auto n = grid.update(hands, s.pose)) {
                    reported.push_back(*n);
                    if (*n && !first_up) first_up = t;
                }
            }
        }
        EXPECT_EQ(reported, c.reported) << c.what;
        if (first_up) {
            EXPECT_GE(*first_up, 200ms) << c.what;  // two thirds of the window seen up
        }
    }
}

// The grid starts afresh after a pause (a wait for a command, nobody present): the pause is
// not filled with the pose seen before it, and a pass long after fills one window at most.
TEST(VerdictGrid, APauseIsNotFilled) {
    ManualClock::current = {};
    Hands hands(true);
    VerdictGrid<ManualClock> grid;
    for (int i = 0; i < 80; ++i, ManualClock::advance(5ms)) grid.update(hands, &LEFT_UP);
    ASSERT_EQ(hands.count(), 1u);
    grid.restart();
    ManualClock::advance(10s);
    EXPECT_EQ(grid.update(hands, &DOWN), std::nullopt);  // one verdict: the answer holds
    ManualClock::advance(5ms);
    EXPECT_EQ(grid.update(hands, &DOWN), 0u);  // a second one, and the old ones are gone
    // Without a restart, a pass 10 s late fills one window with the pose seen last.
    for (int i = 0; i < 80; ++i, ManualClock::advance(5ms)) grid.update(hands, &LEFT_UP);
    ASSERT_EQ(hands.count(), 1u);
    ManualClock::advance(10s);
    EXPECT_EQ(grid.update(hands, &DOWN), std::nullopt);  // 300 ms of "up" and one "down"
}

TEST(ScreenShot, FreezesOnTheFirstFrameAfterTheFlag) {
    VideoFrameScreenShot worker;
    auto freeze = worker.freeze_flag();
    quorvin_core::BufOutput<VideoFrame> live;
    quorvin_core::BufInput<VideoFrame> shown;
    quorvin_core::connect(live, worker.input());
    quorvin_core::connect(worker.output(), shown);
    testsupport::start_worker(std::move(worker));
    auto frame = [](uint8_t v) { return VideoFrame::raw(16, 1, 64, std::vector<uint8_t>(64, v)); };
    auto next = [&](uint8_t v) {
        live.send(frame(v));
        const VideoFrame* f = shown.recv_timeout(std::chrono::seconds(2));
        return f ? f->data()[0] : -1;
    };
    EXPECT_EQ(next(1), 1);
    freeze->store(true);
    EXPECT_EQ(next(2), 2);
    EXPECT_EQ(next(3), 2);
    EXPECT_EQ(next(4), 2);
    freeze->store(false);
    EXPECT_EQ(next(5), 5);
    freeze->store(true);
    EXPECT_EQ(next(6), 6);  // a new freeze holds a new picture
    EXPECT_EQ(next(7), 6);
}

// The freeze worker running between a live feed and what the front-end is shown, fed
// one-pixel-row pictures numbered by their bytes.
struct FreezeRig {
    FreezeRig() {
        VideoFrameScreenShot worker;
        freeze = worker.freeze_flag();
        frozen = worker.frozen_picture();
        quorvin_core::connect(live, worker.input());
        quorvin_core::connect(worker.output(), shown);
        testsupport::start_worker(std::move(worker));
    }
    static VideoFrame frame(uint8_t v) { return VideoFrame::raw(16, 1, 64, std::vector<uint8_t>(64, v)); }
    // Sends picture v; the number of the picture shown next (-1: none within 2 s).
    int next(uint8_t v) {
        live.send(frame(v));
        const VideoFrame* f = shown.recv_timeout(std::chrono::seconds(2));
        return f ? f->data()[0] : -1;
    }
    decltype(std::declval<VideoFrameScreenShot&>().freeze_flag()) freeze;
    decltype(std::declval<VideoFrameScreenShot&>().frozen_picture()) frozen;
    quorvin_core::BufOutput<VideoFrame> live;
    quorvin_core::BufInput<VideoFrame> shown;
};

// The photo's picture, handed over before the flag, is the one the front-end is shown
// frozen, although newer pictures have come since.
TEST(ScreenShot, FreezesOnThePictureThePhotoKeeps) {
    FreezeRig rig;
    auto& freeze = rig.freeze;
    auto& frozen = rig.frozen;
    auto frame = &FreezeRig::frame;
    auto next = [&](uint8_t v) { return rig.next(v); };
    EXPECT_EQ(next(1), 1);
    frozen->hand(std::make_shared<const VideoFrame>(frame(1)));  // the photo keeps picture 1
    freeze->store(true);
    EXPECT_EQ(next(2), 1);
    EXPECT_EQ(next(3), 1);
    freeze->store(false);
    EXPECT_EQ(next(4), 4);
    EXPECT_EQ(next(5), 5);
}

// A retake with no frame between the two hand-overs (the worker never saw the freeze end):
// the second photo's picture is frozen, not the first visitor's.
TEST(ScreenShot, ARetakeWithNoFrameBetweenFreezesOnTheNewPhoto) {
    FreezeRig rig;
    auto& freeze = rig.freeze;
    auto& frozen = rig.frozen;
    auto frame = &FreezeRig::frame;
    auto next = [&](uint8_t v) { return rig.next(v); };
    EXPECT_EQ(next(1), 1);
    frozen->hand(std::make_shared<const VideoFrame>(frame(1)));
    freeze->store(true);
    EXPECT_EQ(next(2), 1);
    freeze->store(false);  // the next visitor's activation...
    frozen->clear();
    frozen->hand(std::make_shared<const VideoFrame>(frame(7)));  // ...and photo, before any frame
    freeze->store(true);
    EXPECT_EQ(next(8), 7);
    EXPECT_EQ(next(9), 7);
    // A picture handed while the flag still reads false is the one the freeze holds once it
    // reads true: a live frame passes between, never another picture frozen.
    freeze->store(false);
    EXPECT_EQ(next(10), 10);
    frozen->hand(std::make_shared<const VideoFrame>(frame(10)));
    EXPECT_EQ(next(11), 11);
    freeze->store(true);
    EXPECT_EQ(next(12), 10);
}

// The button's device gives struct input_event records, in reads of any size: only a press
// of its key counts, a record split across reads is put together, and what is left over is
// kept for the next read.
TEST(Button, OnlyAPressOfItsKeyCountsInRecordsReadInAnyPieces) {
    auto record = [](uint16_t type, uint16_t code, int32_t value) {
        input_event e{};
        e.type = type;
        e.code = code;
        e.value = value;
        return std::string(reinterpret_cast<const char*>(&e), sizeof e);
    };
    const std::string press = record(EV_KEY, 115, 1), release = record(EV_KEY, 115, 0), repeat = record(EV_KEY, 115, 2),
                      other = record(EV_KEY, 28, 1), sync = record(EV_SYN, 0, 0), moved = record(EV_REL, 115, 1);
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        size_t presses;
    } cases[] = {
        {"a press with its sync and release", {press + sync + release + sync}, 1},
        {"release, repeat, another key, another type", {release + repeat + other + moved + sync}, 0},
        {"two presses", {press + release + press}, 2},
        {"a press split in three reads", {press.substr(0, 5), press.substr(5, 7), press.substr(12) + sync}, 1},
        {"a press split across the end of a read of two records",
         {sync + press.substr(0, 3), press.substr(3) + release}, 1},
        {"a piece that never ends", {press.substr(0, 20)}, 0},
        {"nothing", {""}, 0},
    };
    for (const Case& c : cases) {
        std::string pending;
        size_t got = 0;
        for (const std::string& r : c.reads) got += halvo::button::presses(pending, r, 115);
        EXPECT_EQ(got, c.presses) << c.what;
        EXPECT_LT(pending.size(), sizeof(input_event)) << c.what;
    }
    // A press counts for its hold, then no longer.
    const auto t = halvo::button::Clock::now();
    halvo::button::pressed(t);
    EXPECT_TRUE(halvo::button::held(t + std::chrono::milliseconds(499)));
    EXPECT_FALSE(halvo::button::held(t + halvo::button::HOLD));
}

namespace {
// A pose with its nose placed (the table's poses have it at y 0.12, between the eyes' line
// and the shoulders).
BodyLandmarks with_nose(BodyLandmarks b, float y = 0.12f) {
    b.points[lm::Nose] = {0.5f, y};
    b.points3d[lm::Nose] = {0.5f, y, 0};
    return b;
}
const BodyLandmarks N_DOWN = with_nose(DOWN);
// The hand at the collar, at the mouth, wiping an eye (the elbow low), and raised.
const BodyLandmarks COLLAR = with_nose(pose({0.62f, 0.42f}, {0.55f, 0.30f}, {0.37f, 0.40f}, {0.36f, 0.52f}));
const BodyLandmarks MOUTH = with_nose(pose({0.58f, 0.45f}, {0.52f, 0.16f}, {0.37f, 0.40f}, {0.36f, 0.52f}));
const BodyLandmarks EYE = with_nose(pose({0.60f, 0.45f}, {0.52f, 0.10f}, {0.37f, 0.40f}, {0.36f, 0.52f}));
const BodyLandmarks RAISED = with_nose(LEFT_UP);
const BodyLandmarks RAISED_RIGHT = with_nose(RIGHT_UP);
const BodyLandmarks BOTH_RAISED = with_nose(BOTH_UP);
// Halfway up: the wrist at the shoulder, the elbow below it.
const BodyLandmarks HALFWAY = with_nose(pose({0.64f, 0.35f}, {0.66f, 0.24f}, {0.37f, 0.40f}, {0.36f, 0.52f}));
// The raised left hand as a detector makes it up for a wrist (or elbow) it does not see: the
// hands out of the picture of someone seated and talking. Visibility as MediaPipe gives it.
BodyLandmarks made_up(int point) {
    BodyLandmarks b = RAISED;
    b.visibility.assign(b.points.size(), 0.99f);
    b.visibility[point] = 0.05f;
    return b;
}
const BodyLandmarks MADE_UP_WRIST = made_up(lm::LeftWrist);
const BodyLandmarks MADE_UP_ELBOW = made_up(lm::LeftElbow);
const BodyLandmarks SEEN_RAISED = made_up(lm::LeftAnkle);  // every arm point seen
}  // namespace

// Each rule over sequences of poses (a verdict every 10 ms): the most hands it ever saw up
// and the hands up at the end.
TEST(HandIsUp, EachRuleAndHoldOverWhatPeopleDo) {
    using Steps = std::vector<std::pair<const BodyLandmarks*, int>>;  // pose, milliseconds
    struct Case {
        const char* what;
        HandRule rule;
        int hold_ms;
        Steps steps;
        unsigned most, last;
    } cases[] = {
        {"a hand at the collar, forearm rule", HandRule::Forearm, 0, {{&N_DOWN, 300}, {&COLLAR, 1000}}, 1, 1},
        {"a hand at the collar, height rule", HandRule::Height, 0, {{&N_DOWN, 300}, {&COLLAR, 1000}}, 1, 1},
        {"a hand at the collar, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&COLLAR, 1000}}, 0, 0},
        {"a hand at the mouth, forearm rule", HandRule::Forearm, 0, {{&N_DOWN, 300}, {&MOUTH, 1000}}, 1, 1},
        {"a hand at the mouth, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&MOUTH, 1000}}, 0, 0},
        {"wiping an eye, forearm rule", HandRule::Forearm, 0, {{&N_DOWN, 300}, {&EYE, 1000}}, 1, 1},
        {"wiping an eye, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&EYE, 1000}}, 0, 0},
        {"a made-up wrist, forearm rule", HandRule::Forearm, 0, {{&N_DOWN, 300}, {&MADE_UP_WRIST, 1000}}, 1, 1},
        {"a made-up wrist, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&MADE_UP_WRIST, 1000}}, 0, 0},
        {"a made-up elbow, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&MADE_UP_ELBOW, 1000}}, 0, 0},
        {"a raise seen by the detector, raise rule", HandRule::Raise, 0, {{&N_DOWN, 300}, {&SEEN_RAISED, 1000}}, 1, 1},
        {"a gesture of 0.25 s, no hold", HandRule::Raise, 0, {{&N_DOWN, 300}, {&RAISED, 250}, {&N_DOWN, 500}}, 1, 0},
        {"a gesture of 0.25 s, held 500 ms", HandRule::Raise, 500, {{&N_DOWN, 300}, {&RAISED, 250}, {&N_DOWN, 500}}, 0, 0},
        {"a gesture of 0.25 s, forearm rule held 500 ms", HandRule::Forearm, 500,
         {{&N_DOWN, 300}, {&RAISED, 250}, {&N_DOWN, 500}}, 0, 0},
        {"a raise held 0.8 s, held 500 ms", HandRule::Raise, 500, {{&N_DOWN, 300}, {&RAISED, 800}}, 1, 1},
        {"a raise held 0.5 s is not held long enough with the window", HandRule::Raise, 500,
         {{&N_DOWN, 300}, {&RAISED, 500}, {&N_DOWN, 500}}, 0, 0},
        {"a slow raise", HandRule::Raise, 500, {{&N_DOWN, 300}, {&COLLAR, 300}, {&HALFWAY, 300}, {&RAISED, 900}}, 1, 1},
        {"both hands", HandRule::Raise, 500, {{&N_DOWN, 300}, {&BOTH_RAISED, 900}}, 2, 2},
        {"one hand for the other", HandRule::Raise, 500, {{&N_DOWN, 300}, {&RAISED, 900}, {&RAISED_RIGHT, 900}}, 1, 1},
    };
    for (const Case& c : cases) {
        ManualClock::current = {};
        Hands h(c.rule, std::chrono::milliseconds(c.hold_ms));
        unsigned most = 0;
        for (const auto& [p, ms] : c.steps) {
            for (int t = 0; t < ms; t += 10) {
                h.update(p);
                most = std::max(most, h.count());
                ManualClock::advance(10ms);
            }
        }
        EXPECT_EQ(most, c.most) << c.what;
        EXPECT_EQ(h.count(), c.last) << c.what;
    }
}

// Without the new keys the hand test is what it always was: the forearm rule with no hold
// gives the old constructor's answers, verdict for verdict, on a random walk of poses.
TEST(HandIsUp, TheForearmRuleWithoutAHoldIsTheOldTest) {
    const BodyLandmarks* poses[] = {&DOWN, &LEFT_UP, &RIGHT_UP, &BOTH_UP, &SIDEWAYS, &COLLAR, &MOUTH, nullptr};
    std::mt19937 random(11);
    for (bool dot : {true, false}) {
        ManualClock::current = {};
        Hands old(dot), now(dot ? HandRule::Forearm : HandRule::Height, 0ms);
        for (int i = 0; i < 3000; ++i) {
            const BodyLandmarks* p = poses[random() % 8];
            ASSERT_EQ(old.update(p), now.update(p)) << i;
            ManualClock::advance(std::chrono::milliseconds(random() % 40));
        }
    }
}

// Well placed: shoulders facing the camera and far enough apart, in the picture's pixels or as
// a share of the region's width (which fits a 720p camera's region as well as a 1080p one's).
TEST(PoseReset, TheShouldersLeastDistanceInPixelsOrAsAShareOfTheRegion) {
    using quorvin_mediapipe::mediapipe::Transform2D;
    struct Case {
        float region;  // the region's side in the picture; the pose's shoulders are a fifth of it apart
        std::optional<float> share;
        float least;
        bool reset;
    } cases[] = {
        {800, std::nullopt, 150, false},  // 160 apart: well placed
        {600, std::nullopt, 150, true},   // 120 apart
        {600, 0.15f, 90, false},          // the share of a smaller region
        {720, 0.15f, 108, false},
        {800, 0.25f, 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        BodyLandmarks body = DOWN.with_transform(Transform2D::translate({560, 280}) * Transform2D::scale({c.region, c.region}));
        halvo::PoseReset reset(150, 0, c.share);
        EXPECT_FLOAT_EQ(reset.min_distance(body), c.least);
        EXPECT_EQ(reset.check(body), c.reset);
    }
}
