/*
 * Checks the configuration without starting the kiosk. Both files are read first and their values
 * printed; then what those values point at is tested: programs, local files, a web camera, the
 * detector script, the photo folder, keys and certificates. Findings collect in two lists and are
 * printed at the end, so one run can report several together. Only the list of problems decides
 * the result, 0 when it is empty and 1 otherwise; warnings leave it alone. The file-system helpers
 * at the end return a reason or a path and create nothing themselves.
 */
#include "halvo/check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "halvo/startup.hpp"
#include "halvo/view/tls.hpp"
#include "halvo/view/view.hpp"
#include "quorvin_config/config.hpp"
#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/spawn.hpp"
#include "quorvin_image/ffmpeg/webcam.hpp"
#include "quorvin_image/image.hpp"
#include "quorvin_networking/nkey.hpp"
#include "quorvin_networking/quorvin_nats.hpp"
#include "quorvin_utils/text.hpp"

namespace halvo::check {

namespace fs = std::filesystem;
namespace cu = quorvin_config::config_utils;
using QuorvinConfig = quorvin_config::config::Config;

namespace {

// The type is tested as well as the permission, because a directory can carry the execute bit too.
// The error code overload makes a missing path a plain false instead of an exception.
bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string show_text(const std::string& s) { return cu::quoted(s); }

// Strings go through show_text and other types through fmt; the text for an absent value is
// printed as it stands, so it cannot be mistaken for a configured string.
template <typename T>
std::string or_absent(const std::optional<T>& v, const char* absent) {
    if (!v) return absent;
    if constexpr (std::is_same_v<T, std::string>)
        return show_text(*v);
    else
        return fmt::format("{}", *v);
}

struct DetectorCheck {
    int status = -1;                 // the exit status; -1 when it did not end in time or did not start
    std::vector<std::string> lines;  // what it printed, a line each
    std::string failure;             // why there is no status
};

// Runs argv with its output read (64 KiB at most) for up to 60 s (MediaPipe's detector needs
// none of that: it does not load the library to answer).
DetectorCheck ask_detector(const std::vector<std::string>& argv) {
    DetectorCheck r;
    int fds[2];
    // Both ends are close-on-exec, so no stray copy of the pipe lives on in a process started from
    // here.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.failure = "cannot ask the detector: " + quorvin_core::os_error_text(errno);
        return r;
    }
    // Reading /dev/null gives end of file at once, so a program reading from it does not wait for
    // input.
    int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = 0;
    // The parent's write end is closed straight after this, whether or not the start worked: while
    // it stayed open, read() could not report end of file and the loop below would run to its
    // deadline.
    int error = quorvin_core::spawn_clean(argv, pid, {nothing, fds[1]});
    ::close(fds[1]);
    if (nothing >= 0) ::close(nothing);
    // No child was started, so there is nothing to wait for or kill.
    if (error != 0) {
        ::close(fds[0]);
        r.failure = fmt::format("cannot start {}: {}", argv[0], quorvin_core::os_error_text(error));
        return r;
    }
    std::string text;
    // One deadline for the whole answer, not for each wait: a child that keeps printing is cut off
    // as well. The steady clock is not moved by changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Time ran out (0) or poll failed (negative). Either way `ended` stays false, and the
        // child is killed below.
        if (ready <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // Past the limit, output is still read but dropped; if it were left in the pipe, the child
        // could block on a full pipe and never finish.
        if (n > 0 && text.size() < 64 * 1024) text.append(buf, static_cast<size_t>(n));
        // End of file: no process holds the write end any more.
        if (n == 0) ended = true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) ended = true;
    }
    ::close(fds[0]);
    // The child has not been waited for yet, so `pid` still belongs to it. SIGKILL cannot be
    // caught, which lets the wait below return.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    // Collects the child so that it does not remain as a zombie; a signal arriving meanwhile only
    // restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!ended) {
        // argv[1] is the script's path as check_detector passes it, so argv needs at least two
        // elements.
        r.failure = fmt::format("{} --check did not answer within 60 s", argv[1]);
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
        // Set for status 0 too. check_detector looks at the status first and uses this text only
        // when the detector printed nothing.
        r.failure = fmt::format("{} --check ended with status {}", argv[1], r.status);
    } else {
        r.failure = fmt::format("{} --check ended by signal {}", argv[1], WTERMSIG(status));
    }
    // Splits at newlines, drops empty lines and keeps a last line without a newline: "a\n\nb"
    // gives "a" and "b". For that last line `end` is npos, and substr cuts the oversized length to
    // what is left.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = quorvin_utils::cut_for_log(text.substr(start, end - start));
        if (!line.empty()) r.lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return r;
}

// Made for a single run(): the lists are not cleared, so a second run would repeat the first one's
// findings.
class Check {
public:
    // Keeps a reference, so the stream must outlive this object.
    explicit Check(std::ostream& out) : out_(out) {}

    int run() {
        // Both files are read before either is checked, so the settings are printed ahead of the
        // findings. A file that gave no value skips its checks; one missing halvo.toml has already
        // been recorded as a problem by find().
        std::optional<Config> halvo = read_halvo();
        std::optional<QuorvinConfig> quorvin = read_quorvin();
        if (halvo) check_halvo(*halvo);
        if (quorvin) check_quorvin(*quorvin);
        for (const std::string& w : warnings_) out_ << "\nWarning: " << w << "\n";
        if (problems_.empty()) {
            out_ << "\nThe configuration is valid.\n";
            return 0;
        }
        out_ << "\n" << problems_.size() << (problems_.size() == 1 ? " problem:\n" : " problems:\n");
        for (const std::string& p : problems_) out_ << "  - " << p << "\n";
        return 1;
    }

private:
    void problem(std::string text) { problems_.push_back(std::move(text)); }
    // Something that works but needs care: shown, and the configuration stays valid.
    void warning(std::string text) { warnings_.push_back(std::move(text)); }
    // Written at once, unlike problems and warnings, which wait for the end of run(). The value is
    // printed as given, so callers quote text themselves with show_text.
    void show(const std::string& key, const std::string& value) { out_ << "  " << key << " = " << value << "\n"; }

    // Finds `name` where start-up does; nothing (and the reason) when it is not there.
    std::optional<fs::path> find(const char* name, bool required) {
        // A missing file arrives here as an exception. The two places named in the message are
        // worked out separately, and since that can throw too (the working directory may have been
        // deleted), it has its own fallback wording.
        try {
            return cu::find(name);
        } catch (const std::exception& e) {
            std::string where;
            try {
                where = fmt::format("{} nor {}", (fs::current_path() / name).string(),
                                    (cu::current_exe().parent_path() / name).string());
            } catch (const std::exception&) {
                where = "the working directory nor beside the executable";
            }
            // Only a required file makes the run fail; for an optional one the note is printed and
            // the caller goes on with defaults.
            if (required)
                problem(fmt::format("{}: not found ({})", name, where));
            else
                out_ << name << ": not found (" << where << "); the defaults apply\n";
            return std::nullopt;
        }
    }

    template <typename T>
    std::optional<T> read(const fs::path& path) {
        std::vector<std::string> found;
        std::optional<T> c = cu::check<T>(path, found);
        // Both files share one list, so each finding gets its file's path. Findings are recorded
        // even when a value is returned as well, so a file can have its settings shown and still
        // fail.
        for (std::string& p : found) problem(path.string() + ": " + p);
        return c;
    }

    std::optional<Config> read_halvo() {
        std::optional<fs::path> path = find("halvo.toml", true);
        if (!path) return std::nullopt;
        // Kept for check_halvo, which puts it in front of its messages.
        halvo_path_ = *path;
        std::optional<Config> c = read<Config>(*path);
        if (!c) return c;
        out_ << "halvo.toml: " << path->string() << "\n";
        // An unrecognised source is shown here without a kind; check_halvo turns it into a
        // problem.
        auto kind = quorvin_image::image::classify(c->stream);
        show("stream",
             show_text(c->stream) + (kind ? fmt::format(" ({})", quorvin_image::image::kind_name(*kind)) : ""));
        // Adds the resolved path only when it differs from the setting: `python3` found as
        // /usr/bin/python3 is shown with that path, while a setting that contains a slash comes
        // back unchanged and stands alone.
        auto exe = [&](const std::string& program) {
            auto found = find_executable(program);
            return show_text(program) + (found && found->string() != program ? " (" + found->string() + ")" : "");
        };
        show("unity_exec", exe(c->unity_exec));
        show("python", exe(c->python));
        show("script", show_text(c->script));
        // One of the two shoulder limits is in force, and these two lines must agree on which.
        // Share set: the distance is marked as not used. Share given but set aside
        // (min_shoulder_share_unused): the distance applies and the share is marked instead. No
        // share at all: the distance applies and the share is absent.
        show("min_shoulder_distance", c->min_shoulder_share ? fmt::format("{} (not used: min_shoulder_share is set)",
                                                                          c->min_shoulder_distance)
                                                            : fmt::format("{}", c->min_shoulder_distance));
        show("min_shoulder_share",
             c->min_shoulder_share          ? fmt::format("{} (of the region's width)", *c->min_shoulder_share)
             : c->min_shoulder_share_unused ? fmt::format("{} (not used: min_shoulder_distance is set)",
                                                          *c->min_shoulder_share_unused)
                                            : std::string("absent (min_shoulder_distance applies)"));
        show("reset_time_seconds", fmt::format("{}", c->reset_time_seconds));
        show("debug_mode", c->debug_mode ? "true" : "false");
        show("hand_up_dot", c->hand_up_dot ? "true" : "false");
        // Any rule other than Raise and Height prints as "forearm", so a new HandRule needs its
        // own branch here.
        show("hand_rule", c->hand_rule == activation::HandRule::Raise    ? "raise"
                          : c->hand_rule == activation::HandRule::Height ? "height"
                                                                          : "forearm");
        show("hand_hold_ms", fmt::format("{}", c->hand_hold_ms));
        show("detector_start_seconds", fmt::format("{}", c->detector_start_seconds));
        show("button_device", c->button_device ? show_text(*c->button_device) + fmt::format(" (key {})", c->button_key)
                                               : std::string("absent (no button)"));
        return c;
    }

    std::optional<QuorvinConfig> read_quorvin() {
        std::optional<fs::path> path = find("quorvin.toml", false);
        // Without the file a default configuration is returned, not nothing, so check_quorvin
        // still runs on the defaults.
        if (!path) return QuorvinConfig{};
        std::optional<QuorvinConfig> c = read<QuorvinConfig>(*path);
        if (!c) return c;
        out_ << "quorvin.toml: " << path->string() << "\n";
        // Instance 0 means no reports; check_quorvin skips the photo folder on the same condition.
        show("instance", fmt::format("{}{}", c->instance, c->instance ? "" : " (no reports to the web service)"));
        show("web_server_url", show_text(c->web_server_url));
        // The macro is joined to its neighbours at compile time, so it has to be a string literal.
        show("web_api_url", or_absent(c->web_api_url, "absent (" HALVO_DEFAULT_WEB_API_URL ")"));
        show("photo_dir", show_text(photo_dir(*c).string()));
        show("photo_retention_days", or_absent(c->photo_retention_days, "absent (delivered photos are kept)"));
        show("settings_file", or_absent(c->settings_file, "absent (settings.json beside the executable)"));
        if (c->nats) {
            const auto& n = *c->nats;
            show("nats.server", show_text(n.server));
            // Tokens are shown only as set or absent; their text does not reach the output. The
            // view's tokens below are treated alike.
            show("nats.token", n.token ? "\"***\"" : "absent");
            std::string seed = or_absent(n.nkey_seed_file, "absent");
            if (n.nkey_seed_file) {
                try {
                    // Only the public key derived from the seed is printed. If deriving it throws,
                    // the path is shown alone.
                    seed += " (public key " + quorvin_networking::nkey::public_key_of_seed_file(*n.nkey_seed_file) + ")";
                } catch (const std::exception&) {}  // named as a problem below
            }
            show("nats.nkey_seed_file", seed);
            show("nats.creds_file", or_absent(n.creds_file, "absent"));
            show("nats.machine_id_file",
                 or_absent(n.machine_id_file, "absent (/var/lib/dbus/machine-id, /etc/machine-id)"));
            show("nats.reconnect_wait_ms", fmt::format("{}", n.reconnect_wait_ms));
            show("nats.ca_file", or_absent(n.ca_file, "absent"));
            show("nats.cert_file", or_absent(n.cert_file, "absent"));
            show("nats.key_file", or_absent(n.key_file, "absent"));
        } else {
            show("nats", "absent (no remote control)");
        }
        if (c->view) {
            const auto& v = *c->view;
            // HTTPS needs both files; with only one of them set, the view is shown as plain HTTP
            // and check_quorvin does not load a certificate.
            const bool tls = v.certificate && v.key;
            show("view.listen", show_text(v.listen) + (tls ? " (HTTPS)" : " (plain HTTP)"));
            show("view.token", v.token ? "\"***\" (opens everything)" : "absent (open to this machine's users)");
            show("view.metrics_token", v.metrics_token ? "\"***\" (opens /metrics and /healthz)" : "absent");
            if (tls) show("view.certificate", show_text(*v.certificate));
        } else {
            show("view", "absent (no live view)");
        }
        return c;
    }

    // The one place for the fallback folder, so the path printed and the path checked are the
    // same. `uploads` is relative and therefore depends on the working directory.
    static fs::path photo_dir(const QuorvinConfig& c) { return c.photo_folder().value_or("uploads"); }

    void check_halvo(const Config& c) {
        namespace image = quorvin_image::image;
        std::string where = halvo_path_.string() + ": ";
        // Still pictures, video files and web cameras are examined further below; for the other
        // kinds this classification is the whole test, and no stream is opened here.
        std::optional<image::SourceKind> kind = image::classify(c.stream);
        if (!kind) {
            problem(where + fmt::format("`stream`: {} names no source this kiosk can read (udp://…, rtsp://…, "
                                        "webcam://…, file://….jpg, file://….mp4, or blank)",
                                        show_text(c.stream)));
        } else if (*kind == image::SourceKind::StillPicture || *kind == image::SourceKind::VideoFile) {
            std::string file = image::file_path(c.stream);
            // access() answers for the real user of this process, so the result holds for the
            // kiosk only when both run as the same user.
            if (::access(file.c_str(), R_OK) != 0) {
                problem(where + fmt::format("`stream`: the file {} cannot be read: {}", show_text(file),
                                            quorvin_core::os_error_text(errno)));
            }
        } else if (*kind == image::SourceKind::WebCam) {
            check_webcam(where, c.stream);
        }
        // Uses the same lookup as the printed settings. The words " in PATH" are added only for a
        // bare name, since a name with a slash is not searched for there.
        for (auto [key, program] : {std::pair{"unity_exec", &c.unity_exec}, std::pair{"python", &c.python}}) {
            if (!find_executable(*program)) {
                problem(where + fmt::format("`{}`: {} is not an executable file{}", key, show_text(*program),
                                            program->find('/') == std::string::npos ? " in PATH" : ""));
            }
        }
        std::error_code ec;
        // Readable is enough: the script is passed to python as an argument and needs no execute
        // bit.
        if (!fs::is_regular_file(c.script, ec) || ::access(c.script.c_str(), R_OK) != 0) {
            problem(where + fmt::format("`script`: {} is not a readable file", show_text(c.script)));
        } else if (fs::path(c.script).filename() == "pose_detector.py" && find_executable(c.python)) {
            // Reached only for a readable script with this file name and a python that was found,
            // so a missing interpreter is reported once, and a script of another name is not run.
            check_detector(where, c);
        }
    }

    // A web camera: the mode its setting names must be readable; the modes the device offers
    // and the one the kiosk would take are listed (a camera not plugged in now is no problem:
    // the kiosk waits for it).
    void check_webcam(const std::string& where, const std::string& stream) {
        namespace ff = quorvin_image::ffmpeg;
        ff::WebcamSetting setting;
        try {
            // A setting that cannot be parsed ends the check here, as there is no device name to
            // ask.
            setting = ff::parse_webcam_setting(stream);
        } catch (const std::exception& e) {
            problem(where + "`stream`: " + e.what());
            return;
        }
        // Stays empty when the query throws. The last branch below depends on this: finding no
        // usable mode is a problem only if the camera did offer some.
        std::vector<ff::WebcamMode> offered;
        try {
            offered = ff::query_webcam_modes(setting.device);
        } catch (const std::exception& e) {
            show("stream.modes", fmt::format("cannot be asked now ({}); the kiosk waits for the camera", e.what()));
        }
        for (const ff::WebcamMode& m : offered) show("stream.mode", ff::describe(m));
        if (auto choice = ff::choose_webcam_mode(offered, setting))
            show("stream.takes", ff::describe(*choice) + " (" + choice->reason + ")");
        else if (!offered.empty())
            problem(where + "`stream`: the web camera " + setting.device + " offers no mode the kiosk can read");
    }

    // MediaPipe's detector says itself whether it can run on this machine (the CPU its
    // library needs, its package, its model bundle), without loading MediaPipe.
    void check_detector(const std::string& where, const Config& c) {
        DetectorCheck said = ask_detector({c.python, c.script, "--check"});
        // Status 0 is a pass, and whatever was printed is ignored.
        if (said.status == 0) return;
        // A detector that failed silently still needs a reason: exit status 3 with no output gives
        // the single problem "… --check ended with status 3". Otherwise each printed line becomes
        // a problem of its own.
        if (said.lines.empty()) said.lines.push_back(said.failure);
        for (const std::string& line : said.lines) {
            problem(where + fmt::format("`script`: {}", line));
        }
    }

    void check_quorvin(const QuorvinConfig& c) {
        if (c.instance != 0) {
            fs::path folder = photo_dir(c);
            // Disk space is looked at only once the folder proves usable. Too little space is a
            // warning, because the kiosk can still run.
            if (auto why = unwritable(folder)) {
                problem(fmt::format("the photo folder {} cannot be created or written: {}", folder.string(), *why));
            } else if (auto short_of = short_of_space(folder)) {
                warning(fmt::format("the photo folder {}'s disk {}", folder.string(), *short_of));
            }
        }
        if (c.view && c.view->certificate && c.view->key) {
            try {
                // The loaded context is thrown away; what counts is whether loading throws.
                tls::ServerContext::load(*c.view->certificate, *c.view->key);
            } catch (const std::exception& e) {
                problem(e.what());
            }
        }
        if (auto why = halvo::view::plain_beyond_loopback(c.view)) warning(*why);
        if (!c.nats) return;
        // Pairs each setting's name with a pointer to its optional path: `*file` is the optional,
        // `**file` the path itself. Settings that are absent are skipped.
        for (auto [key, file] : {std::pair{"ca_file", &c.nats->ca_file}, std::pair{"cert_file", &c.nats->cert_file},
                                 std::pair{"key_file", &c.nats->key_file},
                                 std::pair{"nkey_seed_file", &c.nats->nkey_seed_file},
                                 std::pair{"creds_file", &c.nats->creds_file}}) {
            if (*file && ::access((*file)->c_str(), R_OK) != 0) {
                problem(fmt::format("`{}` of [nats]: {} cannot be read: {}", key, show_text(**file),
                                    quorvin_core::os_error_text(errno)));
            }
        }
        for (auto [key, file] : {std::pair{"nkey_seed_file", &c.nats->nkey_seed_file},
                                 std::pair{"creds_file", &c.nats->creds_file}}) {
            if (!*file) continue;
            // An empty answer means there is nothing to warn about.
            std::string care = quorvin_networking::quorvin_nats::credentials_warning(**file);
            if (!care.empty()) warning(fmt::format("`{}` of [nats]: {}", key, care));
        }
        // Readability is tested again so that a file already reported by the loop above does not
        // get a second problem for the same cause.
        if (c.nats->nkey_seed_file && ::access(c.nats->nkey_seed_file->c_str(), R_OK) == 0) {
            try {
                // The key is not used; deriving it shows whether the seed can be parsed. The
                // credentials file below is tested the same way.
                quorvin_networking::nkey::public_key_of_seed_file(*c.nats->nkey_seed_file);
            } catch (const std::exception& e) {
                problem("`nkey_seed_file` of [nats]: " + quorvin_core::long_form(e));
            }
        }
        if (c.nats->creds_file && ::access(c.nats->creds_file->c_str(), R_OK) == 0) {
            try {
                quorvin_networking::nkey::public_key_of_creds_file(*c.nats->creds_file);
            } catch (const std::exception& e) {
                problem("`creds_file` of [nats]: " + quorvin_core::long_form(e));
            }
        }
    }

    std::ostream& out_;
    // Empty until read_halvo has found the file, so check_halvo must come after it.
    fs::path halvo_path_;
    std::vector<std::string> problems_;
    std::vector<std::string> warnings_;
};

}  // namespace

// Searches much as a shell does. A name with a slash is taken as a path, relative to the working
// directory if it does not start with one, and PATH is not consulted; an empty name finds nothing.
std::optional<fs::path> find_executable(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        return is_executable_file(program) ? std::optional<fs::path>(program) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fallback is for an unset PATH only. A PATH set to nothing is one empty entry, which
    // means the working directory.
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry stands for the working directory: "/usr/bin::/bin" tries /usr/bin, then
        // ".", then /bin. The first match wins.
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
        if (is_executable_file(candidate)) return candidate;
        // Must come before `start` moves on: npos + 1 wraps to 0, and the search would begin again
        // without end.
        if (end == std::string::npos) return std::nullopt;
        start = end + 1;
    }
}

// Returns the reason the folder cannot be used, or nothing when it can. For /a/b/c where only /a
// exists, the permissions of /a decide.
std::optional<std::string> unwritable(const fs::path& folder) {
    std::error_code ec;
    // Made absolute so that the climb below goes through real parents up to the root instead of
    // running out of a relative path.
    fs::path at = fs::absolute(folder, ec);
    if (ec) return ec.message();
    // The folder, or the nearest existing folder above it, which start-up would create it in.
    while (!fs::exists(at, ec)) {
        // The root is its own parent, so without this test the climb would not end.
        if (!at.has_parent_path() || at.parent_path() == at) return std::string("no folder above it exists");
        at = at.parent_path();
    }
    // A plain file in the way, at the folder itself or above it, is caught here.
    if (!fs::is_directory(at, ec)) return at.string() + " is not a folder";
    // Creating an entry in a directory takes both write and search permission.
    if (::access(at.c_str(), W_OK | X_OK) != 0) return at.string() + ": " + quorvin_core::os_error_text(errno);
    return std::nullopt;
}

// Nothing is returned both when there is room and when the space cannot be measured. As in
// unwritable(), a folder that does not exist yet is judged by its nearest existing parent.
std::optional<std::string> short_of_space(const fs::path& folder) {
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    while (!ec && !fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
    fs::space_info space = fs::space(at, ec);
    if (ec) return std::nullopt;  // nothing to measure: start-up names the folder if it cannot be used
    // A day of photos: what the last 24 hours wrote, in the folder and its outbox.
    uint64_t day = 0;
    // Taken from the file clock, so it compares directly with last_write_time without conversion.
    auto since = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // The iterator does not go into subfolders, so the outbox is listed separately and its photos
    // are not counted twice.
    for (const fs::path& dir : {folder, folder / "outbox"}) {
        // A folder that does not exist sets `ec`, which ends the loop at once and adds nothing to
        // the total.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".jpg" || !it->is_regular_file(ec)) continue;
            if (it->last_write_time(ec) >= since) day += it->file_size(ec);
        }
        ec.clear();
    }
    // The margin is the least that is asked for, so a new folder without photos is measured too.
    // With 700 MB written in the last day, a smaller margin and 650 MB available, the warning is
    // given.
    uint64_t need = std::max<uint64_t>(day, DAY_OF_PHOTOS_MARGIN);
    if (space.available >= need) return std::nullopt;
    // Megabytes of a million bytes: 52,428,800 bytes are shown as 52.4 MB.
    return fmt::format("has {:.1f} MB free, less than a day of photos ({:.1f} MB{}): set photo_retention_days or free "
                       "space, or photos will wait in memory",
                       space.available / 1e6, need / 1e6, day >= DAY_OF_PHOTOS_MARGIN ? " written in the last 24 h" : "");
}

// A new Check for each call, so findings do not carry over from an earlier one.
int run(std::ostream& out) { return Check(out).run(); }

}  // namespace halvo::check
