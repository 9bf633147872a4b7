// LandmarkSender: streams the body landmarks to the front-end on 127.0.0.1:9000.
//
// One client at a time. For every new pose value it writes one frame: a 4-byte
// little-endian length and compact JSON {"landmarks":[{"x":..,"y":..,"z":..},...]} with x
// and y in detector space (0 to 1 across the video crop). No body: an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorvin_core/buf.hpp"
#include "quorvin_core/worker.hpp"
#include "quorvin_mediapipe/data.hpp"
#include "quorvin_unity/tcp.hpp"

namespace quorvin_unity::landmarks {

using quorvin_mediapipe::data::MediapipeModel;

constexpr uint16_t LANDMARK_PORT = 9000;

// The frame body for a pose value.
std::string landmark_list_json(const std::optional<MediapipeModel>& value);

// Writes one frame (length, body); logs and returns false on the first failure.
bool write_data_to_stream(tcp::Socket& stream, const std::string& bytes);

class LandmarkSender : public quorvin_core::Worker, public quorvin_core::GetBufInput<std::optional<MediapipeModel>> {
public:
    explicit LandmarkSender(uint16_t port = LANDMARK_PORT) : port_(port) {}
    quorvin_core::BufInput<std::optional<MediapipeModel>>& buf_input() override { return input_; }
    [[noreturn]] void run() override;

private:
    uint16_t port_;
    quorvin_core::BufInput<std::optional<MediapipeModel>> input_;
};

}  // namespace quorvin_unity::landmarks
