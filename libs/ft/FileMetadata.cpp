/*
 * Describes a file or directory, either from stat() or from a stream, and writes the same layout
 * back out. Permissions travel as a two-byte attribute block named "UNIX": setFromFile makes it,
 * and permissionsFromEntry looks for it on the receiving side. Reading checks every claimed count
 * and length against the room left in the message, then passes each block through one process-wide
 * filter. Name validation is a separate call that readFrom does not make.
 */
#include "libs/ft/FileMetadata.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kqcore/base/plat/Utf8.h"
#include "kqcore/base/rdr/InStream.h"
#include "kqcore/base/rdr/OutStream.h"
#include "libs/ft/Wire.h"

namespace ft {

namespace {

// Only the text's own bytes: the stream reads a string into a buffer of the
// next power of two, which a listing would otherwise keep for every entry.
plat::String fitted(const plat::String& s) {
  return plat::String(s.c_str());
}

// Shared by every readFrom in the process; null keeps all blocks.
FileMetadata::AttributeFilter attributeFilter = nullptr;

// A block is at least its name's length byte and its data length.
constexpr int kMinBlockSize = 5;

}  // namespace

FileMetadata::FileMetadata(const FileMetadata& other)
    : name(other.name),
      flags(other.flags),
      size(other.size),
      created(other.created),
      accessed(other.accessed),
      modified(other.modified) {
  // Copying the pointers would leave both entries sharing one block, so a change through one would
  // show in the other.
  for (const auto& b : other.attributes) attributes.emplace_back(new AttributeBlock(*b));
}

FileMetadata& FileMetadata::operator=(const FileMetadata& other) {
  if (this != &other) {
    // The copy is complete before any member changes, so an exception while copying leaves this
    // entry as it was.
    FileMetadata copy(other);
    name = std::move(copy.name);
    flags = copy.flags;
    size = copy.size;
    created = copy.created;
    accessed = copy.accessed;
    modified = copy.modified;
    attributes = std::move(copy.attributes);
  }
  return *this;
}

void FileMetadata::setAttributeFilter(AttributeFilter filter) {
  attributeFilter = filter;
}

void FileMetadata::validateName() {
  const char* n = name.c_str();
  if (!plat::isValidUtf8(n)) throw plat::BadUtf8("Invalid UTF-8 filename");
  // The lone "/" is the one name with empty components that passes; the loop would refuse it.
  if (std::strcmp(n, "/") == 0) return;
  for (const char* p = n;;) {
    const char* slash = std::strchr(p, '/');
    size_t len = slash ? size_t(slash - p) : std::strlen(p);
    if (len == 0) throw plat::Exception("Filename cannot contain empty path components");
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
      throw plat::Exception("Filename cannot be . or ..");
    if (!slash) return;
    p = slash + 1;
  }
}

// The order and widths here must match readFrom field by field.
void FileMetadata::writeTo(rdr::OutStream& os) {
  os.writeString32(name.c_str());
  writeU64(os, size);
  writeU64(os, uint64_t(created));
  writeU64(os, uint64_t(accessed));
  writeU64(os, uint64_t(modified));
  os.writeU32(flags);
  os.writeU32(uint32_t(attributes.size()));
  for (const auto& b : attributes) {
    os.writeString8(b->name.c_str());
    os.writeU32(uint32_t(b->data.length()));
    os.writeBytes(b->data.data(), b->data.length());
  }
}

void FileMetadata::readFrom(rdr::InStream& is, int room) {
  const int start = is.pos();
  auto left = [&] {
    // The unsigned difference stays right even if the stream position wraps around between the two
    // readings.
    int n = room - int(unsigned(is.pos()) - unsigned(start));
    return n > 0 ? unsigned(n) : 0u;
  };
  name = fitted(is.readString(kMaxWireString, true));
  size = readU64(is);
  created = plat::Time(readU64(is));
  accessed = plat::Time(readU64(is));
  modified = plat::Time(readU64(is));
  flags = is.readU32();
  uint32_t count = is.readU32();
  // Dividing the room avoids the overflow that multiplying the count could bring. With a room of
  // 1000, the size, times, flags and count alone take 40 bytes, so at most 960 / 5 = 192 blocks
  // pass and a claim of 200 throws.
  if (count > left() / kMinBlockSize)
    throw plat::ExceptionFmt("File entry claims %u attribute blocks, more than its message holds",
                             count);
  attributes.clear();
  for (uint32_t i = 0; i < count; i++) {
    plat::SharedPtr<AttributeBlock> b(new AttributeBlock);
    b->name = fitted(is.readString8(false));
    uint32_t len = is.readU32();
    if (len > left())
      throw plat::ExceptionFmt("Attribute block of %u bytes is longer than its message", len);
    b->data = plat::MBuf<unsigned char>(int(len));
    if (len) {
      const uint8_t* p = is.readBytes(b->data.data(), int(len));
      // readBytes may return a pointer to bytes held elsewhere instead of filling the given
      // buffer; only then is a copy needed.
      if (p != b->data.data()) std::memcpy(b->data.data(), p, len);
    }
    // The filter runs after the block's bytes are consumed, so a dropped block still leaves the
    // stream at the next one.
    if (!attributeFilter || attributeFilter(*b)) attributes.push_back(b);
  }
}

void FileMetadata::setFromFile(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) throw plat::SystemExceptionFmt("stat(%s)", errno, path);
  // A name set beforehand decides the hidden flag; the path's last component does so only when the
  // name is empty.
  flags = flagsFromMode(name.empty() ? path : name.c_str(), st.st_mode);
  size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  created = plat::timeFromUnix(st.st_ctime);
  accessed = plat::timeFromUnix(st.st_atime);
  modified = plat::timeFromUnix(st.st_mtime);
  plat::SharedPtr<AttributeBlock> b(new AttributeBlock);
  b->name = plat::String("UNIX");
  b->data = plat::MBuf<unsigned char>(2);
  // High byte first, as permissionsFromEntry reads it: mode 0100444 is stored as 0x81, 0x24.
  b->data[0] = uint8_t(st.st_mode >> 8);
  b->data[1] = uint8_t(st.st_mode);
  attributes.push_back(b);
}

SpecialFileException::SpecialFileException(const char* name)
    : plat::ExceptionFmt("%s is a special file", name) {}

uint32_t flagsFromMode(const char* name, mode_t mode) {
  if (!S_ISREG(mode) && !S_ISDIR(mode)) throw SpecialFileException(name);
  uint32_t f = 0;
  if (S_ISDIR(mode)) f |= FileMetadata::kDirectory;
  const char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  if (base[0] == '.') f |= FileMetadata::kHidden;
  if (!(mode & S_IWUSR)) f |= FileMetadata::kReadOnly;
  return f;
}

bool isUnixAttribute(const AttributeBlock& block) {
  // The length test is what lets permissionsFromEntry index both bytes without a check of its own.
  return strcasecmp(block.name.c_str(), "UNIX") == 0 && block.data.length() == 2;
}

unsigned permissionsFromEntry(const FileMetadata& entry) {
  for (const auto& b : entry.attributes) {
    // The first matching block wins. A mode of 0106755 gives 0755, as the mask also drops the file
    // type.
    if (isUnixAttribute(*b)) return unsigned(b->data[0] << 8 | b->data[1]) & 0777u;
  }
  return (entry.flags & FileMetadata::kDirectory) ? 0755u : 0644u;
}

}  // namespace ft
