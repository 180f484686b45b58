// Tokens from the system's cryptographically secure random source.
#pragma once

#include <string>
#include <string_view>

namespace brevanto {

// n random bytes in URL-safe Base64 without padding (32 characters for n = 24). The process ends
// when the random source fails: no token is ever made from anything weaker.
std::string RandomToken(size_t n);

// n random bytes; the process ends when the random source fails.
std::string RandomBytes(size_t n);

// URL-safe Base64 without padding, and its decoding (false on a character outside the alphabet).
std::string Base64URL(std::string_view bytes);
bool DecodeBase64URL(std::string_view text, std::string& out);

}  // namespace brevanto
