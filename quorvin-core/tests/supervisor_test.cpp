// Supervisor: start lines, exit line, status 1, thread names; run in a real child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct Result {
    int status;
    std::string output;
};

// Runs the probe through a shell with stderr merged into stdout, so one pipe carries the log and
// the failure messages in the order written. The output is read to its end before pclose() waits
// for the status.
static Result run_probe(const std::string& mode) {
    std::string cmd = std::string("SPDLOG_LEVEL=info ") + SUPERVISOR_EXIT_PROBE + " " + mode + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Result r{-1, {}};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // An end other than a normal exit becomes -1, which no test expects.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A missing text fails the test but does not stop it, so the remaining checks still run and the
// whole output is shown.
static size_t pos(const std::string& hay, const std::string& needle) {
    size_t p = hay.find(needle);
    EXPECT_NE(p, std::string::npos) << "missing: " << needle << "\n" << hay;
    return p;
}

TEST(Supervisor, EmptySupervisorReturnsAndLogsNothing) {
    Result r = run_probe("empty");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "run returned\n");
}

TEST(Supervisor, FailingWorkerEndsProcessWithStatusOneAfterAllStarts) {
    Result r = run_probe("fail-first");
    EXPECT_EQ(r.status, 1);
    size_t a = pos(r.output, "INFO quorvin_core::supervisor Start worker 'unity_screenshot_taker' thread");
    size_t b = pos(r.output, "Start worker 'second' thread");
    size_t c = pos(r.output, "Start worker 'third' thread");
    size_t f = pos(r.output, "thread 'unity_screenshot_taker' failed: boom: disk on fire");
    size_t e = pos(r.output,
                   "ERROR quorvin_core::supervisor Worker 'unity_screenshot_taker' thread exited. Terminating process");
    // Start lines follow the order of add(). The failure line is not compared with the later
    // starts, because the first worker may fail while the others are being started.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The watcher logs only after joining the failed thread, so the worker's own message always
    // comes first.
    EXPECT_LT(f, e);
    pos(r.output, "os thread name: unity_screensho\n");  // cut to 15 bytes
    EXPECT_EQ(r.output.find("run returned"), std::string::npos);
}

TEST(Supervisor, TwoWorkersFailingTogetherExitOnce) {
    Result r = run_probe("fail-two");
    EXPECT_EQ(r.status, 1);
    size_t first = r.output.find("Terminating process");
    ASSERT_NE(first, std::string::npos);
    // The search resumes one character after the first match, so a second exit line would be
    // found. The losing watcher sleeps instead of logging.
    EXPECT_EQ(r.output.find("Terminating process", first + 1), std::string::npos);
}

// Ending on purpose kills the children, which makes the workers reading them fail: the first
// end's status holds. (The leak check of a sanitizer build gives them time to race it: there
// a second end won about every other time.)
TEST(Supervisor, AnEndOnPurposeKeepsItsStatusWhenKilledChildrenFailWorkers) {
    for (int i = 0; i < 10; ++i) {
        Result r = run_probe("end-kills-child");
        EXPECT_EQ(r.status, 0) << r.output;
    }
}
