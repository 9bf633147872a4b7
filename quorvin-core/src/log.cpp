// Logger registry with prefix-matching level directives.
#include "quorvin_core/log.hpp"

#include "quorvin_core/mutex.hpp"
#include "quorvin_core/trim.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quorvin_core::log {

namespace {

// Upper-case level names: TRACE DEBUG INFO WARN ERROR.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    // The level's number is the index, so the names must stay in the order of spdlog's level enum,
    // from trace at 0 to off at 6.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};
        auto n = names[static_cast<size_t>(msg.level)];
        dest.append(n.data(), n.data() + n.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    // The trailing %c catches anything after the second number: "8:123" converts two fields and
    // passes, "8:123x" converts three and "8:" one, and both are refused.
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    // The variable is inherited even when descriptor 2 has since been redirected, so its presence
    // alone proves nothing; both numbers must match the open stream.
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// The journal's priority of a level, in the "<N>" form that systemd reads at the start of
// a line on a stream it collects: error 3, warning 4, information 6, debug 7.
constexpr std::string_view PRIORITIES[] = {"<7>", "<7>", "<6>", "<4>", "<3>", "<2>", "<6>"};

class JournalPriorityFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto p = PRIORITIES[static_cast<size_t>(msg.level)];
        dest.append(p.data(), p.data() + p.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriorityFlag>(); }
};

// The message for the journal: a line break inside it (outside text may hold one) starts a
// line of its own, which carries the same priority.
class JournalMessageFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        auto p = PRIORITIES[static_cast<size_t>(msg.level)];
        std::string_view text(msg.payload.data(), msg.payload.size());
        // The %J flag has already marked the first line, so a prefix is added only after each
        // break: "a\nb" at error level becomes "a\n<3>b". Without it the journal would file the
        // second line under its default priority.
        for (size_t at; (at = text.find('\n')) != std::string_view::npos; text.remove_prefix(at + 1)) {
            dest.append(text.data(), text.data() + at + 1);
            dest.append(p.data(), p.data() + p.size());
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalMessageFlag>(); }
};

struct Registry {
    Mutex mutex;
    std::string directives GUARDED_BY(mutex);
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;  // set once, then thread-safe itself
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers GUARDED_BY(mutex);

    // Runs inside the initialisation of the static in registry(), before another thread can reach
    // the object, so `directives` is set here without the mutex.
    Registry() {
        const char* env = std::getenv("SPDLOG_LEVEL");
        directives = env ? env : "";
        sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        // Flags must be added before set_pattern, which compiles the pattern with the flags known
        // at that moment. The 'L' here takes the place of spdlog's own one-letter level.
        formatter->add_flag<LevelFlag>('L');
        formatter->add_flag<JournalPriorityFlag>('J');
        formatter->add_flag<JournalMessageFlag>('q');
        formatter->set_pattern(stderr_is_journal() ? "%J%Y-%m-%dT%H:%M:%S.%fZ %L %n %q"
                                                   : "%Y-%m-%dT%H:%M:%S.%fZ %L %n %v");
        sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // The dist sink hands a clone of the formatter to each sink it holds at this moment, so
        // the standard error sink has to be added first. A sink that add_sink brings later keeps
        // its own format.
        sink->set_formatter(std::move(formatter));
    }
};

// Built on first use, and the language lets only one thread build it, so loggers can be fetched
// even during static initialisation.
Registry& registry() {
    static Registry r;
    return r;
}

// Ignores case ("INFO" equals "info") but not surrounding space, which callers trim first. `out`
// is left untouched when the text names no level.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
    static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"off", spdlog::level::off},
    };
    for (auto& [name, level] : names) {
        if (text.size() == name.size()) {
            bool same = true;
            for (size_t i = 0; i < text.size(); ++i) {
                if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) same = false;
            }
            if (same) {
                out = level;
                return true;
            }
        }
    }
    return false;
}

// A directive for `prefix` covers the target itself and every target below it.
bool covers(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    // The "::" test keeps a directive from matching half a name: "quorvin_image" covers
    // "quorvin_image::ffmpeg" but not "quorvin_images".
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

spdlog::level::level_enum level_for(std::string_view directives, std::string_view target) {
    spdlog::level::level_enum result = spdlog::level::err;
    // Length of the best matching target name plus one; 0 means that only bare levels have counted
    // so far. With "info,a=debug,warn" and target "a::b", info is taken first, a=debug raises best
    // to 2, and the later warn no longer applies.
    size_t best = 0;
    while (!directives.empty()) {
        size_t comma = directives.find(',');
        std::string_view d = quorvin_core::trim(directives.substr(0, comma));
        // npos + 1 wraps to 0, which would return the same text and loop forever, so the last
        // directive is handled apart.
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (d.empty()) continue;
        size_t eq = d.find('=');
        spdlog::level::level_enum level;
        if (eq == std::string_view::npos) {
            if (parse_level(d, level)) {
                if (best == 0) result = level;
            }
            continue;
        }
        std::string_view name = quorvin_core::trim(d.substr(0, eq));
        // An unknown level drops this directive alone; the rest of the string still counts.
        if (!parse_level(quorvin_core::trim(d.substr(eq + 1)), level)) continue;
        // The comparison is strict, so of two directives for the same name the first holds:
        // "a=info,a=debug" gives info. Among bare levels the last one does.
        if (covers(name, target) && name.size() + 1 > best) {
            best = name.size() + 1;
            result = level;
        }
    }
    return result;
}

void init() { (void)registry(); }

void fatal_to_stderr(std::string_view text) {
    static const bool journal = stderr_is_journal();
    std::string out = journal ? "<3>" : "";
    for (char c : text) {
        out += c;
        if (c == '\n' && journal) out += "<3>";
    }
    out += '\n';
    // The text is assembled first and written in one call, because stdio locks the stream per call
    // and other stdio output could otherwise land between its lines.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void set_directives(std::string directives) {
    Registry& r = registry();
    MutexLock lock(r.mutex);
    r.directives = std::move(directives);
    // Callers keep shared pointers to these same loggers, so the new levels reach those already
    // handed out.
    for (auto& [name, logger] : r.loggers) logger->set_level(level_for(r.directives, name));
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sink->add_sink(std::move(sink)); }
// Matches by pointer, so pass the very sink that was given to add_sink. The dist sink does its own
// locking, which is why neither call takes the registry's mutex.
void remove_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sink->remove_sink(sink); }

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    Registry& r = registry();
    // Held from the lookup to the insertion, so two threads asking for a new target at once get
    // the same logger, and set_directives cannot slip in between and miss it.
    MutexLock lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    // Every logger writes to the one shared sink, so a sink added later also receives lines from
    // loggers that already exist.
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(level_for(r.directives, target));
    // Flushes after every line written, so none waits in a buffer if the process ends abruptly.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace quorvin_core::log
