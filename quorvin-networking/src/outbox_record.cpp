// The outbox's record files: an entry as JSON text, and back (only in this version's shape).
#include "quorvin_networking/outbox.hpp"

#include <algorithm>
#include <cctype>

#include "quorvin_utils/json.hpp"

namespace quorvin_networking::outbox {

namespace {
// parse_record refuses a record that carries any other number, or none, so raising this makes the
// records already on disk unreadable. The refusal's text spells out the 1 by hand and has to
// follow.
constexpr int RECORD_VERSION = 1;

// A moment as nanoseconds since 1970 (the record's "made_ns"), and back.
int64_t unix_ns(std::filesystem::file_time_type t) {
    // The file clock's epoch is left to the library, so its raw count cannot be stored: to_sys
    // moves the moment onto the system clock, which counts from 1970.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
}
std::filesystem::file_time_type from_unix_ns(int64_t ns) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns)));
}
}  // namespace

// An empty string is refused separately because all_of holds for an empty range. The cast matters:
// isdigit is undefined for a negative char, which a byte above 127 can be.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The entry's seq is not written into the text; parse_record gets it from its caller.
std::string record_text(const Entry& entry) {
    Json j = {{"version", RECORD_VERSION}};
    if (const Photo* p = photo_of(entry)) {
        j["kind"] = "photo";
        j["uuid"] = p->fields.uuid.text();
        j["date"] = p->date;
        // Written even when there is no code, as null, which parse_record reads back as no code.
        // The other optional fields are left out instead.
        j["access_code"] = p->fields.access_code ? Json(*p->fields.access_code) : Json(nullptr);
        if (p->fields.extra) j["extra"] = *p->fields.extra;
        if (p->fields.email) j["email"] = {{"to", p->fields.email->to}, {"template_id", p->fields.email->template_id}};
        if (p->fields.idempotency_key) j["idempotency_key"] = p->fields.idempotency_key->text();
        if (p->made) j["made_ns"] = unix_ns(*p->made);
        if (p->handed) j["handed"] = true;
    } else {
        const Event& e = std::get<Event>(entry.what);
        j["kind"] = "event";
        j["name"] = e.name;
        j["meta"] = e.meta;
        if (e.idempotency_key) j["idempotency_key"] = e.idempotency_key->text();
    }
    return quorvin_utils::json::compact(j);
}

// Text that cannot be parsed comes back as a failure with its reason, not as an exception.
quorvin_core::Expected<Entry> parse_record(std::string_view text, uint64_t seq) {
    using quorvin_core::failure;
    Json j;
    try {
        j = quorvin_utils::json::parse(text, {.max_bytes = MAX_RECORD_BYTES, .unique_keys = true});
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    // Gives null both for a missing key and for a value that is no string. The pointer leads into
    // j, so j must not change while it is in use.
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    // The test for an object comes first, since value() throws on any other JSON type.
    if (!j.is_object() || j.value("version", Json()) != RECORD_VERSION)
        return failure("not an outbox record of version 1");
    const std::string* kind = text_of("kind");
    Entry entry;
    entry.seq = seq;
    // Sent as a header: only its canonical form is accepted.
    std::optional<webapi::Uuid> key;
    // Presence is tested apart from text_of, so that a missing key is accepted while one of the
    // wrong type refuses the record.
    if (j.contains("idempotency_key")) {
        const std::string* text = text_of("idempotency_key");
        webapi::Uuid parsed;
        if (!text || !webapi::Uuid::parse(*text, parsed)) return failure("a record with an unreadable idempotency key");
        key = parsed;
    }
    if (kind && *kind == "event") {
        const std::string* name = text_of("name");
        if (!name || !j.contains("meta")) return failure("an event record without name or meta");
        // Only the presence of meta was checked, so any JSON value passes, null included.
        entry.what = Event{*name, j["meta"], key};
        return entry;
    }
    if (!kind || *kind != "photo") return failure("a record of an unknown kind");
    const std::string* uuid = text_of("uuid");
    const std::string* date = text_of("date");
    Photo p;
    // Both become part of a file name: only their canonical forms are accepted.
    if (!uuid || !webapi::Uuid::parse(*uuid, p.fields.uuid) || !date || date->size() != 8 || !all_digits(*date))
        return failure("a photo record without a valid uuid and date");
    p.date = *date;
    if (const std::string* code = text_of("access_code")) p.fields.access_code = *code;
    p.fields.idempotency_key = key;
    // An integer above the signed 64-bit maximum turns negative in get<int64_t>, and the test
    // below refuses it too.
    if (j.contains("made_ns")) {
        // Within the clocks' 64 bits of nanoseconds, from 1970 on.
        if (!j["made_ns"].is_number_integer() || j["made_ns"].get<int64_t>() < 0)
            return failure("a photo record with an unreadable time of making");
        p.made = from_unix_ns(j["made_ns"].get<int64_t>());
    }
    if (j.contains("handed")) {
        if (!j["handed"].is_boolean()) return failure("a photo record with an unreadable delivery mark");
        p.handed = j["handed"].get<bool>();
    }
    if (j.contains("extra")) p.fields.extra = j["extra"];
    // An e-mail that is no object is passed over, but an object must hold both strings: a missing
    // one defaults to null and fails the same test as a mistyped one.
    if (auto it = j.find("email"); it != j.end() && it->is_object()) {
        const Json& m = *it;
        if (!m.value("to", Json()).is_string() || !m.value("template_id", Json()).is_string())
            return failure("a photo record with an unreadable e-mail");
        p.fields.email = webapi::Email{m["to"].get<std::string>(), m["template_id"].get<std::string>()};
    }
    entry.what = std::move(p);
    return entry;
}

}  // namespace quorvin_networking::outbox
