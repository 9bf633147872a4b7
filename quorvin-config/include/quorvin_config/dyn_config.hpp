// Dynamic configuration: the process-wide registry of run-time settings.
//
// Each setting has a name, a typed value set, JSON conversions and a Widget for a remote
// editor. Readers on any thread use get<T>(key) with their own default; remote control
// changes settings with update_checked (all or nothing, checked, logged). The one map of settings is sharded with a
// reader-writer lock per shard; a read holds one shard's lock, and whole updates are
// applied one at a time.
#pragma once

#include <any>
#include <array>
#include <cmath>
#include <limits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorvin_core/expected.hpp"
#include "quorvin_core/mutex.hpp"

namespace quorvin_config::dyn_config {

using Json = nlohmann::json;  // objects keep their members in ascending key order

struct Widget {
    std::string widget_type = "text";
    Json options = nullptr;
};
void to_json(Json& j, const Widget& w);

// At most one value per value type.
class ValueSet {
public:
    template <typename T>
    const T* get() const {
        auto it = values_.find(typeid(T));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <typename T>
    void set(T value) {
        values_[typeid(T)] = std::move(value);
    }

private:
    std::map<std::type_index, std::any> values_;
};

using Serializer = Json (*)(ValueSet);
using Deserializer = ValueSet (*)(const Json&, const ValueSet&);
// True when a JSON value is one that the setting can take (its kind and range).
using Acceptor = bool (*)(const Json&);

// A hash map split into shards, each behind its own reader-writer lock.
template <typename V>
class ShardedMap {
public:
    template <typename F>
    auto with_shared(const std::string& key, F f) const {
        const Shard& s = shard(key);
        quorvin_core::ReaderLock lock(s.mutex);
        auto it = s.map.find(key);
        return f(it == s.map.end() ? nullptr : &it->second);
    }
    template <typename F>
    auto with_exclusive(const std::string& key, F f) {
        Shard& s = shard(key);
        quorvin_core::WriterLock lock(s.mutex);
        auto it = s.map.find(key);
        return f(it == s.map.end() ? nullptr : &it->second);
    }
    void insert(const std::string& key, V value) {
        Shard& s = shard(key);
        quorvin_core::WriterLock lock(s.mutex);
        s.map.insert_or_assign(key, std::move(value));
    }
    // Calls f(key, value) for every entry, holding each shard's shared lock in turn.
    template <typename F>
    void for_each(F f) const {
        for (const Shard& s : shards_) {
            quorvin_core::ReaderLock lock(s.mutex);
            for (auto& [k, v] : s.map) f(k, v);
        }
    }
    void clear() {
        for (Shard& s : shards_) {
            quorvin_core::WriterLock lock(s.mutex);
            s.map.clear();
        }
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for_each([&](const std::string& k, const V&) { out.push_back(k); });
        return out;
    }

private:
    struct Shard {
        mutable quorvin_core::SharedMutex mutex;
        std::unordered_map<std::string, V> map GUARDED_BY(mutex);
    };
    Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
    const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

// Why an update was refused, and which key it names.
struct Refusal {
    std::string key;
    std::string why;
};
// An update checked (or applied): success, or the refusal.
using Checked = quorvin_core::Expected<void, Refusal>;
// A check of a whole update before it applies, registered by the owner of a group of
// settings (the video crop checks its three together). It gets the update's values for the
// registered keys and reads the current value of the others with get<T>.
using UpdateCheck = std::function<Checked(const std::map<std::string, Json>& update)>;
// One setting: its current value, its JSON conversions, the values it accepts and its
// widget for a remote editor.
struct Setting {
    ValueSet value;
    Serializer serializer = nullptr;
    Deserializer deserializer = nullptr;
    Acceptor accepts = nullptr;
    Widget widget;
};

// Called after an update changed settings (under the update lock), with the keys it named.
using UpdateListener = std::function<void(const std::map<std::string, Json>& update)>;

// The registry: one map of settings, the save file, and the checks and listeners of whole
// updates. Updates are applied one at a time, under one lock.
class Registry : public ShardedMap<Setting> {
public:
    std::optional<std::filesystem::path> save_path() const;
    void set_save_path(std::optional<std::filesystem::path> path);
    void add_check(UpdateCheck check);
    void add_listener(UpdateListener listener);
    std::vector<UpdateCheck> checks() const;
    std::vector<UpdateListener> listeners() const;
    // Held while an update is checked and applied.
    quorvin_core::Mutex& update_lock() RETURN_CAPABILITY(update_) { return update_; }
    // Forgets every setting, check and listener, and the save file (tests).
    void clear();

private:
    mutable quorvin_core::Mutex mutex_;
    quorvin_core::Mutex update_;  // held while an update is checked and applied
    std::optional<std::filesystem::path> save_path_ GUARDED_BY(mutex_);
    std::vector<UpdateCheck> checks_ GUARDED_BY(mutex_);
    std::vector<UpdateListener> listeners_ GUARDED_BY(mutex_);
};

Registry& DYN_CONFIG();

// The current value of type T of a setting, or nothing.
template <typename T>
std::optional<T> get(const std::string& key) {
    return DYN_CONFIG().with_shared(key, [](const Setting* s) -> std::optional<T> {
        if (!s) return std::nullopt;
        const T* v = s->value.template get<T>();
        return v ? std::optional<T>(*v) : std::nullopt;
    });
}

// Every setting as {"key": {"value": ...}} (null without a serializer).
Json json_map();
// Every registered widget as {"key": Widget}.
Json get_widgets();
// Replaces the widget of a registered setting (its ranges follow what they describe);
// false when no such setting is registered.
bool set_widget(const std::string& key, Widget widget);
// Applies each setting that has a deserializer and a current value; others are dropped.
void update_dyn_config(std::map<std::string, Json> settings);
// Writes the settings as compact JSON to the save path, when one is set. Failures are ignored.
void save(std::map<std::string, Json> settings);
void set_save_path(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> save_path();

void add_update_check(UpdateCheck check);
// Tells `listener` of every update that update_checked applied (the crop republishes itself).
void add_update_listener(UpdateListener listener);

// Applies every setting of `settings` or none: an unknown key, a value of the wrong kind
// or out of its type's range, or a refusal of a registered check refuses the whole update
// and nothing changes. Each change is logged at info, with `origin` (who asked).
Checked update_checked(const std::map<std::string, Json>& settings, std::string_view origin);

// The current value of every registered setting: {"key": value, ...}.
Json values();
// Writes values() to the save path when one is set (temporary file, fsync, rename; mode
// 0600), so that settings survive a restart. Throws naming the file.
void save_values();
// Applies the save file, when it exists, through update_checked. Throws naming the file
// when it cannot be read or is refused; then nothing changes.
void load_values(const std::filesystem::path& path);

// True when `j` holds a value of T's kind within T's range (no narrowing and no wrapping:
// -5 and 5000000000 are not 32-bit unsigned integers, 1e300 is not a float).
template <typename T>
bool json_holds(const Json& j) {
    if constexpr (std::is_same_v<T, bool>) {
        return j.is_boolean();
    } else if constexpr (std::is_integral_v<T>) {
        using Limits = std::numeric_limits<T>;
        if (j.is_number_unsigned()) return j.get<uint64_t>() <= static_cast<uint64_t>(Limits::max());
        if (!j.is_number_integer()) return false;
        int64_t v = j.get<int64_t>();
        if (v >= 0) return static_cast<uint64_t>(v) <= static_cast<uint64_t>(Limits::max());
        return std::is_signed_v<T> && v >= static_cast<int64_t>(Limits::min());
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return false;
        double v = j.get<double>();
        return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<T>::max());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return j.is_string();
    } else {
        return true;
    }
}

// Registers a setting of type T with its initial value and widget. An update whose JSON
// is not a value of T (of another kind, or out of T's range) keeps the current value.
template <typename T>
void register_setting(const std::string& key, T initial, Widget widget = {}) {
    Setting s;
    s.value.set<T>(std::move(initial));
    s.serializer = [](ValueSet v) -> Json {
        const T* t = v.get<T>();
        return t ? Json(*t) : Json(nullptr);
    };
    s.deserializer = [](const Json& j, const ValueSet& current) -> ValueSet {
        ValueSet next = current;
        if (!json_holds<T>(j)) return next;
        try {
            next.set<T>(j.get<T>());
        } catch (const nlohmann::json::exception&) {}
        return next;
    };
    s.accepts = [](const Json& j) { return json_holds<T>(j); };
    s.widget = std::move(widget);
    DYN_CONFIG().insert(key, std::move(s));
}

}  // namespace quorvin_config::dyn_config
