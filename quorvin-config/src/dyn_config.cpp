// Dynamic configuration registry: globals, JSON views, updates and saving.
#include "quorvin_config/dyn_config.hpp"

#include <fstream>
#include <mutex>

#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/log.hpp"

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

namespace {
struct SavePath {
    std::shared_mutex mutex;
    std::optional<std::filesystem::path> path;
};
SavePath& SAVE_PATH() {
    static SavePath p;
    return p;
}
}  // namespace

Json json_map() {
    std::map<std::string, Json> out;
    DYN_CONFIG().for_each([&](const std::string& key, const ValueSet& vs) {
        Json value = DYN_CONFIG_SERIALIZER().with_shared(
            key, [&](const Serializer* s) { return s ? (*s)(vs) : Json(nullptr); });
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

void save(std::map<std::string, Json> settings) {
    std::shared_lock lock(SAVE_PATH().mutex);
    if (!SAVE_PATH().path) return;
    const auto& path = *SAVE_PATH().path;
    quorvin_core::log::get("quorvin_config::dyn_config")
        ->info("Saving dyn config to {}", config_utils::quoted(path));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << Json(settings).dump();
}

}  // namespace quorvin_config::dyn_config
