#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace review {

// Fails when libsodium cannot start; everything below needs it.
bool init_secrets();

// 256 random bits as unpadded URL-safe Base64: desktop link tokens, link codes, browser logins.
std::string random_token();
// 128 random bits in hex after a short prefix, for record ids ("ws_…", "sub_…").
std::string random_id(std::string_view prefix);
// What is stored in place of a token: the hex SHA-256 of it.
std::string token_hash(std::string_view token);

// Argon2id in libsodium's self-describing string form.
pinlo::Result<std::string> hash_password(std::string_view password);
bool verify_password(const std::string& stored_hash, std::string_view password);

bool constant_time_equal(std::string_view a, std::string_view b);

// Strict standard Base64 with padding; false for anything else.
bool decode_base64(std::string_view text, std::string& bytes);

}  // namespace review
