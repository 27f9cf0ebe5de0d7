// The line and field rules shared by the SDP session and media readers and
// writers: lines are separated by CR LF only, fields by single spaces.
#pragma once

#include <cstdarg>
#include <vector>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/TextWriter.h"

namespace rtp {

// A cursor over the lines of a description. It works on its own copy of the
// text, so the caller's text may go away.
class SdpLines {
 public:
  explicit SdpLines(const char* text);
  SdpLines(const SdpLines&) = delete;
  SdpLines& operator=(const SdpLines&) = delete;

  // True while a line (possibly empty) is left.
  bool more() const noexcept { return *rest != '\0'; }
  // The next line begins with `prefix`.
  bool nextIs(const char* prefix) const;
  // The text after `prefix` of the next line, which must begin with it;
  // otherwise plat::Exception "Missing SDP line <prefix>".
  plat::String take(const char* prefix);
  // Appends every following whole line that begins with `prefix` (at most
  // one with `once`).
  void takeAll(const char* prefix, std::vector<plat::String>& out, bool once = false);
  // What is not taken yet.
  const char* remaining() const noexcept { return rest; }

 private:
  // The next line, whole; the cursor moves past it and its CR LF.
  plat::String takeLine();

  plat::String copy;
  const char* rest;
};

// The fields of `text` split at each single space (two in a row give an
// empty field). With maxFields > 0 the last field is the rest of the text.
std::vector<plat::String> sdpFields(const char* text, int maxFields = 0);

// Writes lines joined by CR LF, with none after the last.
class SdpTextOut {
 public:
  // `first`: no separator before the first line.
  SdpTextOut(rdr::OutStream& out, bool first) : text(out), first(first) {}

  // Ends the current line, if any.
  void newLine();
  // Starts a new line with the formatted text.
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Continues the current line.
  void append(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  rdr::TextWriter text;
  bool first;
};

}  // namespace rtp
