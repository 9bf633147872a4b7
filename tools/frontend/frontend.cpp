// halvo-frontend: a stand-in for the kiosk's front-end application.
//
// It connects to the controller's four local ports (retrying every 200 ms until each
// listens, and again after a connection ends) and drives the visitor's journey:
// "activation"; on {"message":"activation","hands_up":true} "photo"; on
// {"message":"confirmation","hands_up":true} "confirmation"; three seconds later
// "activation" again. With a display it shows the newest picture from port 8002 and the
// skeleton from port 9000 in a window. Either way it prints one line per step and one line
// per second of traffic counts. SIGTERM or SIGINT ends it cleanly.
#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_core/exit.hpp"
#include "quorvin_core/mutex.hpp"
#include "quorvin_utils/json.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the visitor's journey over four socket connections, each served by its own detached thread
// that reconnects until this flag is set. The command and message threads meet in Journey, which
// decides on each message whether to send the next command. The landmark and video threads put
// their newest data in Shared, from which the window loop on the main thread draws. A fifth thread
// drives Journey's timer and prints the traffic. Signals and closing the window only set the flag;
// the loops notice it by polling.
std::atomic<bool> stopping{false};

// Does no more than store a flag, because little else is allowed inside a signal handler.
void on_signal(int) { stopping = true; }

// Despite its name, env is the name of a connection and not of an environment variable. Any name
// other than the three compared below gets the fourth port.
uint16_t port_of(const char* env, uint16_t fallback) {
    const char* base = std::getenv("HALVO_FRONTEND_PORT_BASE");
    if (!base) return fallback;
    // Test hook: BASE, BASE+1, BASE+2, BASE+3 stand for 9000, 8002, 10000, 10001.
    int b = std::atoi(base);
    if (std::strcmp(env, "landmarks") == 0) return static_cast<uint16_t>(b);
    if (std::strcmp(env, "video") == 0) return static_cast<uint16_t>(b + 1);
    if (std::strcmp(env, "commands") == 0) return static_cast<uint16_t>(b + 2);
    return static_cast<uint16_t>(b + 3);
}

// Returns a connected socket that the caller must close, or -1 once stopping is set.
int connect_retrying(uint16_t port) {
    while (!stopping) {
        // Each attempt gets a fresh socket, since the state of one whose connect failed is not
        // specified by POSIX.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        close(s);
        std::this_thread::sleep_for(200ms);
    }
    return -1;
}

bool read_exact(int fd, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n) {
        // A stream may deliver fewer bytes than asked for, so the loop goes on until n is used up.
        // 0 means that the peer closed and a negative value is an error; both give false, and
        // bytes already read are lost to the caller.
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads four bytes with the lowest first: 2c 01 00 00 is 44 + 256 = 300. The top byte is widened
// to unsigned before the shift, because 128 or more shifted by 24 does not fit an int.
uint32_t u32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Longer frames end the connection (a landmark list is a few kilobytes).
constexpr uint32_t MAX_FRAME_BYTES = 1u << 20;
// A 1920 x 1080 RGBA picture; anything larger ends the connection.
constexpr uint32_t MAX_PICTURE_BYTES = 1920u * 1080u * 4u;

std::optional<std::string> read_frame(int fd) {
    uint8_t len[4];
    // The length is checked before the string is allocated. After an overlong length the position
    // in the stream is of no more use, so the callers treat it like an ended connection.
    if (!read_exact(fd, len, 4) || u32(len) > MAX_FRAME_BYTES) return std::nullopt;
    std::string body(u32(len), '\0');
    if (!body.empty() && !read_exact(fd, body.data(), body.size())) return std::nullopt;
    return body;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Into a pipe stdout is buffered in blocks; without the flush a program that reads these lines
    // would get them late.
    std::fflush(stdout);
}

// The journey: which command to send next, and the command connection to send it on.
class Journey {
public:
    // Takes over the descriptor, which disconnected() closes later. Each new connection starts the
    // journey from "activation", wherever it stood before.
    void connected(int fd) {
        quorvin_core::MutexLock l(mutex_);
        fd_ = fd;
        send_locked("activation");
    }
    void disconnected() {
        quorvin_core::MutexLock l(mutex_);
        // Closed under the mutex, so that a send from another thread cannot hit a descriptor
        // number that has been closed or given out again.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void on_message(const std::string& body) {
        nlohmann::json m;
        try {
            m = quorvin_utils::json::parse(body);
        } catch (...) {
            return;
        }
        say("message: " + m.dump());
        if (!m.value("hands_up", false)) return;
        quorvin_core::MutexLock l(mutex_);
        std::string kind = m.value("message", "");
        // A message counts only at the step it answers. When "activation" is repeated after
        // "photo" was sent, step_ no longer matches and no second "photo" goes out.
        if (kind == "activation" && step_ == "activation")
            send_locked("photo");
        else if (kind == "confirmation" && step_ == "photo") {
            send_locked("confirmation");
            // Only notes the due time; tick() sends the command, so the message thread stays free
            // to read.
            again_at_ = Clock::now() + 3s;
        }
    }
    // Sends "activation" three seconds after a confirmation.
    void tick() {
        quorvin_core::MutexLock l(mutex_);
        if (again_at_ && Clock::now() >= *again_at_) {
            // Cleared before sending, so that one confirmation leads to one new "activation".
            again_at_.reset();
            send_locked("activation");
        }
    }
    std::string step() {
        quorvin_core::MutexLock l(mutex_);
        return step_;
    }

private:
    void send_locked(const std::string& command) REQUIRES(mutex_) {
        // The step advances even without a connection or when the send fails; connected() sets it
        // back to "activation" later.
        step_ = command;
        if (fd_ < 0) return;
        std::string body = nlohmann::json{{"command", command}}.dump();
        uint8_t len[4];
        // The lowest byte goes first, as u32 reads it: {"command":"photo"} is 19 bytes, so the
        // prefix is 13 00 00 00 in hex.
        for (int i = 0; i < 4; ++i) len[i] = static_cast<uint8_t>(body.size() >> (8 * i));
        std::string frame(reinterpret_cast<char*>(len), 4);
        frame += body;
        // MSG_NOSIGNAL turns a closed peer into an error return. The step line is printed only if
        // the whole frame was taken, so it shows commands handed to the socket.
        if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
            say("step: " + command);
        }
    }

    quorvin_core::Mutex mutex_;
    // -1 while there is no command connection.
    int fd_ GUARDED_BY(mutex_) = -1;
    // The last command chosen; "start" matches no message, so nothing advances before the first
    // connection.
    std::string step_ GUARDED_BY(mutex_) = "start";
    // Empty unless a confirmation is waiting for its follow-up.
    std::optional<Clock::time_point> again_at_ GUARDED_BY(mutex_);
};

// Holds only the newest picture and skeleton, so a slow window skips pictures instead of queueing
// them. The picture and its size change under one lock and must be read under one. The counters
// are atomic so that the traffic report needs no lock.
struct Shared {
    quorvin_core::Mutex mutex;
    std::vector<uint8_t> picture GUARDED_BY(mutex);
    uint32_t width GUARDED_BY(mutex) = 0;
    uint32_t height GUARDED_BY(mutex) = 0;
    std::vector<std::pair<float, float>> skeleton GUARDED_BY(mutex);
    std::atomic<uint64_t> pictures{0}, landmark_lists{0};
};

void command_link(Journey& journey) {
    while (!stopping) {
        int fd = connect_retrying(port_of("commands", 10000));
        if (fd < 0) return;
        journey.connected(fd);
        // The controller never writes here; a read returns when the connection ends.
        char c;
        // This thread only waits for the end; the commands are sent on the same socket by
        // whichever thread calls into Journey.
        while (!stopping && recv(fd, &c, 1, 0) > 0) {}
        journey.disconnected();
    }
}

void message_link(Journey& journey) {
    while (!stopping) {
        int fd = connect_retrying(port_of("messages", 10001));
        if (fd < 0) return;
        while (auto body = read_frame(fd)) journey.on_message(*body);
        close(fd);
    }
}

void landmark_link(Shared& shared) {
    while (!stopping) {
        int fd = connect_retrying(port_of("landmarks", 9000));
        if (fd < 0) return;
        while (auto body = read_frame(fd)) {
            // Counted on arrival, so a list that does not parse is part of the traffic too.
            ++shared.landmark_lists;
            std::vector<std::pair<float, float>> points;
            try {
                // The document must outlive the loop over one of its members.
                const auto doc = quorvin_utils::json::parse(*body);
                for (auto& p : doc.at("landmarks")) {
                    points.emplace_back(p["x"].is_number() ? p["x"].get<float>() : 0.f,
                                        p["y"].is_number() ? p["y"].get<float>() : 0.f);
                }
            } catch (...) {}
            quorvin_core::MutexLock l(shared.mutex);
            // Runs after a failed parse as well: a document without "landmarks" leaves points
            // empty and so removes the old skeleton from the window.
            shared.skeleton = std::move(points);
        }
        close(fd);
    }
}

void video_link(Shared& shared) {
    std::vector<uint8_t> pixels;
    while (!stopping) {
        int fd = connect_retrying(port_of("video", 8002));
        if (fd < 0) return;
        uint8_t h[24];
        // A 24-byte header precedes each picture. Only the byte count at 4, the bytes per row at 8
        // and the width at 12 are used.
        while (read_exact(fd, h, 24)) {
            uint32_t size = u32(h + 4), row = u32(h + 8), width = u32(h + 12);
            // Must come before the resize, since the size is whatever the peer sent.
            if (size > MAX_PICTURE_BYTES) break;
            pixels.resize(size);
            if (size && !read_exact(fd, pixels.data(), size)) break;
            ++shared.pictures;
            quorvin_core::MutexLock l(shared.mutex);
            // The swap hands the previous buffer back to pixels, so later pictures can reuse its
            // memory and the lock is not held for a copy.
            shared.picture.swap(pixels);
            shared.width = width;
            // The height is derived: 8192 bytes in rows of 256 make 32. A row length of 0 gives
            // height 0, for which the window draws no picture.
            shared.height = row ? size / row : 0;
        }
        close(fd);
    }
}

// Pairs of indices into the skeleton, each drawn as one line. The highest index is 28, which the
// size check in run_window relies on; a higher one here needs that check raised.
constexpr int BONES[][2] = {{12, 11}, {12, 24}, {11, 23}, {24, 23}, {24, 26}, {26, 28},
                            {23, 25}, {25, 27}, {11, 13}, {13, 15}, {12, 14}, {14, 16}};

// Shows the newest picture and skeleton until stopped. False when no window can be opened.
bool run_window(Shared& shared, Journey& journey) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none, and SDL is then not started at all. On false, main goes on
    // without a window.
    if (!display || !*display || SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    SDL_Window* window = SDL_CreateWindow("halvo-frontend", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 600, 600,
                                          SDL_WINDOW_RESIZABLE);
    if (!window) return false;
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
    SDL_Texture* texture = nullptr;
    uint32_t tw = 0, th = 0;
    std::string title;
    while (!stopping) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) stopping = true;
        }
        int ww, wh;
        SDL_GetRendererOutputSize(renderer, &ww, &wh);
        // The picture is stretched into a square of the shorter side at the top left, and the
        // skeleton is scaled by the same side so that the two line up.
        int side = std::min(ww, wh);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        {
            quorvin_core::MutexLock l(shared.mutex);
            if (shared.width && shared.height) {
                // A texture has a fixed size, so it is replaced only when the picture's size
                // changes.
                if (!texture || tw != shared.width || th != shared.height) {
                    if (texture) SDL_DestroyTexture(texture);
                    // On a little-endian machine ABGR8888 means the bytes R, G, B, A in memory.
                    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                                static_cast<int>(shared.width), static_cast<int>(shared.height));
                    tw = shared.width;
                    th = shared.height;
                }
                SDL_UpdateTexture(texture, nullptr, shared.picture.data(), static_cast<int>(shared.width * 4));
                SDL_Rect dst{0, 0, side, side};
                SDL_RenderCopy(renderer, texture, nullptr, &dst);
            }
            SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255);
            for (auto& b : BONES) {
                if (shared.skeleton.size() <= 28) break;
                auto [x1, y1] = shared.skeleton[b[0]];
                auto [x2, y2] = shared.skeleton[b[1]];
                // The points are fractions of the picture: x = 0.5 with a side of 600 is drawn at
                // 300.
                SDL_RenderDrawLineF(renderer, x1 * side, y1 * side, x2 * side, y2 * side);
            }
        }
        std::string t = "halvo-frontend: " + journey.step();
        if (t != title) SDL_SetWindowTitle(window, (title = t).c_str());
        SDL_RenderPresent(renderer);
        SDL_Delay(16);
    }
    SDL_Quit();
    return true;
}

}  // namespace

int main() {
    // Writing to a closed pipe or socket then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    // Both objects live on main's stack while detached threads hold references to them, so main
    // must not return while those threads run.
    Journey journey;
    Shared shared;
    std::thread(command_link, std::ref(journey)).detach();
    std::thread(message_link, std::ref(journey)).detach();
    std::thread(landmark_link, std::ref(shared)).detach();
    std::thread(video_link, std::ref(shared)).detach();
    std::thread([&] {
        auto next_report = Clock::now() + 1s;
        uint64_t last_pictures = 0, last_lists = 0;
        while (!stopping) {
            std::this_thread::sleep_for(50ms);
            journey.tick();
            if (Clock::now() >= next_report) {
                // Advances from the planned time and not from now, so the reports do not drift by
                // the length of each sleep.
                next_report += 1s;
                // The counters only grow; the difference from the last report is the traffic in
                // between, for example 75 - 50 = 25 pictures.
                uint64_t p = shared.pictures, l = shared.landmark_lists;
                say("traffic: " + std::to_string(p - last_pictures) + " pictures, " + std::to_string(l - last_lists) +
                    " landmark lists");
                last_pictures = p;
                last_lists = l;
            }
        }
    }).detach();
    if (!run_window(shared, journey)) {
        while (!stopping) std::this_thread::sleep_for(50ms);
    }
    say("halvo-frontend stopped");
    // The link threads may still be blocked in recv, where they do not see the flag, so they are
    // not joined.
    quorvin_core::exit_now(0);
}
