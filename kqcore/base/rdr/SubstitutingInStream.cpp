/*
 * Hands out windows that lie either directly in the underlying stream's buffer, ending before the
 * next "$", or in a replacement text. When a window is used up, overrun adds its length to
 * consumed and opens the next one, letting collectKey try a key at each "$". During a plain window
 * the underlying read pointer stays at the window's start; pos, overrun and setCheckpoint measure
 * progress from there. Positions count output bytes, not source bytes.
 */
#include "kqcore/base/rdr/SubstitutingInStream.h"

#include <cstring>

namespace rdr {

namespace {

const uint8_t* textStart(const plat::SharedPtr<plat::String>& t) {
  return reinterpret_cast<const uint8_t*>(t->c_str());
}

}  // namespace

SubstitutingInStream::SubstitutingInStream(InStream* in, Substitutor* s, int maxKey, bool owns)
    : underlying(in), substitutor(s), maxKeyLength(maxKey < 1 ? 1 : maxKey), ownsSubstitutor(owns) {
  keyBuffer.reserve(maxKeyLength + 1);
  // The first window is empty, so the first read goes through overrun.
  ptr = end = checkpointPtr = underlying->getPtr();
  underlying->setCheckpoint();
}

SubstitutingInStream::~SubstitutingInStream() {
  if (ownsSubstitutor) delete substitutor;
}

int SubstitutingInStream::pos() {
  const uint8_t* srcStart = substitution ? textStart(substitution) : underlying->getPtr();
  return addPos(consumed, int(ptr - srcStart));
}

// The underlying window from `from` up to the next "$".
void SubstitutingInStream::windowToDollar(const uint8_t* from) {
  // The window starts at the read pointer even when the search starts later: for a refused "$",
  // `from` is one byte on and the "$" itself is handed out.
  ptr = underlying->getPtr();
  const uint8_t* uend = underlying->getEnd();
  const void* dollar = from < uend ? std::memchr(from, '$', size_t(uend - from)) : nullptr;
  end = dollar ? static_cast<const uint8_t*>(dollar) : uend;
}

// Reads the key after the "$" at the underlying read pointer; true when the
// substitutor accepted one (it is then the current substitution).
bool SubstitutingInStream::collectKey() {
  keyBuffer.clear();
  char* key = keyBuffer.data();
  try {
    for (int n = 0; n < maxKeyLength;) {
      // The first byte read is the "$" itself. For "$AB" the substitutor is asked about "$", "$A"
      // and "$AB" in turn.
      key[n++] = char(underlying->readU8());
      key[n] = '\0';
      plat::String text = substitutor->substitute(key);
      if (!text.isNull()) {
        substitution = Text(new plat::String(std::move(text)));
        ptr = textStart(substitution);
        end = ptr + substitution->length();
        return true;
      }
    }
  } catch (EndOfStream&) {
    // The key ends with the data.
  }
  return false;
}

bool SubstitutingInStream::overrun(int itemSize) {
  for (;;) {
    if (substitution) {
      if (ptr != end) return true;
      // The underlying stream already stands behind the key, so just the text's length is added.
      // An empty text ends here at once and the loop goes on with the source.
      consumed = addPos(consumed, substitution->length());
      substitution.reset();
      ptr = end = underlying->getPtr();
    } else {
      // Count before setptr, since the distance is measured from the old read pointer.
      consumed = addPos(consumed, int(ptr - underlying->getPtr()));
      underlying->setptr(ptr);
    }
    if (underlying->nUnread() < itemSize && !underlying->check(false, itemSize)) return false;
    windowToDollar(underlying->getPtr());
    if (ptr != end) return true;

    // collectKey consumes bytes even when it finds nothing: for "$Ay" it reads all three, and the
    // stream must return to the "$" to hand them out.
    int dollarPos = underlying->pos();
    if (collectKey()) continue;
    // No key: this "$" is a plain character.
    underlying->reposition(dollarPos);
    if (underlying->nUnread() == 0 && !underlying->check(false, 1)) return false;
    windowToDollar(underlying->getPtr() + 1);
    return true;
  }
}

void SubstitutingInStream::setCheckpoint() {
  checkpointSubstitution = substitution;
  if (!substitution) {
    // Without this step the underlying checkpoint would lie at the window's start, and a rewind
    // would repeat bytes already read. Inside a replacement the underlying stream stands behind
    // the key, which is the right place.
    consumed = addPos(consumed, int(ptr - underlying->getPtr()));
    underlying->setptr(ptr);
  }
  underlying->setCheckpoint();
  if (!substitution) windowToDollar(underlying->getPtr());
  checkpointPos = pos();
  checkpointPtr = ptr;
  savedConsumed = consumed;
}

void SubstitutingInStream::rewind() {
  underlying->rewind();
  // The shared text has stayed alive since the checkpoint, even if overrun dropped it, so
  // checkpointPtr still points into it.
  substitution = checkpointSubstitution;
  consumed = savedConsumed;
  if (substitution) {
    ptr = checkpointPtr;
    end = textStart(substitution) + substitution->length();
  } else {
    windowToDollar(underlying->getPtr());
  }
}

}  // namespace rdr
