// NKey seeds: base32 (RFC 4648, no padding) of two prefix bytes, a 32-byte Ed25519 seed
// and a CRC-16/XMODEM of the rest, little-endian; the public key is the same framing of
// one prefix byte and the 32-byte Ed25519 public key.
#include "quorvin_networking/nkey.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "quorvin_core/error.hpp"
#include "quorvin_utils/files.hpp"

namespace quorvin_networking::nkey {

namespace {

// Derives the public key that belongs to a user's seed, given as text, in a seed file or in a
// credentials file. Both file functions pass the text they read to one search for the first SU
// line, which hands that line to user_public_key to decode, check and re-encode. The credentials
// variant first insists on a token line. Failures are thrown, and the file functions nest them, so
// the outer error names the file and the inner one the reason.
constexpr uint8_t PREFIX_SEED = 18 << 3;  // 'S'
constexpr uint8_t PREFIX_USER = 20 << 3;  // 'U'
constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t MAX_SEED_FILE_BYTES = 64 * 1024;

// Each byte enters at the top half and is shifted out bit by bit. For the single byte 0x01 the
// value starts at 0x0100, reaches 0x8000 after seven shifts, and the eighth pushes the bit out and
// leaves 0x1021.
uint16_t crc16(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

std::vector<uint8_t> base32_decode(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Only the 32 characters of the alphabet match, so lowercase letters, blanks and '='
        // padding are refused.
        const char* at = std::char_traits<char>::find(ALPHABET, 32, c);
        if (!at) quorvin_core::fail("the NKey seed holds a character outside base32");
        buffer = (buffer << 5) | static_cast<uint32_t>(at - ALPHABET);
        bits += 5;
        // At most 7 bits are left over from before, so one character completes at most one byte.
        // Bits left at the end are dropped: 58 characters carry 290 bits, which give 36 bytes and
        // 2 spare bits.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    return out;
}

std::string base32_encode(const std::vector<uint8_t>& data) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : data) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += ALPHABET[(buffer >> bits) & 31];
        }
    }
    // A last group of fewer than 5 bits is filled with zeros on the right. The 35 bytes of a
    // public key are 280 bits, exactly 56 characters, so they never need this.
    if (bits > 0) out += ALPHABET[(buffer << (5 - bits)) & 31];
    return out;
}

// Wipes the seed's bytes when it goes.
struct Wiped {
    std::vector<uint8_t> bytes;
    // Runs on the throwing paths of user_public_key as well, so a seed that fails a check is wiped
    // too.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::string user_public_key(std::string_view seed) {
    Wiped raw{base32_decode(seed)};
    const auto& b = raw.bytes;
    // 2 prefix bytes, 32 of seed and 2 of checksum. This has to come before the fixed indexes
    // below, which rely on it.
    if (b.size() != 36) quorvin_core::fail("the NKey seed has the wrong length");
    uint16_t crc = static_cast<uint16_t>(b[34] | (b[35] << 8));
    if (crc16(b.data(), 34) != crc) quorvin_core::fail("the NKey seed's checksum does not match");
    if ((b[0] & 0xF8) != PREFIX_SEED) quorvin_core::fail("the text is not an NKey seed");
    // The key's kind straddles two bytes: its top 3 bits end the first, its low 5 bits begin the
    // second. A user seed starts 0x95 0x00, so 5 << 5 gives 0xA0, which is PREFIX_USER; in base32
    // those bytes begin with "SU".
    uint8_t kind = static_cast<uint8_t>(((b[0] & 7) << 5) | ((b[1] & 0xF8) >> 3));
    if (kind != PREFIX_USER) quorvin_core::fail("the NKey seed is not a user's (its public key would not start with U)");
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, b.data() + 2, 32), EVP_PKEY_free);
    if (!key) quorvin_core::fail("the NKey seed is not an Ed25519 key");
    std::vector<uint8_t> pub(33);
    size_t len = 32;
    pub[0] = PREFIX_USER;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data() + 1, &len) != 1 || len != 32)
        quorvin_core::fail("cannot derive the NKey's public key");
    // Taken over prefix and key before the checksum's own two bytes are appended, low byte first.
    uint16_t pub_crc = crc16(pub.data(), pub.size());
    pub.push_back(static_cast<uint8_t>(pub_crc & 0xFF));
    pub.push_back(static_cast<uint8_t>(pub_crc >> 8));
    return base32_encode(pub);
}

namespace {

// The public key of the first user seed among the lines of `text` (a line starting with
// SU); the text is wiped afterwards.
std::string public_key_of_seed_lines(std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        // The first line starting with SU decides: if user_public_key rejects it, the exception
        // ends the search and later lines are not tried.
        if (start == std::string::npos || line.compare(start, 2, "SU") != 0) continue;
        std::string key = user_public_key(std::string_view(line).substr(start));
        OPENSSL_cleanse(line.data(), line.size());
        OPENSSL_cleanse(text.data(), text.size());
        return key;
    }
    OPENSSL_cleanse(text.data(), text.size());
    quorvin_core::fail("it holds no user seed (a line starting with SU)");
}

// True for a JSON Web Token's shape: three parts of base64url characters between dots.
bool looks_like_jwt(std::string_view s) {
    // `part` is the length of the current part, so empty parts fail: "a..b" at its second dot,
    // "a.b." at the end. Only the shape is tested; nothing is decoded or verified.
    size_t dots = 0, part = 0;
    for (char c : s) {
        if (c == '.') {
            if (part == 0) return false;
            ++dots;
            part = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            ++part;
        } else {
            return false;
        }
    }
    return dots == 2 && part > 0;
}

}  // namespace

std::string public_key_of_seed_file(const std::filesystem::path& file) {
    try {
        std::string text = quorvin_utils::files::read_limited(file, MAX_SEED_FILE_BYTES);
        return public_key_of_seed_lines(text);
    } catch (...) {
        std::throw_with_nested(quorvin_core::Error("Cannot use the NKey seed file " + file.string()));
    }
}

std::string public_key_of_creds_file(const std::filesystem::path& file) {
    try {
        std::string text = quorvin_utils::files::read_limited(file, MAX_SEED_FILE_BYTES);
        std::istringstream lines(text);
        bool jwt = false;
        for (std::string line; !jwt && std::getline(lines, line);) {
            if (line.find("BEGIN NATS USER JWT") == std::string::npos) continue;
            // Only the first non-empty line after the marker is tested. If it is no token, the
            // outer loop goes on looking for another marker.
            while (std::getline(lines, line)) {
                while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
                if (line.empty()) continue;
                jwt = looks_like_jwt(line);
                break;
            }
        }
        if (!jwt) {
            OPENSSL_cleanse(text.data(), text.size());
            quorvin_core::fail("it holds no user JWT (the line after -----BEGIN NATS USER JWT-----)");
        }
        return public_key_of_seed_lines(text);
    } catch (...) {
        std::throw_with_nested(quorvin_core::Error("Cannot use the credentials file " + file.string()));
    }
}

}  // namespace quorvin_networking::nkey
