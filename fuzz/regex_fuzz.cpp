// Patterns in all three written forms, each matched against the text after
// the first NUL.
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Regex.h"
#include "kqcore/base/plat/Utf8.h"

namespace {

void exercise(const plat::Regex& re, const std::string& subject, const char* replacement) {
  const char* s = subject.c_str();
  plat::regexMatchesWhole(re, s);
  plat::regexContains(re, s);
  const char* starts[4];
  const char* ends[4];
  const char* end = nullptr;
  plat::regexSearch(re, s, &end, starts, ends, 4);
  plat::regexExtractGroup(re, s);
  plat::DString out;
  plat::regexReplaceAll(re, s, replacement, out, true);
  std::vector<plat::String> pieces;
  plat::regexSplit(re, s, pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int flags = data[0] & 7;
  std::string pattern, subject;
  fuzz::splitAtNul(data + 1, size - 1, pattern, subject);
  fuzz::refusalIsFine([&] { exercise(plat::Regex(pattern.c_str(), flags), subject, "<$&$1>"); });
  fuzz::refusalIsFine([&] {
    const char* cursor = pattern.c_str();
    exercise(plat::Regex(&cursor), subject, nullptr);
  });
  fuzz::refusalIsFine([&] {
    const char* cursor = pattern.c_str();
    plat::String replacement;
    plat::Regex re(&cursor, &replacement);
    exercise(re, subject, replacement.get());
  });
  fuzz::refusalIsFine([&] {
    // An escaped text is a pattern that matches exactly that text (texts are
    // UTF-8; how invalid bytes match is not promised).
    if (!plat::isValidUtf8(subject.c_str())) return;
    plat::String escaped = plat::regexEscape(subject.c_str(), false);
    if (!plat::regexMatchesWhole(plat::Regex(escaped.c_str(), 0), subject.c_str())) abort();
  });
  return 0;
}
