/*
 * Checks how job descriptions are read, by writing small ini texts to a test directory and parsing
 * them. The cases cover the fields, the choice of format, the order of job files, lines that must
 * be ignored and input that must fail.
 */
#include "libs/print/PrintIniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/FileTestDir.h"

namespace print {
namespace {

using Files = std::vector<std::string>;

// Each test gets its own fixture and so its own directory object.
class PrintIniFileTest : public ::testing::Test {
 protected:
  // Every call writes the same file name, which is fine because the constructor has read the file
  // completely before it returns.
  PrintIniFile read(const std::string& text) {
    return PrintIniFile(dir_.write("job.ini", text).c_str());
  }
  plat::FileTestDir dir_;
};

// Mixes valid lines with near misses: known names in the wrong section, a file line under
// [Document], and file names with no digits, trailing letters or letters in place of digits. None
// of them may show up in the result.
TEST_F(PrintIniFileTest, ReadsTheJobDescription) {
  PrintIniFile job = read(
      "[Device]\n"
      "DeviceName=tvq-printer-1\n"
      "Name=ignored\n"
      "[Document]\n"
      "Name=Report = final\n"
      "Orientation=2\n"
      "HorizontalResolution=600\n"
      "VerticalResolution=300\n"
      "PaperWidth=2100\n"
      "PaperLength=2970\n"
      "PaperSize=9\n"
      "Copies=3\n"
      "DeviceName=ignored\n"
      "File1=/not/a/file\n"
      "[PDF]\n"
      "File2=/spool/b.pdf\n"
      "File1=/spool/a.pdf\n"
      "File=/spool/no-digits\n"
      "File1x=/spool/trailing\n"
      "Files3=/spool/letters\n"
      "[TVQPrinterInfo]\n"
      "Version=1.0\n"
      "RealPrinterName=Office laser\n");
  EXPECT_EQ(job.deviceName, "tvq-printer-1");
  // Only the first equals sign splits the line; the later one belongs to the value.
  EXPECT_EQ(job.documentName, "Report = final");
  EXPECT_EQ(job.realPrinterName, "Office laser");
  EXPECT_EQ(job.orientation, 2);
  EXPECT_EQ(job.horizontalResolution, 600);
  EXPECT_EQ(job.verticalResolution, 300);
  EXPECT_EQ(job.paperWidth, 2100);
  EXPECT_EQ(job.paperLength, 2970);
  EXPECT_EQ(job.paperSize, 9);
  EXPECT_EQ(job.copies, 3);
  // Collate is missing from the text, so the 0 is the default and collateSet stays false.
  EXPECT_EQ(job.collate, 0);
  EXPECT_FALSE(job.collateSet);
  EXPECT_EQ(job.getFormat(), "PDF");
  // File2 comes first because the order of the lines counts, not the number in the name.
  EXPECT_EQ(job.getFiles(), (Files{"/spool/b.pdf", "/spool/a.pdf"}));
  // Only [PDF] made an entry; the File1 line under [Document] left no trace.
  EXPECT_EQ(job.files.size(), 1u);
}

// A Collate of 0 still counts as given, while "many" and an empty value both read as 0. Texts that
// never occur stay unset.
TEST_F(PrintIniFileTest, CollateIsSetEvenWhenZeroAndBadNumbersGiveZero) {
  PrintIniFile job = read("[Document]\nCollate=0\nCopies=many\nPaperSize=\n");
  EXPECT_TRUE(job.collateSet);
  EXPECT_EQ(job.collate, 0);
  EXPECT_EQ(job.copies, 0);
  EXPECT_EQ(job.paperSize, 0);
  EXPECT_EQ(job.deviceName, std::nullopt);
  EXPECT_EQ(job.documentName, std::nullopt);
}

// The first case lists its sections as PS, ZRLE, PDF, so the result must come from the fixed
// preference and not from the order in the text. The last two cases keep both values of a repeated
// name and join the files of a section that is opened twice.
TEST_F(PrintIniFileTest, FormatPrefersZrleThenPdfThenPs) {
  struct {
    const char* text;
    const char* format;
    Files files;
  } cases[] = {
      {"[PS]\nFile1=p.ps\n[ZRLE]\nFile1=z.zrle\n[PDF]\nFile1=d.pdf\n", "ZRLE", {"z.zrle"}},
      {"[PS]\nFile1=p.ps\n[PDF]\nFile1=d.pdf\n", "PDF", {"d.pdf"}},
      {"[PS]\nFile7=p.ps\nFile7=q.ps\n", "PS", {"p.ps", "q.ps"}},
      {"[PS]\nFile1=a.ps\n[Document]\n[PS]\nFile2=b.ps\n", "PS", {"a.ps", "b.ps"}},
  };
  // The ini text is added to each failure message, because all cases share the same two checks.
  for (const auto& c : cases) {
    PrintIniFile job = read(c.text);
    EXPECT_EQ(job.getFormat(), c.format) << c.text;
    EXPECT_EQ(job.getFiles(), c.files) << c.text;
  }
}

// Files before any section, in an unknown section or under a lower-case format name are stored but
// never chosen.
TEST_F(PrintIniFileTest, FilesOutsideTheFormatsGiveNoFormat) {
  PrintIniFile job = read("File1=/before/any\n[Other]\nFile1=/other\n[zrle]\nFile1=/lower\n");
  EXPECT_EQ(job.files[std::nullopt], Files{"/before/any"});
  EXPECT_EQ(job.files["Other"], Files{"/other"});
  // An empty optional sorts before every string, so the files without a section come first in the
  // map.
  EXPECT_EQ(job.files.begin()->first, std::nullopt);
  EXPECT_EQ(job.getFormat(), std::nullopt);
  // Written out as a try block because the message is checked as well as the type: it has to name
  // the failed condition.
  try {
    job.getFiles();
    ADD_FAILURE() << "no failure without a format";
  } catch (plat::AssertionFail& e) {
    EXPECT_NE(std::string(e.str()).find("'format'"), std::string::npos) << e.str();
  }
}

// In order: a line without an equals sign, a section header without its closing bracket, and a
// file that does not exist.
TEST_F(PrintIniFileTest, BadFilesFail) {
  EXPECT_THROW(read("[Document]\nCopies\n"), plat::Exception);
  EXPECT_THROW(read("[Document\n"), plat::Exception);
  EXPECT_THROW(PrintIniFile((dir_ / "missing.ini").c_str()), plat::Exception);
}

}  // namespace
}  // namespace print
