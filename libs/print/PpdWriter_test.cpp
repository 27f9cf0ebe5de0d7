/*
 * Checks the PPD files written for the virtual printers and the paper tables behind them. Several
 * tests build a file in memory with ppd(), cut it up with lines() and look up entries with
 * valueOf() and hasOption(); others compare with golden files or hand the result to the
 * cupstestppd program. The codes in kTableCodes and the formats in kFormats drive the loops over
 * whole combinations.
 */
#include "libs/print/PpdWriter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/print/PaperSizes.h"

namespace print {
namespace {

const std::string kGoldenDir = PRINT_GOLDEN_DIR;
// The codes of the rows in PaperSizes.cpp, repeated by hand: a row added there is not covered
// until its code is added here.
const int kTableCodes[] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 27, 28, 30, 31, 42};
const char* const kFormats[] = {"ZRLE", "PDF", "PS"};

std::string ppd(const char* format, int32_t code) {
  rdr::MemOutStream out;
  writePpd(format, code, &out);
  return std::string(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
}

// A final newline adds no empty last entry, while empty lines inside the text are kept, so an
// index equals the line's position in the file counted from 0.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    result.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

// The value of the line starting with `key`, or "" when there is none.
std::string valueOf(const std::vector<std::string>& ls, const std::string& key) {
  for (const std::string& l : ls) {
    if (l.rfind(key, 0) == 0) return l.substr(key.size());
  }
  return "";
}

bool hasOption(const std::vector<std::string>& ls, const std::string& keyword,
               const std::string& name) {
  // The slash ends the name, so asking for "A4" does not match an "A4Small" option.
  std::string prefix = "*" + keyword + " " + name + "/";
  return std::any_of(ls.begin(), ls.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(PpdTemplate, IsBuiltIn) {
  plat::BuiltinResource res = plat::findBuiltinResource("tvqprinter.ppd-template");
  ASSERT_NE(res.data, nullptr);
  std::string text(static_cast<const char*>(res.data), res.size);
  // Size and line count are exact, so an edit of the template has to change them here, and the 156
  // further down as well if lines come or go.
  EXPECT_EQ(res.size, 8958u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 156);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(WritePpd, MatchesTheGoldenFiles) {
  struct {
    const char* format;
    int32_t code;
    const char* golden;
  } cases[] = {
      {"ZRLE", 9, "tvqprinter-a4-zrle.ppd"},
      {"PS", 1, "tvqprinter-letter-ps.ppd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ppd(c.format, c.code), plat::FileTestDir::read(kGoldenDir + "/" + c.golden))
        << c.golden;
  }
}

TEST(WritePpd, EveryCodeGivesWholeConsistentDefaults) {
  std::vector<int32_t> codes(std::begin(kTableCodes), std::end(kTableCodes));
  // Codes with no row in the paper table, which ppdPaperName turns into Letter.
  codes.insert(codes.end(), {0, 6, -1, 43, 0x7fffffff});
  for (int32_t code : codes) {
    for (const char* format : kFormats) {
      std::vector<std::string> ls = lines(ppd(format, code));
      // The count holds for PS too, since its missing filter leaves an empty line.
      EXPECT_EQ(ls.size(), 156u) << code << " " << format;
      std::string page = valueOf(ls, "*DefaultPageSize: ");
      EXPECT_EQ(page, std::string(ppdPaperName(code))) << code;
      EXPECT_EQ(valueOf(ls, "*DefaultPageRegion: "), page) << code;
      EXPECT_EQ(valueOf(ls, "*DefaultImageableArea: "), page) << code;
      EXPECT_EQ(valueOf(ls, "*DefaultPaperDimension: "), page) << code;
      // Each default names an option the file defines.
      for (const char* keyword : {"PageSize", "PageRegion", "ImageableArea", "PaperDimension"}) {
        EXPECT_TRUE(hasOption(ls, keyword, page)) << code << " " << keyword;
      }
    }
  }
}

// Names are spelled out here because the test above takes its expectation from ppdPaperName and
// would not notice a wrong mapping.
TEST(WritePpd, PaperDefaults) {
  struct {
    int32_t code;
    const char* media;
  } cases[] = {
      {9, "A4"},  {1, "Letter"}, {6, "Letter"}, {0, "Letter"},   {12, "B4"},
      {13, "B5"}, {27, "EnvDL"}, {42, "ISOB4"}, {10, "A4Small"}, {31, "C6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueOf(lines(ppd("PDF", c.code)), "*DefaultPageSize: "), c.media) << c.code;
  }
}

TEST(WritePpd, FilterLineFollowsTheFormat) {
  struct {
    const char* format;
    const char* line;
  } cases[] = {
      {"ZRLE", "*cupsFilter: \"application/vnd.cups-raster 0 -\""},
      {"PDF", "*cupsFilter: \"application/pdf 0 -\""},
      {"PS", ""},
      {"other", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ls = lines(ppd(c.format, 9));
    // The neighbours on both sides are fixed, showing that the filter takes up exactly its own
    // line, even when empty.
    EXPECT_EQ(ls[23], "*cupsManualCopies: False");
    EXPECT_EQ(ls[24], c.line) << c.format;
    EXPECT_EQ(ls[25], "*cupsLanguages: \"en\"");
    EXPECT_EQ(valueOf(ls, "$"), "");
  }
}

TEST(PaperSizes, NamesAndCodes) {
  EXPECT_STREQ(paperNameByCode(12), "JISB4");
  EXPECT_STREQ(paperNameByCode(27), "DL");
  EXPECT_STREQ(paperNameByCode(1), "Letter");
  EXPECT_EQ(paperNameByCode(6), nullptr);
  EXPECT_EQ(paperNameByCode(-1), nullptr);
  struct {
    const char* name;
    int32_t code;
  } cases[] = {
      {"Letter", 1}, {"letter", 1},
      {"LETTER", 1}, {"iso_a4_210x297mm", 10},
      {"B4", 12},    {"EnvPRC9", 30},
      {"A4", 9},     {"Executive", -1},
      {"", -1},      {"na_legal_8.5x14in", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(paperCodeByName(c.name), c.code) << c.name;
  // The canonical name must lead back to its own code, which fails if an earlier row also carries
  // that name.
  for (int32_t code : kTableCodes) EXPECT_EQ(paperCodeByName(paperNameByCode(code)), code);
}

// The checker of the CUPS client tools, found on PATH; "" when missing.
std::string findCupsTestPpd() {
  const char* path = getenv("PATH");
  // The sbin directories come last, so a checker found on the user's own PATH wins.
  std::string dirs = std::string(path && *path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/cupstestppd";
    // An empty PATH entry, as in "/a::/b", has colon equal to start and is skipped.
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Runs the checker on `file`; its exit status, its report in `report`.
int runCupsTestPpd(const std::string& program, const std::string& file, const std::string& report) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* out = freopen(report.c_str(), "w", stdout);
    // Standard error joins the report too. _exit keeps the child from running the test program's
    // exit handlers and flushing its copied buffers.
    if (!out || dup2(fileno(out), 2) < 0) _exit(126);
    execl(program.c_str(), program.c_str(), "-W", "all", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Here and below, -1 stands for a failed fork or wait and for a checker killed by a signal, so
  // none of these passes for status 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WritePpd, CupsAcceptsEveryPaperAndFormat) {
  std::string program = findCupsTestPpd();
  if (program.empty()) GTEST_SKIP() << "cupstestppd is not installed";
  plat::FileTestDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<int32_t> codes(std::begin(kTableCodes), std::end(kTableCodes));
  codes.push_back(6);
  for (int32_t code : codes) {
    for (const char* format : kFormats) {
      std::string file = dir.write("printer.ppd", ppd(format, code));
      std::string report = dir / "report.txt";
      // The report is read only on failure, and at once, because the next run writes over it.
      EXPECT_EQ(runCupsTestPpd(program, file, report), 0) << code << " " << format << ":\n"
                                                          << plat::FileTestDir::read(report);
    }
  }
}

}  // namespace
}  // namespace print
