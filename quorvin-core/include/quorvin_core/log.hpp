// Logging: one spdlog logger per target (module path), filtered by SPDLOG_LEVEL.
//
// SPDLOG_LEVEL holds comma-separated directives: a bare level ("info") sets the default,
// "target=level" sets the level of that target and every target below it
// ("quorvin_image=debug" covers "quorvin_image::ffmpeg::input"). The longest matching
// directive wins. Without the variable only errors are written. Lines go to standard error:
// UTC time stamp, level, target, message. When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode, as systemd sets it), each line starts with its
// level as the journal's priority ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug), so
// that `journalctl -p warning` shows warnings and errors only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace quorvin_core::log {

// Reads SPDLOG_LEVEL once; later calls do nothing. get() calls it on first use too.
void init();

// The logger of a target such as "quorvin_core::supervisor". Cached; safe from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the directives (as SPDLOG_LEVEL would) for every logger, existing and future.
void set_directives(std::string directives);

// Adds a sink that receives every line written from now on (tests read the log through it).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// True when standard error is the stream that JOURNAL_STREAM names.
bool stderr_is_journal();

// Writes the line that says why the process ends (a worker's failure, a start-up that
// cannot go on) to standard error, outside the loggers' filter; under the journal each of
// its lines carries the error priority "<3>".
void fatal_to_stderr(std::string_view text);

// The level a target gets from a directive string (exposed for tests).
spdlog::level::level_enum level_for(std::string_view directives, std::string_view target);

}  // namespace quorvin_core::log
