// The operator's check (halvo --check): both configuration files read and validated as
// start-up reads them, the resolved settings shown (secrets hidden), every problem named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace halvo::check {

// Where `program` would be started from: itself when it names a path (with a slash),
// else the first executable file of that name in PATH; nothing when there is none.
std::optional<std::filesystem::path> find_executable(const std::string& program);

// Why a folder that the kiosk must create or write cannot be (nothing when it can): the
// folder itself when it exists, else the nearest folder above it that exists. Writes nothing.
std::optional<std::string> unwritable(const std::filesystem::path& folder);

// The least free space the photo folder's disk should have: a day of photos, by the sizes
// the last 24 hours wrote, and never less than this.
inline constexpr uint64_t DAY_OF_PHOTOS_MARGIN = uint64_t{100} << 20;
// What is wrong when the photo folder's disk has less than a day of photos free; nothing
// when it has enough (or cannot be measured).
std::optional<std::string> short_of_space(const std::filesystem::path& folder);

// Writes the resolved settings and every problem to `out`; 0 when there was no problem, else 1.
int run(std::ostream& out);

}  // namespace halvo::check
