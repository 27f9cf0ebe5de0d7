// Interactive-text prompts and answers: an element list and a response list
// read whole and again in pieces (the readers resume after running dry),
// which must agree; what reads is written and read back with the same ids
// and kinds (texts repaired to UTF-8 may grow past a limit and be cut, so
// they are not compared); the answer is checked against the prompt.
//
// Input: a control byte (bits 0-6: the piece size minus 1), then an element
// list, then a response list.
#include <algorithm>
#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/kqexpr/ExpressionType.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/TrickleInStream_test.h"
#include "libs/intText/CheckResponses.h"
#include "libs/intText/ElementListReader.h"

namespace {

std::string bytesOf(rdr::MemOutStream& out) {
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// Reads with `read` from `bytes` handed over `step` bytes at a time; the
// number of bytes taken, or -1 when it was refused.
template <typename Read>
int readInPieces(const std::string& bytes, int step, Read&& read) {
  rdr::TrickleInStream in;
  for (size_t at = 0;;) {
    size_t n = std::min(size_t(step), bytes.size() - at);
    in.feed(bytes.data() + at, int(n));
    at += n;
    try {
      read(in);
      return in.pos();
    } catch (rdr::BlockException&) {
      if (at == bytes.size()) return -1;
    } catch (plat::Exception&) {
      return -1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int step = (data[0] & 0x7F) + 1;
  std::string all = fuzz::text(data + 1, size - 1);

  intText::ElementListReader whole;
  intText::ElementList elements;
  int used = -1;
  rdr::MemInStream in(all.data(), int(all.size()));
  fuzz::refusalIsFine([&] {
    whole.read(in);
    elements = whole.takeElements();
    used = in.pos();
  });
  intText::ElementListReader pieces;
  int usedInPieces = readInPieces(all, step, [&](rdr::InStream& s) { pieces.read(s); });
  if (used != usedInPieces) abort();
  if (used < 0) return 0;
  if (pieces.takeElements().size() != elements.size()) abort();

  rdr::MemOutStream out;
  intText::writeElements(elements, out);
  std::string again = bytesOf(out);
  intText::ElementListReader back;
  rdr::MemInStream againIn(again.data(), int(again.size()));
  back.read(againIn);
  intText::ElementList backList = back.takeElements();
  if (backList.size() != elements.size()) abort();
  for (size_t i = 0; i < elements.size(); i++)
    if (backList[i]->typeCode() != elements[i]->typeCode() || !(backList[i]->id == elements[i]->id))
      abort();

  // The answer.
  std::string rest = all.substr(size_t(used));
  intText::PromptMap prompt = intText::promptMapOf(elements);
  kqexpr::ResponseReaderState state;
  int max = int(prompt.size());
  rdr::MemInStream rin(rest.data(), int(rest.size()));
  bool read = false;
  fuzz::refusalIsFine([&] {
    kqexpr::readResponseList(state, rin, max);
    read = true;
  });
  kqexpr::ResponseReaderState statePieces;
  int rused = readInPieces(
      rest, step, [&](rdr::InStream& s) { kqexpr::readResponseList(statePieces, s, max); });
  if (read != (rused >= 0)) abort();
  if (!read) return 0;
  if (statePieces.responses().size() != state.responses().size()) abort();
  fuzz::refusalIsFine([&] { intText::checkResponses(prompt, state.responses()); });
  rdr::MemOutStream rout;
  kqexpr::writeResponseList(state.responses(), rout);
  std::string ranswer = bytesOf(rout);
  kqexpr::ResponseReaderState state2;
  rdr::MemInStream rin2(ranswer.data(), int(ranswer.size()));
  kqexpr::readResponseList(state2, rin2, max);
  auto a = state.responses().begin();
  for (const auto& [id, value] : state2.responses()) {
    if (!(id == a->first) || value->typeId() != a->second->typeId()) abort();
    ++a;
  }
  return 0;
}
