// Dynamic configuration registry: globals, JSON views, updates and saving.
#include "quorvin_config/dyn_config.hpp"

#include <fstream>
#include <mutex>

#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/files.hpp"
#include "quorvin_utils/json.hpp"

namespace quorvin_config::dyn_config {

void to_json(Json& j, const Widget& w) { j = Json{{"widget_type", w.widget_type}, {"options", w.options}}; }

ShardedMap<ValueSet>& DYN_CONFIG() {
    static ShardedMap<ValueSet> m;
    return m;
}
ShardedMap<Serializer>& DYN_CONFIG_SERIALIZER() {
    static ShardedMap<Serializer> m;
    return m;
}
ShardedMap<Deserializer>& DYN_CONFIG_DESERIALIZER() {
    static ShardedMap<Deserializer> m;
    return m;
}
ShardedMap<Widget>& WIDGETS() {
    static ShardedMap<Widget> m;
    return m;
}
ShardedMap<Acceptor>& DYN_CONFIG_ACCEPTOR() {
    static ShardedMap<Acceptor> m;
    return m;
}

namespace {
struct SavePath {
    std::shared_mutex mutex;
    std::optional<std::filesystem::path> path;
};
SavePath& SAVE_PATH() {
    static SavePath p;
    return p;
}

struct Checks {
    std::mutex mutex;
    std::vector<UpdateCheck> all;
};
Checks& CHECKS() {
    static Checks c;
    return c;
}

// Saved settings longer than this are not ours.
constexpr size_t MAX_SAVED_BYTES = 1 << 20;

Json value_of(const std::string& key) {
    return DYN_CONFIG().with_shared(key, [&](const ValueSet* vs) {
        if (!vs) return Json(nullptr);
        return DYN_CONFIG_SERIALIZER().with_shared(key,
                                                   [&](const Serializer* s) { return s ? (*s)(*vs) : Json(nullptr); });
    });
}
}  // namespace

Json json_map() {
    std::map<std::string, Json> out;
    DYN_CONFIG().for_each([&](const std::string& key, const ValueSet& vs) {
        Json value =
            DYN_CONFIG_SERIALIZER().with_shared(key, [&](const Serializer* s) { return s ? (*s)(vs) : Json(nullptr); });
        out[key] = Json{{"value", std::move(value)}};
    });
    return Json(out);
}

Json get_widgets() {
    std::map<std::string, Json> out;
    for (const std::string& key : WIDGETS().keys()) {
        Widget w = WIDGETS().with_shared(key, [](const Widget* w) { return w ? *w : Widget{}; });
        out[key] = w;
    }
    return Json(out);
}

void update_dyn_config(std::map<std::string, Json> settings) {
    for (const auto& entry : settings) {
        const std::string& key = entry.first;
        const Json& value = entry.second;
        auto des = DYN_CONFIG_DESERIALIZER().with_shared(
            key, [](const Deserializer* d) { return d ? *d : Deserializer{nullptr}; });
        if (!des) continue;
        DYN_CONFIG().with_exclusive(key, [&](ValueSet* current) {
            if (current) *current = des(value, *current);
            return 0;
        });
    }
}

void set_save_path(std::optional<std::filesystem::path> path) {
    std::unique_lock lock(SAVE_PATH().mutex);
    SAVE_PATH().path = std::move(path);
}

std::optional<std::filesystem::path> save_path() {
    std::shared_lock lock(SAVE_PATH().mutex);
    return SAVE_PATH().path;
}

void add_update_check(UpdateCheck check) {
    std::lock_guard lock(CHECKS().mutex);
    CHECKS().all.push_back(std::move(check));
}

std::optional<Refusal> update_checked(const std::map<std::string, Json>& settings, std::string_view origin) {
    for (const auto& entry : settings) {
        const std::string& key = entry.first;
        Acceptor accepts = DYN_CONFIG_ACCEPTOR().with_shared(key, [](const Acceptor* a) { return a ? *a : nullptr; });
        bool known = DYN_CONFIG().with_shared(key, [](const ValueSet* vs) { return vs != nullptr; });
        if (!accepts || !known) return Refusal{key, "no such setting"};
        if (!accepts(entry.second)) {
            return Refusal{key, quorvin_utils::json::compact(entry.second) + " is not a value of this setting's type"};
        }
    }
    std::vector<UpdateCheck> checks;
    {
        std::lock_guard lock(CHECKS().mutex);
        checks = CHECKS().all;
    }
    for (const auto& check : checks) {
        if (auto refusal = check(settings)) return refusal;
    }
    auto log = quorvin_core::log::get("quorvin_config::dyn_config");
    for (const auto& entry : settings) {
        Json before = value_of(entry.first);
        update_dyn_config({entry});
        Json after = value_of(entry.first);
        if (before != after) {
            log->info("Setting {} changed from {} to {} ({})", entry.first, quorvin_utils::json::compact(before),
                      quorvin_utils::json::compact(after), origin);
        }
    }
    return std::nullopt;
}

Json values() {
    std::map<std::string, Json> out;
    for (const std::string& key : DYN_CONFIG().keys()) out[key] = value_of(key);
    return Json(out);
}

void save_values() {
    auto path = save_path();
    if (!path) return;
    quorvin_utils::files::write_atomically(*path, quorvin_utils::json::compact(values()));
}

void load_values(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    try {
        Json saved = quorvin_utils::json::parse(quorvin_utils::files::read_limited(path, MAX_SAVED_BYTES),
                                                {.max_bytes = MAX_SAVED_BYTES, .unique_keys = true});
        if (!saved.is_object()) quorvin_core::fail("not a JSON object");
        if (auto refusal = update_checked(saved.get<std::map<std::string, Json>>(), "saved in " + path.string())) {
            quorvin_core::fail(refusal->key + ": " + refusal->why);
        }
    } catch (...) {
        quorvin_core::fail("Cannot apply the saved settings " + path.string());
    }
}

void save(std::map<std::string, Json> settings) {
    std::shared_lock lock(SAVE_PATH().mutex);
    if (!SAVE_PATH().path) return;
    const auto& path = *SAVE_PATH().path;
    quorvin_core::log::get("quorvin_config::dyn_config")->info("Saving dyn config to {}", config_utils::quoted(path));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << Json(settings).dump();
}

}  // namespace quorvin_config::dyn_config
