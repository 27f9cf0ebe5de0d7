// The server's codec against the fake cloud's (test/fakecloud/bed.py, written
// apart from it): on one corpus both must decode, encode, dump and refuse
// alike, so that a misreading of the format cannot hide in both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kqcore/base/plat/Dir.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/BedTestUtil_test.h"

namespace hosted {
namespace {

using test::bytesOf;
using test::hexOf;

bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// Hand-made items: awkward but valid forms, and refusals of every kind.
const char* const kHandMade[] = {
    // Non-minimal widths, which re-encode at the smallest width.
    "61 00 00 00 00 00 00 00 05",
    "E1 21 00 01 01 07",
    "A0 00 01 61",
    // Times: offsets, a leap second, a year below 1601, the last day a year
    // holds, a year the encoder cannot write back.
    "62 03 F4 08 86 20 B5 30 3C",
    "62 03 F4 08 86 20 B5 37 E2",
    "62 03 F0 67 EF DF 80 00 00",
    "62 02 EE 08 86 20 B5 30 00",
    "62 00 00 08 40 00 00 00 00",
    "62 1F FF E7 EF DF 7F 38 00",
    "62 1F FF E7 EF DF 7F 3F E2",
    "62 03 F4 17 58 00 00 04 00",
    "62 03 F3 97 58 00 00 00 00",
    // Strings: cut at a NUL, escapes, back-references at two widths.
    "E1 01 02 80 03 61 00 62 00 00",
    "80 0A 22 5C 09 0A 0D 01 7F C3 A9 7E",
    "E1 01 03 80 01 61 20 00 00 00 00",
    // Unknown items of every shape.
    "04 01",
    "22 00 01",
    "23 00 01",
    "82 02 AA BB",
    "E5 01 01 01 07",
    "E1 01 02 E7 01 01 80 01 71 00 00",
    // Addresses and nested application data in dumps.
    "E0 01 04 80 0E 61 6E 79 2F 69 70 2D 61 64 64 72 65 73 73 81 04 0A 00 00 01 "
    "80 14 61 6E 79 2F 61 70 70 6C 69 63 61 74 69 6F 6E 2D 64 61 74 61 81 09 E0 01 02 80 01 6B "
    "80 01 76",
    // Refusals.
    "03 02",
    "62 03 F4 08 86 20 BF 40 00",
    "62 23 F4 08 86 20 B5 30 00",
    "62 03 F4 17 86 20 B5 30 00",
    "62 03 F4 68 86 20 B5 30 00",
    "62 03 F4 08 B0 20 B5 30 00",
    "E1 01 02 80 01 61 00 01",
    "80 02 C3 28",
    "80 03 ED A0 80",
    "80 03 EF BF BE",
    "80 03 EF B7 90",
    "80 02 C0 80",
    "80 04 F4 90 80 80",
    "E0 01 04 80 01 61 01 01 00 00 01 02",
    "E0 01 02 01 01 01 01",
    "E0 01 03 80 01 61 01 01 01 01",
    "E1 80 00",
    "E1 03 01",
    "E1 01 FF",
    "E1 61 7F FF FF FF FF FF FF FF",
    "E1 41 00 20 00 00",
    "C1 00 FF FF FF",
    "C1 00 10 00 00 01",
    "21 00",
    "E0 01 04 80 01 61",
    "",
};

std::string deepNesting(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; i++) s += "E1 01 01 ";
  return s + "E1 01 00";
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::string encoded;
  std::string dump;
};

Outcome cppOutcome(const std::string& data) {
  Outcome o;
  try {
    BedReader reader(int(data.size()), data.data());
    BedPtr v = decodeBed(reader, nullptr, false);
    plat::MBuf<unsigned char> again = encodeBed(*v);
    o.encoded.assign(reinterpret_cast<const char*>(again.data()), size_t(again.length()));
    rdr::MemOutStream out;
    BedWriter w(out);
    v->dump(w, nullptr);
    o.dump.assign(reinterpret_cast<const char*>(out.data()), size_t(out.length()));
    o.ok = true;
  } catch (BedException& e) {
    o.error = e.str();
  }
  return o;
}

Outcome pythonOutcome(const plat::FileTestDir& dir, const std::string& stem) {
  Outcome o;
  if (readFile(dir / (stem + ".py.err"), o.error)) return o;
  o.ok =
      readFile(dir / (stem + ".py.bed"), o.encoded) && readFile(dir / (stem + ".py.dump"), o.dump);
  if (!o.ok) o.error = "no output";
  return o;
}

std::string runPython(const std::string& args) {
  std::string cmd = "python3 '" HOSTED_TEST_DIR "/fakecloud/bed.py' " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? "" : "exit " + std::to_string(rc) + ": " + out;
}

class BedCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("python3 -c '' > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(dir_.ok());
  }

  void add(const std::string& stem, const std::string& data) {
    dir_.write(stem + ".bed", data);
    stems_.push_back(stem);
  }

  // Runs the fake's codec over the corpus and compares every outcome.
  void compareAll(const std::string& maxSize = "") {
    ASSERT_EQ(runPython("corpus '" + dir_.path() + "' " + maxSize), "");
    for (const std::string& stem : stems_) {
      SCOPED_TRACE(stem);
      std::string data;
      ASSERT_TRUE(readFile(dir_ / (stem + ".bed"), data));
      Outcome c = cppOutcome(data);
      Outcome py = pythonOutcome(dir_, stem);
      EXPECT_EQ(c.error, py.error) << hexOf(data.substr(0, 64));
      EXPECT_EQ(hexOf(c.encoded), hexOf(py.encoded));
      EXPECT_EQ(c.dump, py.dump);
      // Bytes that either encoder wrote are what both write again.
      bool canonical = stem.rfind("cpp-", 0) == 0 || stem.rfind("gen-", 0) == 0;
      if (canonical && c.ok) {
        EXPECT_EQ(hexOf(c.encoded), hexOf(data));
      }
    }
  }

  plat::FileTestDir dir_;
  std::vector<std::string> stems_;
};

TEST_F(BedCorpusTest, BothCodecsAgree) {
  int i = 0;
  for (const char* hex : kHandMade) {
    std::vector<uint8_t> b = bytesOf(hex);
    add("hand-" + std::to_string(i++), std::string(b.begin(), b.end()));
  }
  for (int levels : {31, 32}) {
    std::vector<uint8_t> b = bytesOf(deepNesting(levels));
    add("hand-nested-" + std::to_string(levels), std::string(b.begin(), b.end()));
  }
  // Trees from the server's encoder.
  std::mt19937 rng(99);
  for (int n = 0; n < 150; n++) {
    plat::MBuf<unsigned char> b = encodeBed(*test::randomTree(rng, 0));
    add("cpp-" + std::to_string(n),
        std::string(reinterpret_cast<const char*>(b.data()), size_t(b.length())));
  }
  // Trees from the fake's encoder.
  ASSERT_EQ(runPython("generate '" + dir_.path() + "' 150 7"), "");
  for (int n = 0; n < 150; n++) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "gen-%03d", n);
    stems_.push_back(stem);
  }
  compareAll();
}

// The size limit counts alike on both sides.
TEST_F(BedCorpusTest, LimitsAgree) {
  test::MaxBedSizeGuard guard(100);
  const char* const cases[] = {"E1 01 0D", "E1 01 0C", "80 62", "80 61"};
  int i = 0;
  for (const char* hex : cases) {
    std::vector<uint8_t> b = bytesOf(hex);
    std::string data(b.begin(), b.end());
    data.resize(data.size() + 98, '\x01');
    add("limit-" + std::to_string(i++), data);
  }
  compareAll("100");
}

}  // namespace
}  // namespace hosted
