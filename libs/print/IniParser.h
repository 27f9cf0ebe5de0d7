// The line parser of the printer and job descriptions: sections ("[name]")
// and pairs ("name=value"); empty lines and lines starting with ";" are
// skipped, CRs dropped, lines limited to kMaxLine bytes.
#pragma once

#include "kqcore/base/rdr/InStream.h"

namespace print {

class IniParser {
 public:
  static constexpr int kMaxLine = 4096;

  class Callback {
   public:
    virtual ~Callback() = default;
    // The texts live only for the call.
    virtual void section(const char* name) = 0;
    virtual void nameValue(const char* name, const char* value) = 0;
  };

  // Reads to the end of `in`, reporting in file order. A malformed line
  // throws plat::Exception ("bad Section", "bad Name/Value pair").
  static void parse(Callback* callback, rdr::InStream* in);

  // strtol base 10 of a value (0 for no digits), held to the int range so
  // that a huge number does not wrap into a small one.
  static int toInt(const char* value);
};

}  // namespace print
