// Obfuscated stored passwords: the password's bytes, zero-padded to whole
// 8-byte blocks (at least one), DES-encrypted block by block (ECB) with one
// key shared by every component of the system, followed by "UTF8" when the
// password holds a byte of 0x80 or above. A null password is the empty form.
//
// This keeps passwords out of sight of a casual reader of parameter files and
// dumps; it is not protection against anyone who has the key. The key is the
// hidden, secret binary parameter `_PasswordObfuscationKey` (8 bytes, default
// c39d02fa7e18b45a); every process that reads or writes stored passwords must
// use the same value. Values of any other length are refused.
//
// Any thread may call these; the key is read from a locked copy that follows
// the parameter.
#pragma once

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class BinaryParameter;

// The largest obfuscated form that the length-prefixed wire form carries.
constexpr int kMaxObfuscatedPasswordLength = 512;

// Replaces `out` (its old bytes wiped first when its wipe flag is set) with the
// obfuscated form; `out` is then flagged for wiping.
void obfuscatePassword(MBuf<unsigned char>& out, const char* password);
// The password back; null for an empty buffer. Throws Exception "bad
// obfuscated password length" when the length, less a "UTF8" tail, is not a
// multiple of 8. The text ends at its first zero byte.
SecureString deobfuscatePassword(const MBuf<unsigned char>& obfuscated);
SecureString deobfuscatePassword(const unsigned char* data, int length);

// The key setting `_PasswordObfuscationKey`.
BinaryParameter& passwordObfuscationKeyParam();

}  // namespace plat
