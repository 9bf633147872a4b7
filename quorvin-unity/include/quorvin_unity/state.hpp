// The command and message links with the front-end.
//
// UnityCommandReceiver<C> (127.0.0.1:10000) reads length-prefixed JSON commands and puts
// each on the application's command channel. UnityStateSender<M> (127.0.0.1:10001) writes
// each message of the application's message channel as a length-prefixed compact JSON
// frame; it notices a client that hangs up while it waits, and messages produced while no
// front-end is connected are dropped at the next connection. UnityStateSync<M, C> creates both channels and adds both
// workers.
//
// C must convert from nlohmann::json (get<C>), M to nlohmann::ordered_json.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_core/channel.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/supervisor.hpp"
#include "quorvin_unity/stats.hpp"
#include "quorvin_unity/tcp.hpp"
#include "quorvin_utils/io.hpp"
#include "quorvin_utils/json.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_unity::state {

constexpr uint16_t COMMAND_PORT = 10000;
constexpr uint16_t STATE_PORT = 10001;
// The receiver refuses announced command lengths above this.
constexpr uint32_t MAX_COMMAND_BYTES = 1u << 20;
// How often the state sender looks at its client while no message comes.
constexpr std::chrono::milliseconds HANGUP_CHECK{50};

inline constexpr const char* TARGET = "quorvin_unity::state";

// Reads the next command frame (a 4-byte little-endian length, then the body) through
// `read_exact(void* out, size_t n) -> Expected<>` into `body` (a buffer kept between frames).
// An empty frame gives an empty body. The reason when the connection ended or failed, or
// when the frame announces more than MAX_COMMAND_BYTES (nothing of it is read).
template <typename ReadExact>
quorvin_core::Expected<> read_command_frame(ReadExact&& read_exact, std::string& body) {
    uint8_t len_bytes[4];
    if (auto read = read_exact(len_bytes, 4); !read) return read;
    uint32_t n = quorvin_utils::io::get_u32(len_bytes);
    if (n > MAX_COMMAND_BYTES) {
        return quorvin_core::failure("frame of " + std::to_string(n) + " bytes is longer than the limit of 1 MiB");
    }
    body.resize(n);
    if (n == 0) return {};
    return read_exact(body.data(), n);
}

// The command in a frame body, or the reason (cut for the log) there is none. The body is
// read with the bounded JSON reader, so no document deeper than
// quorvin_utils::json::MAX_DEPTH reaches C's conversion.
template <typename C>
quorvin_core::Expected<C> parse_command(std::string_view body) {
    try {
        return quorvin_utils::json::parse(body).template get<C>();
    } catch (const std::exception& e) {
        return quorvin_core::failure(quorvin_utils::cut_for_log(e.what()));
    }
}

template <typename C>
class UnityCommandReceiver : public quorvin_core::Worker {
public:
    explicit UnityCommandReceiver(quorvin_core::Sender<C> commands, uint16_t port = COMMAND_PORT)
        : commands_(std::move(commands)), port_(port) {}

    [[noreturn]] void run() override {
        auto log = quorvin_core::log::get(TARGET);
        std::optional<tcp::Listener> listener;
        try {
            listener.emplace(port_);
        } catch (...) {
            quorvin_core::fail("Cannot start Tcp server unity command receiver");
        }
        LINKS().listening();
        tcp::serve_clients(
            *listener, [](bool on) { LINKS().commands.connected(on); },
            [&](const std::string& error) {
                log->error("Client accept failed Tcp server unity command receiver. Cause {}", error);
            },
            [this](tcp::Socket& client) { serve(client); });
    }

private:
    void serve(tcp::Socket& client) {
        auto log = quorvin_core::log::get(TARGET);
        std::string body;
        auto read = [&](void* out, size_t n) { return client.read_exact(out, n); };
        for (;;) {
            if (auto frame = read_command_frame(read, body); !frame) {
                log->error("Client error unity command receiver. Cause {}", frame.error());
                return;
            }
            if (body.empty()) continue;
            quorvin_core::Expected<C> command = parse_command<C>(body);
            if (!command) {
                log->error("Failed to deserialize data from unity client. Cause: {}", command.error());
                continue;
            }
            commands_.send(std::move(*command));  // a gone application drops it silently
        }
    }

    quorvin_core::Sender<C> commands_;
    uint16_t port_;
};

template <typename M>
class UnityStateSender : public quorvin_core::Worker {
public:
    explicit UnityStateSender(quorvin_core::Receiver<M> messages, uint16_t port = STATE_PORT)
        : messages_(std::move(messages)), port_(port) {}

    [[noreturn]] void run() override {
        auto log = quorvin_core::log::get(TARGET);
        tcp::Listener listener(port_);
        LINKS().listening();
        tcp::serve_clients(
            listener, [](bool on) { LINKS().messages.connected(on); },
            [&](const std::string& error) {
                log->error("Client accept failed Tcp server unity state sender. Cause {}", error);
            },
            [this](tcp::Socket& client) { serve(client); });
    }

private:
    // Sends the messages to one client until it is gone.
    void serve(tcp::Socket& client) {
        auto log = quorvin_core::log::get(TARGET);
        // What was said while nobody listened is not delivered.
        std::optional<M> stale;
        while (messages_.try_recv(stale) == quorvin_core::TryRecv::Value) {}
        for (;;) {
            // While waiting, the client is watched, so that a front-end that left is
            // noticed at once and one that reconnects is accepted before the next message.
            std::optional<M> message = messages_.recv_timeout(HANGUP_CHECK);
            if (client.peer_gone()) {
                log->info("Unity state client disconnected; waiting for the next one");
                return;  // a message that came meanwhile was said while nobody listened
            }
            if (!message) {
                if (!messages_.disconnected()) continue;
                // The application's end is gone: nothing will ever come. Wait, don't spin.
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            }
            std::string body = nlohmann::ordered_json(*message).dump();
            size_t written = 0;
            if (auto sent = client.write_frame(body, &written); !sent) {
                if (written < 4)
                    log->error("Failed to write unity state len. Cause: {}", sent.error());
                else
                    log->error("Failed to write unity state data. Cause: {}", sent.error());
                return;
            }
        }
    }

    quorvin_core::Receiver<M> messages_;
    uint16_t port_;
};

template <typename M, typename C>
class UnityStateSync : public quorvin_core::WorkerGroup {
public:
    struct Ends {
        quorvin_core::Receiver<C> commands;
        quorvin_core::Sender<M> messages;
    };

    // The group, and the application's two ends: the command input and the message output.
    static std::pair<UnityStateSync, Ends> create(uint16_t command_port = COMMAND_PORT,
                                                  uint16_t state_port = STATE_PORT) {
        auto [ctx, crx] = quorvin_core::make_channel<C>();
        auto [mtx, mrx] = quorvin_core::make_channel<M>();
        UnityStateSync group;
        group.commands_ = std::move(ctx);
        group.messages_ = std::move(mrx);
        group.command_port_ = command_port;
        group.state_port_ = state_port;
        return {std::move(group), Ends{std::move(crx), std::move(mtx)}};
    }

    void add_to_supervisor(quorvin_core::Supervisor& supervisor) && override {
        supervisor.add("unity_command_receiver", UnityCommandReceiver<C>(std::move(commands_), command_port_));
        supervisor.add("unity_state_sender", UnityStateSender<M>(std::move(messages_), state_port_));
    }

private:
    quorvin_core::Sender<C> commands_;
    quorvin_core::Receiver<M> messages_;
    uint16_t command_port_ = COMMAND_PORT;
    uint16_t state_port_ = STATE_PORT;
};

}  // namespace quorvin_unity::state
