// Photos erased on request (a visitor asks for theirs to be deleted; an event has ended): the
// request's reading, and the erasures the process remembers, so that what still holds a
// picture of an erased photo (the interaction's kept photo, the live view's last photo) lets
// go of it instead of showing or sending it again.
//
// The NATS request {"command": "erase", "payload": {"uuid": "<photo uuid>"}} erases that
// photo (its session's), {"payload": {"before": "<RFC 3339 time>"}} every photo made before
// that time; the tracker removes them from its memory, the outbox and the photo folder
// (tracker.hpp: Track::Erase).
#pragma once

#include <filesystem>
#include <string>

#include "quorvin_core/expected.hpp"
#include "quorvin_networking/outbox.hpp"

namespace quorvin_networking::erasure {

// An erase request's payload, or why it is none: exactly one of "uuid" (canonical, lower
// case) and "before" (RFC 3339: 2026-12-18T18:00:00Z, with a fraction or an offset).
quorvin_core::Expected<outbox::Erasure> parse(const outbox::Json& payload);

// An RFC 3339 time; nothing when the text is not one.
std::optional<std::filesystem::file_time_type> rfc3339(const std::string& text);

// Remembers an erasure for the process's life (the last 1,000).
void remember(const outbox::Erasure& erasure);
// True when a remembered erasure covers the photo of `id` made at `made`.
bool erased(const webapi::Uuid& id, std::filesystem::file_time_type made);

}  // namespace quorvin_networking::erasure
