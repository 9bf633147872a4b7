// Framework configuration: file search, format rules, and the exit on a bad file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorvin_config/config.hpp"
#include "quorvin_core/error.hpp"
#include "quorvin_config/config_utils.hpp"

namespace fs = std::filesystem;
using namespace quorvin_config;
using quorvin_core::long_form;

namespace {
// A fresh directory for each object, removed with all its contents at the end of the scope, so
// tests share no files.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/halvo-config-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Creates missing parent folders and replaces a file of the same name, which lets the tables
    // below reuse one quorvin.toml for each row.
    fs::path write(const std::string& name, const std::string& text) const {
        fs::create_directories((path / name).parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // file before the path is returned. Binary mode keeps the bytes as given.
        std::ofstream(path / name, std::ios::binary) << text;
        return path / name;
    }
};

// An empty result means that nothing was thrown. The long form is used because the tests look for
// the inner cause as well as the outer message.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return long_form(e);
    }
    return "";
}
}  // namespace

// The integer rows sit on the borders of uint32_t: 4294967295 is taken, while -1 and 4294967296
// must be errors that name the key and not wrap to another number. Unknown keys and tables are
// accepted.
TEST(ConfigFile, FormatRules) {
    struct Case {
        const char* text;
        const char* error;  // substring of the long form, or nullptr for success
        // This and `nats` are compared only in rows without an error; in the others they are
        // fillers.
        uint32_t instance;
        bool nats;
    } cases[] = {
        {"", nullptr, 0, false},
        {"instance = 7\n", nullptr, 7, false},
        {"instance = 4294967295\n", nullptr, 4294967295u, false},
        {"instance = -1\n", "`instance`", 0, false},
        {"instance = 4294967296\n", "`instance`", 0, false},
        {"instance = \"7\"\n", "invalid type for key `instance`", 0, false},
        {"instance = 1\ninstance = 2\n", "instance", 0, false},
        {"[nats]\ntoken = \"t\"\n", "missing field `server`", 0, false},
        {"nats = { server = \"nats://127.0.0.1:4222\" }\n", nullptr, 0, true},
        {"[nats]\nserver = \"s\"\nextra = [1, 2]\n", nullptr, 0, true},
        {"nats = 3\n", "`nats`", 0, false},
        {"mystery = { a = [1, 2] }\ninstance = 3\n", nullptr, 3, false},
        {"instance = \n", "line 1", 0, false},
    };
    TempDir dir;
    for (auto& c : cases) {
        fs::path p = dir.write("quorvin.toml", c.text);
        if (c.error) {
            std::string err = error_of([&] { config_utils::read<config::Config>(p); });
            // The file name comes from the outer message of read() and the key from its cause, so
            // both searches together show that the chain is kept.
            EXPECT_NE(err.find("Error parsing config file '" + p.string() + "'"), std::string::npos)
                << c.text << " -> " << err;
            EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
        } else {
            config::Config cfg = config_utils::read<config::Config>(p);
            EXPECT_EQ(cfg.instance, c.instance) << c.text;
            EXPECT_EQ(cfg.nats.has_value(), c.nats) << c.text;
            // No row sets this key, so each accepted file must show the default.
            EXPECT_EQ(cfg.web_server_url, "0.0.0.0:8000");
        }
    }
}

TEST(ConfigFile, AllKeys) {
    TempDir dir;
    // The top-level keys have to stand before [nats]: in TOML a key after a table header belongs
    // to that table.
    fs::path p =
        dir.write("quorvin.toml",
                  "python = \"py\"\nweb_server_url = \"1.2.3.4:5\"\n"
                  "web_api_url = \"http://127.0.0.1:9\"\n[nats]\nserver = \"nats://h:1\"\ntoken = \"s3cret\"\n");
    auto c = config_utils::read<config::Config>(p);
    EXPECT_EQ(c.web_server_url, "1.2.3.4:5");
    EXPECT_EQ(c.python, "py");
    EXPECT_EQ(c.web_api_url, "http://127.0.0.1:9");
    // ASSERT leaves the test here, since the lines below would read an empty optional.
    ASSERT_TRUE(c.nats);
    EXPECT_EQ(c.nats->server, "nats://h:1");
    EXPECT_EQ(c.nats->token, "s3cret");
}

TEST(ConfigFile, ViewListenAndToken) {
    struct Case {
        const char* text;
        const char* error;  // substring of the long form, or nullptr for success
        const char* host;
        uint16_t port;
    } cases[] = {
        {"[view]\n", nullptr, "127.0.0.1", 8090},
        {"[view]\nlisten = \"localhost:80\"\n", nullptr, "localhost", 80},
        {"[view]\nlisten = \"[::1]:65535\"\n", nullptr, "::1", 65535},
        {"[view]\nlisten = \"127.10.0.3:8090\"\n", nullptr, "127.10.0.3", 8090},
        {"[view]\nlisten = \"0.0.0.0:8090\"\ntoken = \"t-0123456789abcdef\"\n", nullptr, "0.0.0.0", 8090},
        {"[view]\nlisten = \"0.0.0.0:8090\"\ntoken = \"0123456789abcde\"\n", "`token` of [view]: 15 characters, at least 16",
         "", 0},
        {"[view]\nmetrics_token = \"short\"\n", "`metrics_token` of [view]: 5 characters, at least 16", "", 0},
        {"[view]\nlisten = \"0.0.0.0:8090\"\n", "beyond this machine: give it a `token`", "", 0},
        {"[view]\nlisten = \"127.0.0.1.5:8090\"\n", "beyond this machine", "", 0},
        {"[view]\nlisten = \"127.0.0.256:8090\"\n", "beyond this machine", "", 0},
        {"[view]\nlisten = \"[::]:8090\"\n", "beyond this machine", "", 0},
        {"[view]\nlisten = \"127.0.0.1\"\n", "invalid value for key `listen` of [view]", "", 0},
        {"[view]\nlisten = \"127.0.0.1:0\"\n", "invalid value for key `listen`", "", 0},
        {"[view]\nlisten = \"127.0.0.1:65536\"\n", "invalid value for key `listen`", "", 0},
        {"[view]\nlisten = \":8090\"\n", "invalid value for key `listen`", "", 0},
        {"[view]\nlisten = \"::1:8090\"\n", "invalid value for key `listen`", "", 0},
        {"[view]\nlisten = \"127.0.0.1:8090\"\ntoken = \"\"\n", "`token` of [view]: empty", "", 0},
        {"[view]\nlisten = \"127.0.0.1:8090\"\nmetrics_token = \"\"\n", "`metrics_token` of [view]: empty", "", 0},
        {"[view]\nlisten = \"0.0.0.0:8090\"\ntoken = \"t-0123456789abcdef\"\nmetrics_token = \"t-0123456789abcdef\"\n",
         "same `token` and `metrics_token`",
         "", 0},
        {"[view]\nlisten = \"0.0.0.0:8090\"\ntoken = \"t-0123456789abcdef\"\ncertificate = \"/etc/halvo/view.pem\"\n",
         "a `certificate` but no `key`", "", 0},
        {"[view]\nlisten = \"0.0.0.0:8090\"\ntoken = \"t-0123456789abcdef\"\nkey = \"/etc/halvo/view.key\"\n", "a `key` but no `certificate`",
         "", 0},
        {"view = 1\n", "invalid type for key `view`", "", 0},
    };
    TempDir dir;
    for (auto& c : cases) {
        fs::path p = dir.write("quorvin.toml", c.text);
        if (c.error) {
            // If nothing is thrown, `err` is empty and the search below fails, so a row that is
            // wrongly accepted does not pass unnoticed.
            std::string err = error_of([&] { config_utils::read<config::Config>(p); });
            EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
        } else {
            auto cfg = config_utils::read<config::Config>(p);
            ASSERT_TRUE(cfg.view) << c.text;
            // The record keeps `listen` as text, so the test parses it again. The expected host
            // has no brackets: "::1" for "[::1]:65535".
            auto address = config::parse_listen(cfg.view->listen);
            ASSERT_TRUE(address) << c.text;
            EXPECT_EQ(address->host, c.host) << c.text;
            EXPECT_EQ(address->port, c.port) << c.text;
        }
    }
    // Without a [view] table the optional stays empty, unlike the first row, where an empty table
    // gives the default address.
    EXPECT_FALSE(config_utils::read<config::Config>(dir.write("quorvin.toml", "instance = 1\n")).view);
}

// Builds a key of `parts` parts: dotted(3) is "k.k.k". Both 0 and 1 give "k".
static std::string dotted(size_t parts) {
    std::string key = "k";
    for (size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

// 64 parts are accepted and 65 refused, for plain keys and table headers alike. Depth is counted
// for each key by itself: `x` under a 64-part header does not add a level. The inline table row
// shows that keys inside a value are counted too.
TEST(ConfigFile, DeepKeysLongFilesAndForeignSchemesAreRefused) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {dotted(64) + " = 1\n", nullptr},
        {"[" + dotted(64) + "]\nx = 1\n", nullptr},
        {dotted(65) + " = 1\n", "a key is nested deeper than 64 levels"},
        {dotted(100'000) + " = 1\n", "a key is nested deeper than 64 levels"},  // overflowed the reader's stack
        {"[" + dotted(100'000) + "]\n", "a key is nested deeper than 64 levels"},
        {"x = { " + dotted(100) + " = 1 }\n", "a key is nested deeper than 64 levels"},
        {"web_api_url = \"https://ws.example:8443\"\n", nullptr},
        {"web_api_url = \"HTTP://127.0.0.1:8000\"\n", nullptr},
        {"web_api_url = \"file:///etc/passwd\"\n", "invalid value for key `web_api_url`"},
        {"web_api_url = \"ftp://127.0.0.1\"\n", "invalid value for key `web_api_url`"},
        {"web_api_url = \"127.0.0.1:8000\"\n", "invalid value for key `web_api_url`"},
    };
    TempDir dir;
    for (auto& c : cases) {
        fs::path p = dir.write("quorvin.toml", c.text);
        // Runs for accepted rows as well, where the expected text is empty; a failure then prints
        // the error itself.
        std::string err = error_of([&] { config_utils::read<config::Config>(p); });
        if (c.error)
            EXPECT_NE(err.find(c.error), std::string::npos) << c.text.substr(0, 80) << " -> " << err;
        else
            EXPECT_EQ(err, "") << c.text.substr(0, 80);
    }
    // Two bytes, 1048576 of 'x' and a newline make 1048579 bytes, just over the limit. The text is
    // one long comment, valid as TOML, so only its size can be the reason for the refusal.
    fs::path big = dir.write("big.toml", "# " + std::string(config_utils::MAX_CONFIG_BYTES, 'x') + "\n");
    EXPECT_EQ(error_of([&] { config_utils::read<config::Config>(big); }),
              "Cannot read config file '" + big.string() + "': the file is longer than the limit of 1048576 bytes");
}

// The result is the largest count of any one key, not a sum: `t = { x.y = 1 }` gives 2. A quoted
// part counts as one whatever dots it holds, so `"q.r".s` is also 2.
TEST(ConfigFile, KeyDepthCountsOnlyKeyDots) {
    struct Case {
        const char* text;
        size_t depth;
    } cases[] = {
        {"a = 1", 1},
        {"a.b.c = 1", 3},
        {"[a . b]\n", 2},
        {"a = \"x.y.z.w\"", 1},
        {"a = 'x.y.z'\n\"q.r\".s = 2", 2},
        {"a = \"\"\"\nx.y.z\n\"\"\"\nb = '''p.q.r.s'''", 1},
        {"a = \"esc \\\" still.inside\"", 1},
        {"# c.o.m.m.e.n.t\nb = 2", 1},
        {"v = 1.5", 2},  // counted, conservatively
        {"t = { x.y = 1 }", 2},
    };
    for (auto& c : cases) EXPECT_EQ(config_utils::key_depth(c.text), c.depth) << c.text;
}

TEST(ConfigFile, ReadErrorsNameTheFile) {
    TempDir dir;
    std::string missing = error_of([&] { config_utils::read<config::Config>(dir.path / "none.toml"); });
    // The whole text is compared, so the wording, the order of message and cause, and the system's
    // error number are all fixed by this test.
    EXPECT_EQ(missing, "Cannot open config file '" + (dir.path / "none.toml").string() +
                           "': No such file or directory (os error 2)");
    // On Linux a directory can be opened for reading and fails only at the read, hence "Cannot
    // read" here and "Cannot open" for the missing file.
    fs::create_directory(dir.path / "adir");
    std::string isdir = error_of([&] { config_utils::read<config::Config>(dir.path / "adir"); });
    EXPECT_NE(isdir.find("Cannot read config file"), std::string::npos) << isdir;
    EXPECT_NE(isdir.find("Is a directory"), std::string::npos) << isdir;
    // The bytes ff and fe never occur in UTF-8. They stand in a comment, which shows that the
    // whole file is checked and not just its keys and values.
    fs::path bad = dir.write("bad.toml", "instance = 1\n# \xff\xfe\n");
    std::string utf8 = error_of([&] { config_utils::read<config::Config>(bad); });
    EXPECT_EQ(utf8, "Cannot read config file '" + bad.string() + "': stream did not contain valid UTF-8");
}

// The steps build on each other: no file at all, one beside the executable, a directory of that
// name in the working directory, then a real file there.
TEST(ConfigFind, WorkingDirectoryFirstAndDirectoriesSkipped) {
    TempDir cwd, exedir;
    // This file is never created; the search needs only the folder part of the path.
    fs::path exe = exedir.path / "halvo";
    EXPECT_EQ(error_of([&] { config_utils::find_in("quorvin.toml", cwd.path, exe); }), "Couldn't find config file");
    exedir.write("quorvin.toml", "");
    EXPECT_EQ(config_utils::find_in("quorvin.toml", cwd.path, exe), exedir.path / "quorvin.toml");
    // A directory with the right name must be passed over, so the answer stays the file beside the
    // executable.
    fs::create_directory(cwd.path / "quorvin.toml");
    EXPECT_EQ(config_utils::find_in("quorvin.toml", cwd.path, exe), exedir.path / "quorvin.toml");
    // The directory has to go first, since a file cannot be written under a name that a directory
    // holds.
    fs::remove(cwd.path / "quorvin.toml");
    cwd.write("quorvin.toml", "");
    // Both places now have the file, so this settles the order between them.
    EXPECT_EQ(config_utils::find_in("quorvin.toml", cwd.path, exe), cwd.path / "quorvin.toml");
}

// init() also looks beside the running program, so the test relies on no quorvin.toml lying next
// to the test executable.
TEST(ConfigInit, MissingFileGivesDefaults) {
    TempDir dir;
    fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before `dir` is
    // removed and before later tests run.
    fs::current_path(dir.path);
    // Calls init() and not CONFIG(), whose static would keep this result for the rest of the
    // process.
    config::Config c = config::init();
    fs::current_path(old);
    EXPECT_EQ(c.instance, 0u);
    EXPECT_FALSE(c.nats);
    EXPECT_FALSE(c.python);
}

// A bad file is an error for the caller (halvo's main ends the start with it), never an
// exit inside the library.
TEST(ConfigInit, BadFileThrowsNamingTheFileAndTheKey) {
    TempDir dir;
    // The [nats] table has a token but lacks the required `server`, so the file parses as TOML and
    // fails only when the record is filled.
    dir.write("quorvin.toml", "[nats]\ntoken = \"t\"\n");
    fs::path old = fs::current_path();
    fs::current_path(dir.path);
    std::string error;
    // The error is caught and kept so that the working directory is restored before the checks. If
    // nothing were thrown, `error` would stay empty and both checks would fail.
    try {
        config::init();
    } catch (const std::exception& e) {
        error = quorvin_core::long_form(e);
    }
    fs::current_path(old);
    EXPECT_NE(error.find("quorvin.toml"), std::string::npos) << error;
    EXPECT_NE(error.find("missing field `server`"), std::string::npos) << error;
}
