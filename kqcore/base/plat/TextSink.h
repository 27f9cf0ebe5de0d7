// Where text writers in the platform core put their output. rdr::TextWriter
// implements it for output streams; DStringSink appends to a DString.
#pragma once

#include "kqcore/base/plat/DString.h"

namespace plat {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Appends `len` bytes of text (no NUL among them); a negative length means
  // up to the NUL.
  virtual void append(const char* text, int len) = 0;
};

// Appends to a DString, keeping the length so that many small appends stay
// linear.
class DStringSink : public TextSink {
 public:
  explicit DStringSink(DString& out) : out_(out), len_(out.length()) {}

  void append(const char* text, int len) override;

 private:
  DString& out_;
  int len_;
};

}  // namespace plat
