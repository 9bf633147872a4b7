// Test media made once per test binary with the ffmpeg command.
#pragma once

#include <gtest/gtest.h>

#include "quorvin_image/image.hpp"
#include "testsupport/testsupport.hpp"

namespace media {

inline const testsupport::TempDir& dir() {
    static testsupport::TempDir d;
    return d;
}

// Makes `name` in the media folder with an ffmpeg command line (inputs and options, no output).
inline std::string make(const std::string& name, const std::string& args) {
    std::string path = (dir().path / name).string();
    if (!std::filesystem::exists(path)) {
        std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
        EXPECT_EQ(testsupport::sh(cmd), 0) << cmd;
    }
    return path;
}

// 1920x1080 H.264 at 25 fps, `seconds` long, in an MP4.
inline std::string testsrc_mp4(int seconds = 2) {
    return make("testsrc" + std::to_string(seconds) + ".mp4",
                "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

// A still scene (colour bars) in an MPEG transport stream, as a network stream carries it.
inline std::string bars_ts() {
    return make("bars.ts",
                "-f lavfi -i smptebars=size=1920x1080:rate=25 -t 2 -c:v libx264 -preset ultrafast "
                "-g 25 -pix_fmt yuv420p -f mpegts");
}

inline std::string full_range_ts() {
    return make("full.ts",
                "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 1 -c:v libx264 -preset ultrafast "
                "-pix_fmt yuvj420p -f mpegts");
}

// Builds the stream pipeline for `url`, starts its three workers and gives a consumer input.
inline std::unique_ptr<quorvin_core::BufInput<quorvin_utils::VideoFrame>> start_pipeline(const std::string& url) {
    using namespace quorvin_image::ffmpeg;
    using quorvin_core::BufInput;
    using quorvin_image::image::Image;
    using quorvin_utils::VideoFrame;
    using testsupport::start_worker;
    auto image = Image::create(url);
    if (!image) {
        // A plain file path: the same three workers, wired by hand.
        FfmpegInput input(url);
        Decoder decoder;
        Converter converter;
        quorvin_core::connect(input.chan_output(), decoder.chan_input());
        quorvin_core::connect(decoder.buf_output(), converter.buf_input());
        auto in = std::make_unique<BufInput<VideoFrame>>();
        quorvin_core::connect(converter.buf_output(), *in);
        start_worker(std::move(input));
        start_worker(std::move(decoder));
        start_worker(std::move(converter));
        return in;
    }
    auto in = std::make_unique<BufInput<VideoFrame>>();
    quorvin_core::connect(image->buf_output(), *in);
    auto& s = std::get<Image::Stream>(const_cast<Image::Source&>(image->source()));
    start_worker(std::move(s.input));
    start_worker(std::move(s.decoder));
    start_worker(std::move(s.converter));
    return in;
}

}  // namespace media
