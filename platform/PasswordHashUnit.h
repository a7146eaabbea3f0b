#pragma once
// Secrets: new random ones, and their salted hashes (the administrator password, the key
// clients' secrets): libsodium's Argon2id at its interactive limits, stored as its
// "$argon2id$..." string.
#include <string>

namespace doorlock {

// Starts libsodium for the functions here and for any other use of it; starting it again
// costs nothing. Throws when it cannot be started.
void StartSodium();
// A new secret: 256 random bits as base64url without padding (43 characters, none of which an
// HTTP header or a profile file would read otherwise). For a client's secret and a token.
std::string NewSecretText();

// Whether a stored value is a hash made here (anything else is a clear value).
bool IsHashedPassword(const std::string& stored);
// The hash of a secret, with a salt of its own; throws when there is no memory for it.
std::string HashPassword(const std::string& password);
// Whether a secret matches a stored value: a hash is verified, a clear value compared in
// constant time.
bool PasswordMatches(const std::string& stored, const std::string& typed);

} // namespace doorlock
