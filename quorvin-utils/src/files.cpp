// Durable, private file writes.
#include "quorvin_utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorvin_core/error.hpp"

namespace quorvin_utils::files {

namespace fs = std::filesystem;
using quorvin_core::fail_errno;

namespace {
// A rename survives a power cut only once the folder's own entry is flushed. This is best effort:
// by then the rename has taken effect, so a folder that cannot be opened is passed over. An empty
// path, from a bare file name, means the current folder.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists returns here with its permissions untouched.
    if (fs::is_directory(dir, ec)) return;
    // Missing parents are made first, with the same private mode. The root is its own parent, so
    // the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dir(dir.parent_path());
    // EEXIST is accepted because another process may create the folder between the check above and
    // this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail_errno("Cannot create the folder " + dir.string(), errno);
    ::chmod(dir.c_str(), 0700);  // whatever the umask
}

void write_atomically(const fs::path& path, std::string_view bytes) {
    // The temporary file sits beside the target so that the rename stays within one file system
    // and replaces the target in one step: a reader sees the old content or the new, never a part.
    // A leftover from an interrupted write is truncated and reused.
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("Cannot write " + path.string(), errno);
    ::fchmod(fd, 0600);
    size_t done = 0;
    int err = 0;
    while (done < bytes.size() && !err) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            err = errno;
        else
            done += static_cast<size_t>(n);
    }
    // The bytes must reach the disk before the rename; otherwise a power cut could leave the final
    // name on an incomplete file. From here on the first error is kept, and close runs whatever
    // happened before it.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        fail_errno("Cannot write " + path.string(), err);
    }
    sync_dir(path.parent_path());
}

void move_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail_errno("Cannot move " + from.string() + " to " + to.string(), errno);
    }
    sync_dir(to.parent_path());
}

std::string read_limited(const fs::path& path, size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("Cannot read " + path.string(), errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close may overwrite errno.
            int e = errno;
            ::close(fd);
            fail_errno("Cannot read " + path.string(), e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Counting the bytes read also catches a file that grows meanwhile. A file of exactly
        // max_bytes passes, and memory overshoots the limit by one buffer at most.
        if (out.size() > max_bytes) {
            ::close(fd);
            quorvin_core::failf("Cannot read {}: the file is longer than the limit of {} bytes", path.string(),
                                max_bytes);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace quorvin_utils::files
