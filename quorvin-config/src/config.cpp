// quorvin.toml: record, search and the CONFIG global.
#include "quorvin_config/config.hpp"

#include <cstdio>
#include <cstdlib>

#include "quorvin_config/config_utils.hpp"
#include "quorvin_core/log.hpp"
#include "quorvin_utils/text.hpp"

namespace quorvin_config::config {

using config_utils::TomlFields;

// Every check reports through f.problem, which throws at start-up but only records during a check.
// Code after such a call therefore still runs in a check and has to leave the record usable. Keys
// that are not asked for, such as `extra`, are ignored.
NatsConfig NatsConfig::from_toml(const toml::table& t, std::vector<std::string>* problems) {
    TomlFields f(t, problems);
    NatsConfig c;
    // get_as gives null both for an absent key and for a value that is not an array, so both cases
    // reach `required` below, which reports the missing field or converts the value.
    if (const toml::array* list = t.get_as<toml::array>("server")) {
        // An array of addresses means the same as the text that joins them with commas.
        for (const toml::node& n : *list) {
            auto one = n.value<std::string>();
            // The items are joined with commas below, so an item that held a comma could no longer
            // be told from two addresses.
            if (!one || one->empty() || one->find(',') != std::string::npos) {
                f.problem(fmt::format("invalid value for key `server`: every address of the list must be a "
                                      "non-empty string (line {}, column {})",
                                      n.source().begin.line, n.source().begin.column));
                continue;
            }
            // The comma goes in only once something is stored: "a" and "b" give "a,b", and a
            // skipped item leaves no empty place between commas.
            c.server += (c.server.empty() ? "" : ",") + *one;
        }
        if (list->empty()) f.problem("invalid value for key `server`: the list of addresses is empty");
    } else {
        c.server = f.required<std::string>("server");
    }
    // The `contains` test keeps an absent key, which `required` has already reported, from being
    // reported again as having no address.
    if (t.contains("server") && c.servers().empty()) f.problem("invalid value for key `server`: no address");
    c.token = f.optional<std::string>("token");
    c.nkey_seed_file = f.optional<std::string>("nkey_seed_file");
    c.creds_file = f.optional<std::string>("creds_file");
    // Each has_value() counts as 0 or 1. A token together with a creds_file gives 2 and is
    // refused, while a sum of 0, no credentials, is accepted.
    if (int(c.token.has_value()) + int(c.nkey_seed_file.has_value()) + int(c.creds_file.has_value()) > 1) {
        f.problem("`token`, `nkey_seed_file` and `creds_file` of [nats] exclude each other: give one of them");
    }
    c.machine_id_file = f.optional<std::string>("machine_id_file");
    c.reconnect_wait_ms = f.optional<uint32_t>("reconnect_wait_ms").value_or(2000);
    c.ca_file = f.optional<std::string>("ca_file");
    c.cert_file = f.optional<std::string>("cert_file");
    c.key_file = f.optional<std::string>("key_file");
    if (c.cert_file.has_value() != c.key_file.has_value()) {
        f.problem("`cert_file` and `key_file` of [nats] go together: give both or neither");
    }
    // The default of 2000 lies inside the range, so only a value read from the file can fail here.
    // That is why `n` is not null below; a default outside 10 to 60000 would break this.
    if (c.reconnect_wait_ms < 10 || c.reconnect_wait_ms > 60000) {
        const toml::node* n = t.get("reconnect_wait_ms");
        f.problem(fmt::format(
            "invalid value for key `reconnect_wait_ms`: {} is not between 10 and 60000 (line {}, column {})",
            c.reconnect_wait_ms, n->source().begin.line, n->source().begin.column));
        // Reached only while problems are collected: the record goes on with a value inside the
        // range.
        c.reconnect_wait_ms = 2000;
    }
    return c;
}

std::vector<std::string> NatsConfig::servers() const { return quorvin_utils::split_addresses(server); }

// Splits at the last colon, so "[::1]:65535" gives the host "::1", without its brackets, and the
// port 65535. Any fault gives nullopt, and the caller words the error. The host is not looked up,
// nor is its spelling checked beyond colons and brackets.
std::optional<ListenAddress> parse_listen(std::string_view listen) {
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = listen.substr(0, colon), port = listen.substr(colon + 1);
    if (host.front() == '[') {
        // Fewer than three characters means there is nothing between the brackets, as in "[]".
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address goes in brackets
    }
    // At most five digits keeps `n` at 99999 or below, so the sum in the loop cannot overflow
    // before the range check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    return ListenAddress{std::string(host), static_cast<uint16_t>(n)};
}

// Judges the text alone, without a name lookup. Any other spelling, "LOCALHOST" included, gives
// false, which makes ViewConfig::from_toml demand a token.
bool is_loopback(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.a.b.c with decimal parts of at most 3 digits and values up to 255.
    if (host.substr(0, 4) != "127.") return false;
    int parts = 2, digits = 0, value = 0;  // "127" and the part being read
    for (char ch : host.substr(4)) {
        if (ch == '.') {
            // A dot with no digit before it, as in "127..0.1", is an empty part.
            if (digits == 0) return false;
            ++parts;
            digits = value = 0;
        } else if (ch >= '0' && ch <= '9' && digits < 3) {
            value = value * 10 + (ch - '0');
            ++digits;
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    // The count refuses "127.0.0.1.5" with its 5 parts, and the digit test refuses a trailing dot,
    // as in "127.0.0.".
    return parts == 4 && digits > 0;
}

ViewConfig ViewConfig::from_toml(const toml::table& t, std::vector<std::string>* problems) {
    TomlFields f(t, problems);
    ViewConfig c;
    c.listen = f.optional<std::string>("listen").value_or(c.listen);
    c.token = f.optional<std::string>("token");
    auto address = parse_listen(c.listen);
    // The default address parses, so a failure means that the file gave `listen` and `n` is not
    // null. The `else if` keeps an unreadable address from also raising the demand for a token.
    if (!address) {
        const toml::node* n = t.get("listen");
        f.problem(fmt::format(
            "invalid value for key `listen` of [view]: \"{}\" is not host:port with a port from 1 to 65535 "
            "(line {}, column {})",
            c.listen, n->source().begin.line, n->source().begin.column));
    } else if (!is_loopback(address->host) && !c.token) {
        f.problem(fmt::format(
            "[view] listens on \"{}\", beyond this machine: give it a `token` (asked of every viewer)", c.listen));
    }
    c.metrics_token = f.optional<std::string>("metrics_token");
    c.certificate = f.optional<std::string>("certificate");
    c.key = f.optional<std::string>("key");
    // The pairs hold pointers to the members of `c`, so the optionals are tested in place under
    // the names the operator wrote.
    for (auto [name, value] : {std::pair{"token", &c.token}, std::pair{"metrics_token", &c.metrics_token},
                               std::pair{"certificate", &c.certificate}, std::pair{"key", &c.key}}) {
        if (*value && (*value)->empty()) f.problem(fmt::format("invalid value for key `{}` of [view]: empty", name));
    }
    // A key short enough to guess from a network of addresses (the refusal slows one address,
    // not a /64 of them or a botnet) is no key.
    for (auto [name, value] : {std::pair{"token", &c.token}, std::pair{"metrics_token", &c.metrics_token}}) {
        // An empty value was reported by the loop above and is passed over here, so it gives one
        // problem, not two.
        if (*value && !(*value)->empty() && (*value)->size() < ViewConfig::MIN_TOKEN_LENGTH)
            f.problem(fmt::format("invalid value for key `{}` of [view]: {} characters, at least {} are needed (a "
                                  "random one: `openssl rand -hex 16`)",
                                  name, (*value)->size(), ViewConfig::MIN_TOKEN_LENGTH));
    }
    if (c.token && c.metrics_token && *c.token == *c.metrics_token)
        f.problem("[view] has the same `token` and `metrics_token`: the metrics key must open metrics only");
    // True when exactly one of the two is set; the one that is present then picks the message
    // about the other.
    if (c.certificate.has_value() != c.key.has_value())
        f.problem(c.certificate ? "[view] has a `certificate` but no `key`: give both PEM files for HTTPS"
                                : "[view] has a `key` but no `certificate`: give both PEM files for HTTPS");
    return c;
}

bool is_http_address(std::string_view url) {
    auto scheme_is = [&](std::string_view scheme) {
        if (url.size() <= scheme.size()) return false;
        for (size_t i = 0; i < scheme.size(); ++i) {
            // std::tolower is undefined for negative values, which a plain char can hold for bytes
            // above 127, hence the cast. Only `url` is lowered, so the schemes passed in must be
            // in lower case.
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        }
        return true;
    };
    return scheme_is("http://") || scheme_is("https://");
}

// The same `problems` pointer goes to the sections, so one list gathers the faults of the whole
// file in the order they are met.
Config Config::from_toml(const toml::table& t, std::vector<std::string>* problems) {
    TomlFields f(t, problems);
    Config c;
    c.instance = f.optional<uint32_t>("instance").value_or(0);
    c.web_server_url = f.optional<std::string>("web_server_url").value_or(default_web_server_url());
    // A section is a table read by its own type, or a problem naming its key.
    auto section = [&]<typename Section>(const char* key, std::optional<Section>& out) {
        const toml::node* n = t.get(key);
        if (!n) return;
        if (const toml::table* st = n->as_table()) {
            out = Section::from_toml(*st, problems);
        } else {
            f.problem(fmt::format("invalid type for key `{}`: expected a table (line {}, column {})", key,
                                  n->source().begin.line, n->source().begin.column));
        }
    };
    section("nats", c.nats);
    section("view", c.view);
    c.python = f.optional<std::string>("python");
    c.web_api_url = f.optional<std::string>("web_api_url");
    c.photo_dir = f.optional<std::string>("photo_dir");
    c.photo_retention_days = f.optional<uint32_t>("photo_retention_days");
    c.settings_file = f.optional<std::string>("settings_file");
    if (c.web_api_url && !is_http_address(*c.web_api_url)) {
        const toml::node* n = t.get("web_api_url");
        f.problem(fmt::format(
            "invalid value for key `web_api_url`: \"{}\" is not an http:// or https:// address (line {}, column {})",
            *c.web_api_url, n->source().begin.line, n->source().begin.column));
        // Reached only in a check; the refused address is dropped, so the record does not carry it
        // on.
        c.web_api_url.reset();
    }
    if (c.photo_retention_days && *c.photo_retention_days == 0) {
        f.problem(
            "invalid value for key `photo_retention_days`: 0 would delete every delivered photo; leave the key out "
            "to keep photos forever");
        c.photo_retention_days.reset();
    }
    return c;
}

// A configured folder is returned as written, without a test that it exists. Otherwise it is
// "uploads" beside the executable, or nullopt when that path cannot be found, a case callers have
// to handle.
std::optional<std::filesystem::path> Config::photo_folder() const {
    if (photo_dir) return std::filesystem::path(*photo_dir);
    try {
        return config_utils::current_exe().parent_path() / "uploads";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only the search sits inside the try. A failed search gives the default Config, while a fault in
// a file that was found goes on to the caller, so a bad file is not silently replaced by defaults.
Config init() {
    auto log = quorvin_core::log::get("quorvin_config::config");
    std::filesystem::path path;
    try {
        path = config_utils::find("quorvin.toml");
    } catch (const std::exception&) {
        log->info("Couldn't find quorvin.toml, using default configuration.");
        return Config{};
    }
    log->info("Using config: {}", config_utils::quoted(path));
    return config_utils::read<Config>(path);  // a file that cannot be read throws, naming it
}

const Config& CONFIG() {
    // A local static is initialised once, on the first call, even when threads race for it; later
    // edits of the file are not seen. If init() throws, the static stays unset and the next call
    // tries again.
    static const Config config = init();
    return config;
}

}  // namespace quorvin_config::config
