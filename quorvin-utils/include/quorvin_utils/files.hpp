// Files that must survive a crash or a full disk whole or not at all, and stay private:
// photos, the outbox's records, saved settings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvin_utils::files {

// Creates the folder and any missing parents with mode 0700 (parents that exist keep
// theirs). Throws naming the folder.
void make_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to `path` with mode 0600 whatever the umask: first to "<path>.tmp", then
// fsync, rename and fsync of the folder, so that the file exists whole or not at all.
// Throws naming the file; a partial temporary file is removed first.
void write_atomically(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` (same file system) and syncs `to`'s folder. Throws naming both.
void move_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file, refusing one longer than `max_bytes`. Throws naming the file.
std::string read_limited(const std::filesystem::path& path, size_t max_bytes);

}  // namespace quorvin_utils::files
