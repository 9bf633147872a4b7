// The outbox's record files, read back at start-up: whatever a damaged or foreign file
// holds is refused or read into an entry whose file names are safe.
#include "quorvin_networking/outbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ob = quorvin_networking::outbox;
    auto entry = ob::parse_record(std::string_view(reinterpret_cast<const char*>(data), size), 42);
    if (!entry) return 0;
    if (auto* photo = std::get_if<ob::Photo>(&entry->what)) {
        std::string name = quorvin_networking::webapi::photo_file_name(photo->date, photo->fields.uuid);
        if (name.find('/') != std::string::npos || name.size() != 8 + 1 + 36 + 4) __builtin_trap();
    }
    // What is written back must read back the same.
    std::string again = ob::record_text(*entry);
    auto read_back = ob::parse_record(again, 42);
    if (!read_back || ob::record_text(*read_back) != again) __builtin_trap();
    return 0;
}
