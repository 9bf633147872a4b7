// The fuzz input as a stream: whole reads from the front, EARLY_END when it runs out, as the
// pipe and socket readers report the end of their stream.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "quorvin_utils/io.hpp"

class MemoryReader {
public:
    MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    quorvin_core::Expected<> read_exact(void* out, size_t n) {
        if (size_ - pos_ < n) return quorvin_core::failure(quorvin_utils::io::EARLY_END);
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return {};
    }

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};
