// Dynamic configuration registry: globals, JSON views, updates and saving.
#include "quorvin_config/dyn_config.hpp"

#include <fstream>

#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/files.hpp"
#include "quorvin_utils/json.hpp"

namespace quorvin_config::dyn_config {

// Keeps the settings registry and moves values between it, JSON and the save file. update_checked
// is the checked way in: under the update lock it tests every value, runs the registered checks,
// applies the settings one by one through update_dyn_config and then calls the listeners.
// load_values feeds the save file through that same path, and save_values writes the current
// values back. Locks are taken in one order, the update lock first and then a shard's lock or the
// registry's own mutex.
void to_json(Json& j, const Widget& w) { j = Json{{"widget_type", w.widget_type}, {"options", w.options}}; }

std::optional<std::filesystem::path> Registry::save_path() const {
    quorvin_core::MutexLock lock(mutex_);
    return save_path_;
}
void Registry::set_save_path(std::optional<std::filesystem::path> path) {
    quorvin_core::MutexLock lock(mutex_);
    save_path_ = std::move(path);
}
void Registry::add_check(UpdateCheck check) {
    quorvin_core::MutexLock lock(mutex_);
    checks_.push_back(std::move(check));
}
void Registry::add_listener(UpdateListener listener) {
    quorvin_core::MutexLock lock(mutex_);
    listeners_.push_back(std::move(listener));
}
// Returns a copy, so the checks run without `mutex_` held and may themselves call functions that
// take it, such as save_path().
std::vector<UpdateCheck> Registry::checks() const {
    quorvin_core::MutexLock lock(mutex_);
    return checks_;
}
std::vector<UpdateListener> Registry::listeners() const {
    quorvin_core::MutexLock lock(mutex_);
    return listeners_;
}
// Waits for a running update to finish, then empties the shards and the rest. Taking `update_`
// before `mutex_` matches update_checked, which calls checks() while holding the update lock; the
// reverse order could deadlock.
void Registry::clear() {
    quorvin_core::MutexLock updating(update_);
    ShardedMap<Setting>::clear();
    quorvin_core::MutexLock lock(mutex_);
    save_path_.reset();
    checks_.clear();
    listeners_.clear();
}

Registry& DYN_CONFIG() {
    static Registry registry;
    return registry;
}

namespace {

// Saved settings longer than this are not ours.
constexpr size_t MAX_SAVED_BYTES = 1 << 20;

// Null stands both for an unknown key and for a setting without a serializer. The serializer runs
// under the shard's shared lock, so it must not change settings.
Json value_of(const std::string& key) {
    return DYN_CONFIG().with_shared(key, [&](const Setting* s) {
        return s && s->serializer ? s->serializer(s->value) : Json(nullptr);
    });
}
}  // namespace

// Shards are locked in turn, so an update running at the same time may show in some entries and
// not in others.
Json json_map() {
    std::map<std::string, Json> out;
    DYN_CONFIG().for_each([&](const std::string& key, const Setting& s) {
        out[key] = Json{{"value", s.serializer ? s.serializer(s.value) : Json(nullptr)}};
    });
    return Json(out);
}

Json get_widgets() {
    std::map<std::string, Json> out;
    DYN_CONFIG().for_each([&](const std::string& key, const Setting& s) { out[key] = s.widget; });
    return Json(out);
}

// The exclusive lock keeps get_widgets() from reading a widget while it is being replaced.
bool set_widget(const std::string& key, Widget widget) {
    return DYN_CONFIG().with_exclusive(key, [&](Setting* s) {
        if (s) s->widget = std::move(widget);
        return s != nullptr;
    });
}

// Takes no update lock and runs no checks or listeners, so it also serves as the applying step
// inside update_checked. Each value is replaced under its shard's exclusive lock; a deserializer
// made by register_setting returns the current value when the JSON does not fit.
void update_dyn_config(std::map<std::string, Json> settings) {
    for (const auto& entry : settings) {
        const Json& value = entry.second;
        DYN_CONFIG().with_exclusive(entry.first, [&](Setting* current) {
            if (current && current->deserializer) current->value = current->deserializer(value, current->value);
            return 0;
        });
    }
}

void set_save_path(std::optional<std::filesystem::path> path) { DYN_CONFIG().set_save_path(std::move(path)); }

std::optional<std::filesystem::path> save_path() { return DYN_CONFIG().save_path(); }

void add_update_check(UpdateCheck check) { DYN_CONFIG().add_check(std::move(check)); }

void add_update_listener(UpdateListener listener) { DYN_CONFIG().add_listener(std::move(listener)); }

Checked update_checked(const std::map<std::string, Json>& settings, std::string_view origin) {
    using quorvin_core::failure;
    Registry& registry = DYN_CONFIG();
    // One update at a time: checked against the values in force, and applied whole before
    // the next one is checked.
    quorvin_core::MutexLock updating(registry.update_lock());
    for (const auto& [key, value] : settings) {
        // The function pointer is copied out, so the value is tested after the shard's lock is
        // released.
        Acceptor accepts = registry.with_shared(key, [](const Setting* s) { return s ? s->accepts : nullptr; });
        if (!accepts) return failure(Refusal{key, "no such setting"});
        if (!accepts(value)) {
            return failure(
                Refusal{key, quorvin_utils::json::compact(value) + " is not a value of this setting's type"});
        }
    }
    // Runs after every key and type has passed, so a check can rely on the JSON kinds it gets.
    // Checks and listeners run with the update lock held and must not call update_checked, which
    // takes it again; get<T> is fine, as no shard lock is held.
    for (const auto& check : registry.checks()) {
        if (Checked checked = check(settings); !checked) return checked;
    }
    auto log = quorvin_core::log::get("quorvin_config::dyn_config");
    // Settings change one at a time and get<T> does not take the update lock, so a reader may
    // briefly see the first of two settings new and the second still old.
    for (const auto& entry : settings) {
        Json before = value_of(entry.first);
        update_dyn_config({entry});
        Json after = value_of(entry.first);
        // Compares the stored values rather than the request, so setting a value to what it
        // already is logs nothing.
        if (before != after) {
            log->info("Setting {} changed from {} to {} ({})", entry.first, quorvin_utils::json::compact(before),
                      quorvin_utils::json::compact(after), origin);
        }
    }
    // Listeners come last and so find every new value in place. They get the whole update,
    // including settings whose value stayed the same.
    for (const auto& listener : registry.listeners()) listener(settings);
    return {};
}

Json values() {
    std::map<std::string, Json> out;
    // The keys are collected first, and value_of then locks the shard again for each one, so no
    // lock is held across the whole walk.
    for (const std::string& key : DYN_CONFIG().keys()) out[key] = value_of(key);
    return Json(out);
}

void save_values() {
    auto path = save_path();
    if (!path) return;
    quorvin_utils::files::write_atomically(*path, quorvin_utils::json::compact(values()));
}

// Settings and their checks must be registered before this call: a saved key that is not yet known
// refuses the whole file, and a check added later has not seen the values.
void load_values(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    try {
        // Repeated keys are refused, because otherwise one of two values for the same setting
        // would win unnoticed.
        Json saved = quorvin_utils::json::parse(quorvin_utils::files::read_limited(path, MAX_SAVED_BYTES),
                                                {.max_bytes = MAX_SAVED_BYTES, .unique_keys = true});
        if (!saved.is_object()) quorvin_core::fail("not a JSON object");
        if (Checked applied = update_checked(saved.get<std::map<std::string, Json>>(), "saved in " + path.string());
            !applied) {
            // Turns the refusal into an exception, which the handler below wraps in a message
            // naming the file.
            quorvin_core::fail(applied.error().key + ": " + applied.error().why);
        }
    } catch (...) {
        quorvin_core::fail("Cannot apply the saved settings " + path.string());
    }
}

// Writes the map it is given, not the registry's current values, and applies nothing. Without a
// save path it returns before logging.
void save(std::map<std::string, Json> settings) {
    auto saved_to = save_path();
    if (!saved_to) return;
    const auto& path = *saved_to;
    quorvin_core::log::get("quorvin_config::dyn_config")->info("Saving dyn config to {}", config_utils::quoted(path));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << Json(settings).dump();
}

}  // namespace quorvin_config::dyn_config
