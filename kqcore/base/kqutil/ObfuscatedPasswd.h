// The length-prefixed wire form of an obfuscated password
// (plat::obfuscatePassword): a big-endian U16 length N of at most 512, then
// the N bytes. Used to hand a password to a separate checking process.
#pragma once

#include "kqcore/base/plat/String.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace kqutil {

// Throws plat::Exception "writeObfPasswd: password too long", with nothing
// written, when the obfuscated form exceeds 512 bytes.
void writeObfPasswd(rdr::OutStream& out, const char* password);
// Throws plat::Exception "readObfPasswd: password too long" for a length
// above 512 (the bytes after it stay unread), the deobfuscation's error for
// a bad length, and the stream's error when it ends early. A length of 0 is
// the null password.
plat::SecureString readObfPasswd(rdr::InStream& in);

}  // namespace kqutil
