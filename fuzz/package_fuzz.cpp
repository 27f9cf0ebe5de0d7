// Package files: whatever reads must write out and read back to the same
// sections and checksum.
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/PackageReader.h"
#include "libs/hosted/PackageWriter.h"

// Reads the input as a package, copies its sections into a writer, and reads the writer's output
// with a second reader to compare with the first. An abort is no exception, so a mismatch still
// ends the process inside the refusal wrapper.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::refusalIsFine([&] {
    hosted::PackageReader reader(int(size), data);
    hosted::PackageWriter writer;
    for (const auto& [name, section] : reader.sections())
      writer.set(name, section.length(), section.data());
    rdr::MemOutStream out;
    writer.write(out);
    hosted::PackageReader again(out.length(), out.data());
    if (again.sections().size() != reader.sections().size()) std::abort();
    plat::MBuf<unsigned char> a = reader.checksum(), b = again.checksum();
    // Section contents are not compared one by one; the count above and these 20 bytes stand for
    // them.
    if (std::memcmp(a.data(), b.data(), 20) != 0) std::abort();
  });
  return 0;
}
