// Test media made once per test binary with the ffmpeg command.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace media
