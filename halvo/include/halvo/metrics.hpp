// The kiosk's figures for Prometheus (GET /metrics on the live view's listener), in the text
// exposition format, from the counters the workers keep (relaxed atomics) and the
// detector's and web client's histograms. A scrape reads them; it locks nothing that the
// interaction loop holds.
#pragma once

#include <string>

namespace halvo::metrics {

inline constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// The whole exposition, serialized by prometheus-cpp's text serializer.
std::string text();

}  // namespace halvo::metrics
