// The classic password security type (2) of RFC 6143, section 7.2.2: the
// server sends a 16-byte challenge, the viewer returns it DES-encrypted
// (ECB, two blocks) under the password. The key is the password's first 8
// bytes, zero-padded, each byte with its bit order reversed before it goes
// into standard DES: the bit order this type has always used.
#pragma once

#include <cstdint>
#include <string>

namespace refviewer {

constexpr int kSecTypePassword = 2;
constexpr int kPasswordChallengeSize = 16;

// Encrypts the challenge in place.
void encryptPasswordChallenge(const std::string& password, uint8_t* challenge);

}  // namespace refviewer
