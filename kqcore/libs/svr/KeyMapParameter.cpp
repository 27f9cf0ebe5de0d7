/*
 * Parses `RemapKeys` into a map from keysym to keysym and looks keys up in it. The single instance
 * registers itself as the parameter's callback, so each change clears the map and builds it anew
 * from the whole text.
 */
#include "kqcore/libs/svr/KeyMapParameter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/libs/svr/SvrMessages.h"

namespace svr {

namespace {

plat::LogSrc vlog("KeyRemapper");
[[maybe_unused]] int translations = registerTranslations();

// strtol's rule (blanks, sign, 0x / 0 prefixes) within the signed 32-bit
// range; *p moves past the number.
bool readKeysym(const char*& p, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 0);
  // Rejects text without a number and values beyond 32 bits. A negative number is kept as its bit
  // pattern, so -1 becomes 0xffffffff.
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = uint32_t(int32_t(v));
  p = end;
  return true;
}

bool parsePiece(const char* piece, std::map<uint32_t, uint32_t>& out) {
  const char* p = piece;
  uint32_t a, b;
  if (!readKeysym(p, &a)) return false;
  bool swap;
  if (std::strncmp(p, "->", 2) == 0)
    swap = false;
  else if (std::strncmp(p, "<>", 2) == 0)
    swap = true;
  else
    return false;
  p += 2;
  if (!readKeysym(p, &b)) return false;
  // A later piece overrides an earlier one for the same key: "0x61->0x62,0x61->0x63" leaves 0x61
  // mapped to 0x63.
  out[a] = b;
  if (swap) out[b] = a;
  return true;
}

}  // namespace

KeyMapParameter& KeyMapParameter::instance() {
  // Never deleted, so the callback registered in the constructor stays valid until the process
  // ends.
  static KeyMapParameter* inst = new KeyMapParameter;
  return *inst;
}

KeyMapParameter::KeyMapParameter()
    : remapKeys_("RemapKeys", plat::LocDesc("svr_param_remapkeys"), "") {
  remapKeys_.addCallback(this);
  parse("", map_);
}

uint32_t KeyMapParameter::map(uint32_t keysym) const {
  auto it = map_.find(keysym);
  return it == map_.end() ? keysym : it->second;
}

void KeyMapParameter::parameterChanged(plat::ConfigParameter*, int) {
  parse(remapKeys_.c_str(), map_);
}

void KeyMapParameter::parse(const char* text, std::map<uint32_t, uint32_t>& out) {
  out.clear();
  if (!text || !*text) return;
  const char* p = text;
  while (*p) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma ? size_t(comma - p) : std::strlen(p);
    // Empty pieces, as in "97->8,,", are passed over without a warning.
    if (len) {
      plat::String piece = plat::strDup(p, int(len));
      if (!parsePiece(piece.c_str(), out)) vlog.error("warning: bad mapping '%s'", piece.c_str());
    }
    p += len;
    if (*p) p++;
  }
}

}  // namespace svr
