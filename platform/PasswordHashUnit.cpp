#include "platform/PasswordHashUnit.h"

#include <sodium.h>
#include <stdexcept>

namespace doorlock {

namespace {

const char HashPrefix[] = "$argon2id$";

} // namespace

void StartSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
}

std::string NewSecretText()
{
    StartSodium();
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

bool IsHashedPassword(const std::string& stored)
{
    return stored.rfind(HashPrefix, 0) == 0;
}

std::string HashPassword(const std::string& password)
{
    StartSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Out of memory while hashing the password");
    return out;
}

bool PasswordMatches(const std::string& stored, const std::string& typed)
{
    if (IsHashedPassword(stored)) {
        StartSodium();
        return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
    }
    return typed.size() == stored.size() &&
           (typed.empty() || sodium_memcmp(typed.data(), stored.data(), typed.size()) == 0);
}

} // namespace doorlock
