// The framework configuration (quorvin.toml) and its process-wide instance CONFIG().
//
// CONFIG() is built on first access, exactly once, and never changes. Without a file the
// defaults apply (instance 0, no NATS); a file that cannot be read makes that access throw
// (naming the file, key, line and column), and the next access tries again. halvo's main
// touches it first, beside reading halvo.toml, so a bad file stops the start before any
// worker runs; no library ends the process for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvin_config/toml_fwd.hpp"

namespace quorvin_config::config {

struct NatsConfig {
    // One address or several, separated by commas (in the file: that text, or an array of
    // addresses): the nodes of a cluster, any of which will do.
    std::string server;
    std::optional<std::string> token;
    // Where the machine identifier is read; absent: /var/lib/dbus/machine-id, then
    // /etc/machine-id. For hosts (or containers) that keep it elsewhere, and for tests.
    std::optional<std::string> machine_id_file = std::nullopt;
    // The pause between two tries to connect or reconnect, in milliseconds (10 to 60000).
    uint32_t reconnect_wait_ms = 2000;
    // TLS (a tls:// server, or any of these set): the certificate authority that signed the
    // server's certificate, and the kiosk's own certificate and key when the server asks
    // for one. The server's certificate and host name are always verified.
    std::optional<std::string> ca_file = std::nullopt;
    std::optional<std::string> cert_file = std::nullopt;
    std::optional<std::string> key_file = std::nullopt;
    // Per-kiosk credentials instead of a shared token: an NKey seed (a server whose
    // authorization lists the kiosk's public key), or a user credentials file (a server in
    // operator/JWT mode). At most one of token, nkey_seed_file and creds_file.
    std::optional<std::string> nkey_seed_file = std::nullopt;
    std::optional<std::string> creds_file = std::nullopt;

    static NatsConfig from_toml(const toml::table& t, std::vector<std::string>* problems = nullptr);
    // The addresses of `server`, trimmed, in order.
    std::vector<std::string> servers() const;
};

// The live view in a browser ([view]; off when the section is absent).
struct ViewConfig {
    // The fewest characters a `token` or `metrics_token` may have.
    static constexpr size_t MIN_TOKEN_LENGTH = 16;
    // host:port to listen on; a host name, an IPv4 address or [IPv6].
    std::string listen = "127.0.0.1:8090";
    // Asked of every request (bearer token or ?token=); required unless `listen` is a
    // loopback address.
    std::optional<std::string> token;
    // Opens /metrics and /healthz only (a monitoring server's key); `token` opens them too.
    std::optional<std::string> metrics_token;
    // PEM files: with both, the view is served over HTTPS.
    std::optional<std::string> certificate;
    std::optional<std::string> key;

    static ViewConfig from_toml(const toml::table& t, std::vector<std::string>* problems = nullptr);
};

// "host:port" split in two ("[::1]:8090" gives "::1"); nothing for a missing host or a
// port outside 1-65535.
struct ListenAddress {
    std::string host;
    uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen(std::string_view listen);
// localhost, 127.0.0.0/8 and ::1.
bool is_loopback(std::string_view host);

struct Config {
    uint32_t instance = 0;
    std::string web_server_url = default_web_server_url();
    std::optional<NatsConfig> nats;
    std::optional<std::string> python;
    // Base address of the web service ("http://host:port"); absent: the build's default.
    std::optional<std::string> web_api_url;
    // Where photos (and the outbox of what is not delivered yet) are kept; absent:
    // "uploads" beside the executable.
    std::optional<std::string> photo_dir;
    // Delivered photos older than this many days are deleted; absent: kept forever.
    std::optional<uint32_t> photo_retention_days;
    // Where the run-time settings (the video crop) are saved; absent: "settings.json"
    // beside the executable.
    std::optional<std::string> settings_file;
    std::optional<ViewConfig> view;

    static std::string default_web_server_url() { return "0.0.0.0:8000"; }
    // The photo folder: photo_dir, or "uploads" beside the executable (nothing when the
    // executable's place cannot be found).
    std::optional<std::filesystem::path> photo_folder() const;
    // With a problem list, every fault is recorded there (see TomlFields).
    static Config from_toml(const toml::table& t, std::vector<std::string>* problems = nullptr);
};

inline std::string default_web_server_url() { return Config::default_web_server_url(); }

// True for an address of the http or https scheme (any case), the only ones the web
// service client may use.
bool is_http_address(std::string_view url);

// Builds the framework configuration from quorvin.toml; throws on a bad file.
Config init();

// The process-wide framework configuration.
const Config& CONFIG();

}  // namespace quorvin_config::config
