// Reading and writing whole XML files.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kqcore/base/xml/Parser.h"
#include "kqcore/base/xml/Settings.h"
#include "kqcore/base/xml/TextUtil.h"

namespace xml {

namespace {

// The leading bytes from which openFileOrExit guesses the encoding; a declaration has to lie
// within them to count.
constexpr int kXmlDeclarationWindow = 200;

// Drops the result of fclose, which is fine for reading. writeFile needs that result and closes
// its file by hand.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// An order entry keeps the kind in its low two bits and the index above them: 5 is kind 1, index
// 1. Only a nameless record is looked into, because a named element writes its own tag first.
bool startsWithDeclaration(const ElementRecord* e) {
  if (e->isDeclaration) return true;
  return e->name.isNull() && !e->order.empty() && (e->order[0] & 3) == kOrderChild &&
         e->children[size_t(e->order[0] >> 2)].isDeclaration();
}

}  // namespace

Element Element::parseFile(const char* path, const char* root, ParseStatus* status) {
  // The failures below return before parse runs, so the position has to be cleared here.
  if (status) status->line = status->column = 0;
  auto fail = [status](int code) {
    if (status) status->code = code;
    return Element();
  };
  FileHandle f(path ? fopen(path, "rbe") : nullptr);
  if (!f) return fail(kFileNotFound);
  // A directory or device opens too, but has no size to read.
  struct stat st;
  // Asking the open handle and not the path makes sure that the size belongs to the file being
  // read.
  if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kFileNotFound);
  off_t size = st.st_size;
  if (size == 0) return fail(kNoXmlData);

  std::unique_ptr<char[]> buf(new char[size_t(size) + 4]);
  size_t got = fread(buf.get(), 1, size_t(size), f.get());
  // Zeros go after the bytes actually read, which may be fewer than the size if the file shrank.
  // Four of them also end text with wide characters.
  std::memset(buf.get() + got, 0, 4);
  f.reset();

  const auto* b = reinterpret_cast<const unsigned char*>(buf.get());
  size_t skip = 0;
  // The UTF-8 mark is dropped in any case. With wide text detection on, a UTF-16 mark is left in
  // place for parse.
  if (got >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
    skip = 3;
  else if (!parserSettings().detectWideText && got >= 2 &&
           ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
    skip = 2;
  return parse(buf.get() + skip, root, status);
}

Element Element::openFileOrExit(const char* path, const char* root) {
  // A file that does not open is passed over here, since parseFile fails on it again and supplies
  // the error.
  if (FILE* f = path ? fopen(path, "rbe") : nullptr) {
    unsigned char head[kXmlDeclarationWindow];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    int guess = guessEncoding(head, int(n), true);
    // A guess of 0 leaves the current encoding alone.
    if (guess >= kEncodingUtf8 && guess <= kEncodingGbk) {
      const ParserSettings& s = parserSettings();
      setParserSettings(guess, s.detectWideText, s.trimTexts, s.mergeCommentedTexts);
    }
  }
  ParseStatus status;
  Element e = parseFile(path, root, &status);
  if (status.code) {
    bool noRoot = status.code == kFirstTagNotFound;
    printf("XML Parsing error inside file '%s'.\n%s\nAt line %i, column %i.\n%s%s%s",
           path ? path : "", errorText(status.code), status.line, status.column,
           noRoot ? "First Tag should be '" : "", noRoot && root ? root : "", noRoot ? "'.\n" : "");
    fflush(stdout);
    exit(255);
  }
  return e;
}

int Element::writeFile(const char* path, const char* encoding, bool formatted) const {
  // Checked before the open, which would empty an existing file.
  if (!rec_) return kNoError;
  FileHandle f(path ? fopen(path, "wbe") : nullptr);
  if (!f) return kCannotOpenForWriting;
  bool ok = true;
  int enc = parserSettings().encoding;
  if (enc == kEncodingUtf8) ok = fwrite("\xEF\xBB\xBF", 1, 3, f.get()) == 3;
  if (ok && !startsWithDeclaration(rec_)) {
    const char* name = enc == kEncodingUtf8       ? "utf-8"
                       : enc == kEncodingShiftJis ? "SHIFT-JIS"
                       : encoding                 ? encoding
                                                  : "ISO-8859-1";
    ok = fprintf(f.get(), "<?xml version=\"1.0\" encoding=\"%s\"?>\n", name) > 0;
  }
  int len = 0;
  char* text = toText(formatted, &len);
  // toText runs even after a failed write, so the text is freed on every path.
  if (ok && len > 0) ok = fwrite(text, 1, size_t(len), f.get()) == size_t(len);
  freeText(text);
  // Buffered data may fail only when it is flushed at the close. release() keeps the handle from
  // closing the file twice.
  if (fclose(f.release()) != 0) ok = false;
  return ok ? kNoError : kCannotWriteFile;
}

}  // namespace xml
