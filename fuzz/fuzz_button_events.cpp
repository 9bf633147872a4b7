// The button's device (an evdev keyboard, or whatever the setting names: a FIFO, a file):
// its bytes in reads of any size, cut where the first byte says, through the reader that
// counts its presses.
#include <string>
#include <string_view>

#include "halvo/button.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string pending;
    size_t presses = 0;
    while (!bytes.empty()) {
        std::string_view read = bytes.substr(0, piece);
        bytes.remove_prefix(read.size());
        presses += halvo::button::presses(pending, read, 115);
        if (pending.size() >= 64) __builtin_trap();  // never more than a part of one record
    }
    return presses > size ? 1 : 0;
}
