// One file or directory of a share, as a listing carries it and as the local
// side describes it, with its attribute blocks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Time.h"

namespace rdr {
class InStream;
class OutStream;
}  // namespace rdr

namespace ft {

struct AttributeBlock {
  plat::String name;
  plat::MBuf<unsigned char> data;
};

class FileMetadata {
 public:
  static constexpr uint32_t kDirectory = 1;
  static constexpr uint32_t kHidden = 2;
  static constexpr uint32_t kReadOnly = 4;
  // Keeps the blocks it returns true for.
  using AttributeFilter = bool (*)(const AttributeBlock&);

  FileMetadata() = default;
  // Copies every block.
  FileMetadata(const FileMetadata& other);
  FileMetadata& operator=(const FileMetadata& other);
  virtual ~FileMetadata() = default;

  // plat::BadUtf8 or plat::Exception for a name no share may hold.
  virtual void validateName();
  virtual void writeTo(rdr::OutStream& os);
  // `room`: the most bytes the entry may take, what its message can still
  // hold. Attribute counts and lengths beyond it throw before anything is
  // allocated.
  virtual void readFrom(rdr::InStream& is, int room);
  // From stat() of the path, links followed; the name stays as it is.
  virtual void setFromFile(const char* path);

  static void setAttributeFilter(AttributeFilter filter);

  plat::String name{""};
  uint32_t flags = 0;
  uint64_t size = 0;
  plat::Time created = 0;
  plat::Time accessed = 0;
  plat::Time modified = 0;
  std::vector<plat::SharedPtr<AttributeBlock>> attributes;
};

// "%s is a special file".
class SpecialFileException : public plat::ExceptionFmt {
 public:
  explicit SpecialFileException(const char* name);
};

// Directory, hidden and read-only flags of a regular file or directory;
// anything else throws SpecialFileException.
uint32_t flagsFromMode(const char* name, mode_t mode);
// Named "UNIX" in any case, two bytes of data.
bool isUnixAttribute(const AttributeBlock& block);
// Permission bits for writing a received entry: its "UNIX" block, without
// the set-id and sticky bits a peer has no business setting here; else 0755
// for a directory and 0644 for a file.
unsigned permissionsFromEntry(const FileMetadata& entry);

}  // namespace ft
