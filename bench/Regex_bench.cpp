#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kqcore/base/plat/Regex.h"
#include "kqcore/base/plat/RegexMatcher.h"

namespace {

// About 1 MB of words, digits, punctuation and some multi-byte characters.
const std::string& sampleText() {
  static const std::string text = [] {
    const char* words[] = {"the",     "quick",
                           "brown",   "fox",
                           "jumps",   "over",
                           "lazy",    "dog",
                           "running", "\xc3\xa9t\xc3\xa9",
                           "42",      "user",
                           "host",    "mail,",
                           "data.",   "\xe6\x97\xa5\xe6\x9c\xac",
                           "HTTP",    "accept"};
    std::string s;
    s.reserve((1 << 20) + 64);
    uint32_t seed = 12345;
    while (s.size() < (1u << 20)) {
      seed = seed * 1103515245u + 12345u;
      s += words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
      s += (seed & 0x1F) == 0 ? '\n' : ' ';
    }
    return s;
  }();
  return text;
}

const char* kPatterns[] = {
    "needle",                  // literal, absent: scans the whole text
    "[a-z]+ing\\b",            // class loop and word boundary
    "(\\w+)@(\\w+)\\.com",     // groups, absent
    "accept-language",         // case-insensitive literal, absent
    "(a*)*zz",                 // nested repetition, absent
    "\\d+|\xc3\xa9t\xc3\xa9",  // alternation with UTF-8
};

int flagsFor(int index) {
  return index == 3 ? plat::Regex::kIgnoreCase : 0;
}

void setLabel(benchmark::State& state) {
  state.SetLabel(kPatterns[state.range(0)]);
}

// Whole-text scan for a containment test (patterns that do not occur).
void BM_RegexContains(benchmark::State& state) {
  const std::string& text = sampleText();
  plat::Regex re(kPatterns[state.range(0)], flagsFor(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    bool found = plat::regexContains(re, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  setLabel(state);
}
BENCHMARK(BM_RegexContains)->Arg(0)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

// Every match with its groups, as a global search does.
void BM_RegexFindAll(benchmark::State& state) {
  const std::string& text = sampleText();
  plat::Regex re(kPatterns[state.range(0)], flagsFor(static_cast<int>(state.range(0))));
  int64_t matches = 0;
  for (auto _ : state) {
    plat::RegexMatcher m(re, re.searchStart(), 2 * re.groupCount() + 2, text.data(),
                         text.data() + text.size());
    bool more = true;
    while (more && m.findNext(more)) matches++;
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  setLabel(state);
}
BENCHMARK(BM_RegexFindAll)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_RegexReplaceAll(benchmark::State& state) {
  const std::string& text = sampleText();
  plat::Regex re("(\\w+)ing\\b", 0);
  for (auto _ : state) {
    plat::DString out;
    plat::regexReplaceAll(re, text.c_str(), "<$1>", out, true);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RegexReplaceAll)->Unit(benchmark::kMillisecond);

// (a?){n}a{n} against n "a"s, the classic case that is exponential for a
// backtracking matcher. Counted repetition is refused, so the pattern is
// written out; its program grows with n as the text does, so the fitted
// complexity covers both.
void BM_RegexOptionalRun(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::string pattern;
  for (size_t i = 0; i < n; i++) pattern += "(a?)";
  pattern.append(n, 'a');
  const std::string text(n, 'a');
  plat::Regex re(pattern.c_str(), 0);
  for (auto _ : state) {
    bool matched = plat::regexMatchesWhole(re, text.data(), text.data() + text.size());
    benchmark::DoNotOptimize(matched);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegexOptionalRun)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Complexity();

}  // namespace
