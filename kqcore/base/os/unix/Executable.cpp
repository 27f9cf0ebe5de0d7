/*
 * Finds programs and inspects their files: the search through PATH, the set-uid root test and the
 * interpreter named in an ELF header. The search yields an absolute path, or a null string when
 * nothing suitable is found. The ELF reader takes the identification bytes first, because they
 * decide which header layout the rest of the file is read with.
 */
#include "kqcore/base/os/Executable.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FilePtr.h"
#include "kqcore/base/plat/Path.h"

namespace os {

namespace {

bool isExecutableFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

plat::String absolute(const char* path) {
  plat::String out;
  plat::makeAbsolutePath(out, path);
  return out;
}

void readExactly(FILE* f, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    size_t got = plat::fileRead(f, p, n);
    p += got;
    n -= got;
  }
}

// A longer interpreter path than any system accepts means a damaged file.
constexpr uint64_t kMaxInterpreterSize = 4096;

}  // namespace

// A name containing a slash is checked as it stands and PATH is ignored. A null name, an unset
// PATH or a plain name without searchPath gives a null string.
plat::String findExecutable(const char* name, bool searchPath) {
  if (!name) return plat::String();
  if (std::strchr(name, '/')) return isExecutableFile(name) ? absolute(name) : plat::String();
  if (!searchPath) return plat::String();
  const char* env = getenv("PATH");
  if (!env) return plat::String();
  plat::String path(env);
  // strTok moves through this private copy, since getenv's string belongs to the environment.
  char* cursor = path.data();
  plat::DString candidate;
  while (char* elem = plat::strTok(&cursor, ':')) {
    if (elem[0] == '~') throw plat::Exception("PATH contains invalid '~' character");
    candidate.clear();
    candidate.appendf("%s/%s", elem, name);
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) continue;
    // The first existing candidate decides, as a shell's search does.
    if (!S_ISREG(st.st_mode) || access(candidate.c_str(), X_OK) != 0) return plat::String();
    return absolute(candidate.c_str());
  }
  return plat::String();
}

// lstat looks at the link itself, so a symbolic link to a set-uid program gives false.
bool isSetuidRootExecutable(const char* path) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & S_ISUID) && (st.st_mode & S_IXUSR);
}

plat::String getElfInterpreter(const char* path) {
  plat::FilePtr file(path, plat::FilePtr::kRead, 0);
  unsigned char ident[EI_NIDENT];
  readExactly(file, ident, sizeof ident);
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) throw plat::Exception("Not an ELF file");
  bool is64;
  if (ident[EI_CLASS] == ELFCLASS64)
    is64 = true;
  else if (ident[EI_CLASS] == ELFCLASS32)
    is64 = false;
  else
    throw plat::Exception("Unknown ELF class");

  uint64_t phoff;
  unsigned phnum;
  if (is64) {
    Elf64_Ehdr eh;
    std::memcpy(eh.e_ident, ident, EI_NIDENT);
    // The identification bytes are already consumed, so just the remainder is read: 64 - 16 = 48
    // bytes here, 52 - 16 = 36 for a 32-bit file.
    readExactly(file, reinterpret_cast<unsigned char*>(&eh) + EI_NIDENT, sizeof eh - EI_NIDENT);
    phoff = eh.e_phoff;
    phnum = eh.e_phnum;
  } else {
    Elf32_Ehdr eh;
    std::memcpy(eh.e_ident, ident, EI_NIDENT);
    readExactly(file, reinterpret_cast<unsigned char*>(&eh) + EI_NIDENT, sizeof eh - EI_NIDENT);
    phoff = eh.e_phoff;
    phnum = eh.e_phnum;
  }

  for (unsigned i = 0; i < phnum; i++) {
    uint64_t type, offset, size;
    // The 32- and 64-bit program headers differ only in field widths.
    auto readHeader = [&](auto ph) {
      // With 64-bit headers of 56 bytes and phoff 64, entry 2 is at 64 + 2 * 56 = 176.
      plat::fileSeek(file, int64_t(phoff + uint64_t(i) * sizeof ph), SEEK_SET);
      readExactly(file, &ph, sizeof ph);
      type = ph.p_type;
      offset = ph.p_offset;
      size = ph.p_filesz;
    };
    if (is64)
      readHeader(Elf64_Phdr{});
    else
      readHeader(Elf32_Phdr{});
    if (type != PT_INTERP) continue;
    if (size == 0) return plat::String();
    // Checked before the allocation, as the size comes straight from the file.
    if (size > kMaxInterpreterSize) throw plat::Exception("Bad ELF interpreter size");
    // The extra zero byte ends the text even if the file's own copy lacks a terminator.
    std::vector<char> text(size + 1, '\0');
    plat::fileSeek(file, int64_t(offset), SEEK_SET);
    readExactly(file, text.data(), size);
    return plat::String(text.data());
  }
  // Without a PT_INTERP entry, as in a static program, the result is a null string.
  return plat::String();
}

}  // namespace os
