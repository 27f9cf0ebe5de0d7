/*
 * Both entry points share one loop that takes ready runs of up to 65536 bytes until the message
 * ends, the input runs dry or the limit is reached, and the exceptions for blocking and for the
 * end become plain results.
 */
#include "libs/fops/ReadReady.h"

#include <algorithm>

#include "kqcore/base/rdr/Exceptions.h"
#include "kqcore/base/rdr/InStream.h"

namespace fops {

namespace {

constexpr int kChunk = 65536;

// One run of ready bytes: null when none has arrived; sets *end when the
// message has none left.
const uint8_t* nextRun(rdr::InStream& in, int want, int* got, bool* end) {
  *end = false;
  try {
    if (in.atEnd()) {
      *end = true;
      return nullptr;
    }
    *got = want;
    return in.tryReadItems(1, got, false);
  } catch (rdr::BlockException&) {
    return nullptr;
  } catch (rdr::EndOfMsg&) {
    *end = true;
  } catch (rdr::EndOfStream&) {
    *end = true;
  }
  return nullptr;
}

ReadResult drain(rdr::InStream& in, std::string* out, size_t limit) {
  for (;;) {
    // With a limit of 100 and 90 bytes already in `out`, room is 10. The inner min keeps the
    // unsigned subtraction from wrapping when `out` is already longer than the limit.
    size_t room = out ? limit - std::min(limit, out->size()) : size_t(kChunk);
    if (room == 0) return ReadResult::Full;
    int got = 0;
    bool end = false;
    const uint8_t* p = nextRun(in, int(std::min(room, size_t(kChunk))), &got, &end);
    if (end) return ReadResult::End;
    if (!p) return ReadResult::More;
    if (out) out->append(reinterpret_cast<const char*>(p), size_t(got));
    in.setCheckpoint();
  }
}

}  // namespace

ReadResult readReady(rdr::InStream& in, std::string& out, size_t limit) {
  return drain(in, &out, limit);
}

ReadResult skipReady(rdr::InStream& in) {
  return drain(in, nullptr, 0);
}

}  // namespace fops
