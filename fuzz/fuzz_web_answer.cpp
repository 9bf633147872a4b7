// The web service's answer to an upload: size and depth limits, strict ResponseData.
#include "quorvin_networking/webapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto r =
            quorvin_networking::webapi::parse_response_data(std::string(reinterpret_cast<const char*>(data), size));
        (void)r;
    } catch (const std::exception&) {}
    return 0;
}
