// The PPD file of a virtual printer, made from the built-in template
// "tvqprinter.ppd-template".
#pragma once

#include <cstdint>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/rdr/OutStream.h"
#include "kqcore/base/rdr/SubstitutingInStream.h"

namespace print {

// Answers the template's "$PAPERSIZE" and "$FILTER".
class PpdSubstitutor : public rdr::Substitutor {
 public:
  PpdSubstitutor(const char* paperName, const char* filterLine);
  plat::String substitute(const char* key) override;

 private:
  const char* paperName_;
  const char* filterLine_;
};

// `format` is the job format the printer hands back ("ZRLE", "PDF", else
// PostScript); the defaults of the PPD are the paper of `paperCode`, or
// Letter for a code the template has no medium for.
void writePpd(const char* format, int32_t paperCode, rdr::OutStream* out);

}  // namespace print
