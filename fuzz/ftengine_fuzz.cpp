// The file-transfer engine under a hostile peer: two extensions back to
// back, the uploader sharing two files and the downloader following the
// share and fetching one of them, while the input's messages reach either
// side between the engine's own. Each message is a u8 choosing the side
// (bit 0) and a u16 length, then the payload.
#include <string>

#include "fuzz/FuzzInput.h"
#include "libs/ft/FtLoopback_test.h"

namespace {

using ft::test::FtLoopback;
using ft::test::LoopSide;
using ft::test::MemFileProxy;
using ft::test::MemStream;

// Hands one payload to a side as its peer would.
void inject(LoopSide& to, const uint8_t* p, size_t len) {
  std::string frame;
  frame += char(0x80 | len >> 8);
  frame += char(len);
  frame.append(reinterpret_cast<const char*>(p), len);
  rdr::MemInStream raw(frame.data(), int(frame.size()));
  rdr::InStreamV4 framed(&raw);
  if (framed.startMsg(false) && to.ext.hasConnection(&to.conn)) to.ext.processMsg(framed, &to.conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FtLoopback loop;
  MemStream sink;
  fuzz::refusalIsFine([&] {
    std::vector<std::unique_ptr<ft::FileProxy>> files;
    files.push_back(std::make_unique<MemFileProxy>("a.txt", std::string(40000, 'a')));
    files.push_back(std::make_unique<MemFileProxy>("dir/b.bin", std::string(300, 'b')));
    uint32_t seq = loop.share(std::move(files));
    loop.pump();
    sink.windowAt = 20000;
    loop.request(&sink, {seq, 1}, "a.txt");
    for (size_t i = 0; i + 3 <= size;) {
      size_t len = std::min<size_t>(size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
      len = std::min<size_t>(len, 0x7FFF);
      inject(data[i] & 1 ? loop.b : loop.a, data + i + 3, len);
      i += 3 + len;
      loop.step();
    }
    loop.pump();
  });
  // The stream may still be registered: the sides go first.
  loop.b.ext.removeConnection(&loop.b.conn);
  return 0;
}
