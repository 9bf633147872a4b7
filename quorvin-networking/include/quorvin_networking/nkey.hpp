// NKeys for NATS authentication: the public key of a user seed. The NATS client signs the
// server's nonce with the seed itself; it needs the public key to name the user.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvin_networking::nkey {

// The user public key ("U…", 56 characters) of a user seed ("SU…", 58 characters). Throws
// saying what is wrong with the seed, never quoting it.
std::string user_public_key(std::string_view seed);

// The public key of the seed held in `file` (its first line that is a seed; comments and
// blank lines are skipped). Throws naming the file.
std::string public_key_of_seed_file(const std::filesystem::path& file);

// The public key of the seed in a user credentials file (a JWT between "-----BEGIN NATS
// USER JWT-----" and its end line, then the user's seed). Throws naming the file when
// either is missing or the seed is not a user seed.
std::string public_key_of_creds_file(const std::filesystem::path& file);

}  // namespace quorvin_networking::nkey
