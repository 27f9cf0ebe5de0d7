// The field forms the file-transfer messages add to the streams' own: u64
// integers and the id pair.
#pragma once

#include <cstdint>

#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "libs/ft/FileId.h"

namespace ft {

// Longest string accepted from the peer; invalid UTF-8 in it is repaired.
constexpr unsigned kMaxWireString = 1024;

inline uint64_t readU64(rdr::InStream& is) {
  uint64_t hi = is.readU32();
  return hi << 32 | is.readU32();
}

inline void writeU64(rdr::OutStream& os, uint64_t v) {
  os.writeU32(uint32_t(v >> 32));
  os.writeU32(uint32_t(v));
}

inline FileId readFileId(rdr::InStream& is) {
  FileId id;
  id.share = is.readU32();
  id.file = is.readU32();
  return id;
}

inline void writeFileId(rdr::OutStream& os, const FileId& id) {
  os.writeU32(id.share);
  os.writeU32(id.file);
}

}  // namespace ft
