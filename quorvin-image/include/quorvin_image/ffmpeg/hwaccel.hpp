// Decoding on the board's hardware where it has it (`hwaccel` in halvo.toml): "none" (the
// default: software), "auto" (the first of VAAPI, CUDA, DRM and V4L2 M2M that can be set up),
// or one named method: "vaapi" (an Intel N100's iHD driver), "cuda", "drm", "v4l2m2m" (a
// Raspberry Pi 4's H.264 decoder). A method that cannot be set up, or that fails on the
// stream, is named once in a warning with the reason, and decoding goes on in software from
// then on: a camera never goes dark because of this setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvin_image/ffmpeg/ffmpeg.hpp"

namespace quorvin_image::ffmpeg {

// True for the values `hwaccel` may take.
bool valid_hwaccel(const std::string& method);

// The process-wide choice (set once at start-up; "none" until then).
void set_hwaccel(const std::string& method);
std::string hwaccel();

// A decoder for `video`: on the hardware the choice names, when it can be set up for this
// codec, else in software (after one warning for a method that was asked and cannot be).
CodecContextPtr open_decoder_for(const AVCodecParameters& video);

// A picture decoded on the hardware, brought into memory (nothing to do for a software one);
// false when it cannot be: the hardware then counts as failed on the stream (one warning),
// and the caller opens a software decoder (open_decoder_for gives one from then on).
bool to_memory(AVFramePtr& picture);

// True while hardware decoding is in use (a method was asked, set up, and has not failed).
bool hardware_in_use();
// The hardware failed on the stream (`why`): one warning, and software from now on.
void give_up_hardware(const std::string& why);

// A hardware decoder that gives no picture while packets keep coming (at least 100 packets
// and 5 s since its last picture, counted across reopenings of the stream, failed or not: a
// decoder that stalls without an error, a stream it takes and never decodes) is given up for
// software, with one warning.
class HardwareStall {
public:
    static constexpr uint64_t PACKETS = 100;
    static constexpr std::chrono::seconds TIME{5};
    // After each packet decoded, with how many pictures it gave and whether the hardware
    // decoded it (hardware_in_use()); true when the hardware is given up just now (open the
    // decoder again: it is a software one).
    bool after_packet(std::chrono::steady_clock::time_point now, int pictures, bool hardware);

private:
    uint64_t without_ = 0;
    std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace quorvin_image::ffmpeg
