#include "kqcore/base/kqutil/ObfuscatedPasswd.h"

#include <cstring>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/ObfuscatedPasswd.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"

namespace kqutil {

void writeObfPasswd(rdr::OutStream& out, const char* password) {
  plat::MBuf<unsigned char> obf(0, true);
  plat::obfuscatePassword(obf, password);
  if (obf.length() > plat::kMaxObfuscatedPasswordLength)
    throw plat::Exception("writeObfPasswd: password too long");
  out.writeU16(uint16_t(obf.length()));
  if (obf.length() > 0) out.writeBytes(obf.data(), obf.length());
}

plat::SecureString readObfPasswd(rdr::InStream& in) {
  int len = in.readU16();
  if (len > plat::kMaxObfuscatedPasswordLength)
    throw plat::Exception("readObfPasswd: password too long");
  plat::MBuf<unsigned char> obf(len, true);
  if (len > 0) {
    const uint8_t* p = in.readBytes(obf.data(), len);
    // readBytes may answer with a pointer to other memory than the buffer it was given; only then
    // is a copy needed.
    if (p != obf.data()) std::memcpy(obf.data(), p, size_t(len));
  }
  return plat::deobfuscatePassword(obf);
}

}  // namespace kqutil
