// The command and message links with the front-end.
//
// UnityCommandReceiver<C> (127.0.0.1:10000) reads length-prefixed JSON commands and puts
// each on the application's command channel. UnityStateSender<M> (127.0.0.1:10001) writes
// each message of the application's message channel as a length-prefixed compact JSON
// frame; messages produced while no front-end is connected are dropped at the next
// connection. UnityStateSync<M, C> creates both channels and adds both workers.
//
// C must convert from nlohmann::json (get<C>), M to nlohmann::ordered_json.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_core/channel.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_core/supervisor.hpp"
#include "quorvin_unity/tcp.hpp"
#include "quorvin_utils/io.hpp"

namespace quorvin_unity::state {

constexpr uint16_t COMMAND_PORT = 10000;
constexpr uint16_t STATE_PORT = 10001;
// The receiver refuses announced command lengths above this.
constexpr uint32_t MAX_COMMAND_BYTES = 1u << 20;

inline constexpr const char* TARGET = "quorvin_unity::state";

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
        for (;;) {
            std::string error;
            tcp::Socket client = listener->accept(error);
            if (!client) {
                log->error("Client accept failed Tcp server unity command receiver. Cause {}", error);
                continue;
            }
            serve(client);
        }
    }

private:
    void serve(tcp::Socket& client) {
        auto log = quorvin_core::log::get(TARGET);
        std::vector<uint8_t> body;
        for (;;) {
            uint8_t len_bytes[4];
            std::string error;
            if (!client.read_exact(len_bytes, 4, error)) {
                log->error("Client error unity command receiver. Cause {}", error);
                return;
            }
            uint32_t n = quorvin_utils::io::get_u32(len_bytes);
            if (n == 0) continue;
            if (n > MAX_COMMAND_BYTES) {
                log->error("Client error unity command receiver. Cause {}",
                           "frame of " + std::to_string(n) + " bytes is longer than the limit of 1 MiB");
                return;
            }
            body.resize(n);
            if (!client.read_exact(body.data(), n, error)) {
                log->error("Client error unity command receiver. Cause {}", error);
                return;
            }
            std::optional<C> command;
            try {
                command = nlohmann::json::parse(body.begin(), body.end()).template get<C>();
            } catch (const std::exception& e) {
                log->error("Failed to deserialize data from unity client. Cause: {}", e.what());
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
        for (;;) {
            std::string error;
            tcp::Socket client = listener.accept(error);
            if (!client) {
                log->error("Client accept failed Tcp server unity state sender. Cause {}", error);
                continue;
            }
            // What was said while nobody listened is not delivered.
            std::optional<M> stale;
            while (messages_.try_recv(stale) == quorvin_core::TryRecv::Value) {
            }
            for (;;) {
                std::optional<M> message = messages_.recv();
                if (!message) {
                    // The application's end is gone: nothing will ever come. Wait, don't spin.
                    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                }
                std::string body = nlohmann::ordered_json(*message).dump();
                std::string frame(4, '\0');
                quorvin_utils::io::put_u32(reinterpret_cast<uint8_t*>(frame.data()), body.size());
                frame += body;
                size_t written = 0;
                if (!client.write_all(frame.data(), frame.size(), error, &written)) {
                    if (written < 4) log->error("Failed to write unity state len. Cause: {}", error);
                    else log->error("Failed to write unity state data. Cause: {}", error);
                    break;
                }
            }
        }
    }

private:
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
