// Remote-control figures against a local nats-server: the "image" reply time for a
// 1920 x 1080 frame (Gaussian half-size resize + JPEG) and "info" round trips per second.
#include <nats/nats.h>

#include <chrono>
#include <cstdio>

#include "quorvin_networking/quorvin_nats.hpp"
#include "testsupport/testsupport.hpp"

using namespace quorvin_networking::quorvin_nats;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays the remote controller: starts a nats-server on a free port, runs the Nats worker against
// it with one frame already sent, and asks from a connection of its own in the same process. The
// ask helper issues one blocking request at a time, so both figures are sequential round trips as
// the requester sees them. The order is server, frame, worker, client, and timing starts only
// after the first answer.
int main() {
    int port = testsupport::free_port();
    testsupport::Child server({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port)});
    server.wait_for_output("Server is ready", 10s);
    std::string url = "nats://127.0.0.1:" + std::to_string(port);
    testsupport::TempDir dir;
    // The subject requested in ask ends in this same id.
    dir.write("id", "benchkiosk");
    auto frame = std::make_shared<SharedFrameInput>();
    quorvin_core::BufOutput<VideoFrame> feed;
    quorvin_core::connect(feed, frame->input);
    std::vector<uint8_t> px(1920 * 1080 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13 >> 3);
    feed.send(VideoFrame::raw(1920, 1080, 1920 * 4, std::move(px)));
    testsupport::start_worker(Nats({url, std::nullopt}, frame, std::nullopt, 1, {dir.path / "id"}));

    natsOptions* o;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    // Without this the client library may leave a small request in its buffer for the flusher
    // thread, which would add to the round trip.
    natsOptions_SetSendAsap(o, true);
    natsConnection* nc;
    natsConnection_Connect(&nc, o);
    auto ask = [&](const std::string& body, int64_t timeout) {
        // Stays null when the request fails, so the length is read only on NATS_OK; callers take 0
        // as no answer.
        natsMsg* r = nullptr;
        natsStatus s =
            natsConnection_Request(&r, nc, "quorvin.benchkiosk", body.data(), static_cast<int>(body.size()), timeout);
        size_t n = s == NATS_OK ? static_cast<size_t>(natsMsg_GetDataLength(r)) : 0;
        if (r) natsMsg_Destroy(r);
        return n;
    };
    // Repeats until the worker answers, so its start-up is not part of either figure.
    while (ask(R"({"command":"info","payload":null})", 200) == 0) {}
    const int images = 30;
    size_t bytes = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < images; ++i) bytes += ask(R"({"command":"image","payload":null})", 5000);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / images;
    std::printf("image reply, 1920 x 1080 frame: %.1f ms (%zu-byte JPEG of 960 x 540)\n", ms, bytes / images);
    int n = 0;
    t0 = Clock::now();
    while (Clock::now() - t0 < 3s) n += ask(R"({"command":"info","payload":null})", 1000) ? 1 : 0;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("info round trips: %.0f per second\n", n / s);
    std::fflush(stdout);
    server.signal(SIGKILL);  // _Exit runs no destructor
    server.wait_exit(std::chrono::seconds(5));
    std::_Exit(0);
}
