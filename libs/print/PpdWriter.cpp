/*
 * Produces a printer's PPD by streaming a template embedded in the program through a substituting
 * stream. writePpd looks the template up by name, picks the paper name and filter line, and lets
 * PpdSubstitutor supply them where the variables stand. The template is registered by a static
 * object, so the lookup depends on that object having been constructed.
 */
#include "libs/print/PpdWriter.h"

#include <cstring>

#include "kqcore/base/plat/BuiltinResources.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/rdr/MemInStream.h"
#include "libs/print/PaperSizes.h"

KQ_INCBIN(kqPrintPpdTemplate, KQ_PPD_TEMPLATE);

namespace print {

namespace {

const char kTemplateName[] = "tvqprinter.ppd-template";
// Longest "$" variable the template may hold.
constexpr int kMaxVariable = 15;

const plat::BuiltinResourceRegistrar registrar(kTemplateName,
                                               uint32_t(kqPrintPpdTemplateEnd - kqPrintPpdTemplate),
                                               kqPrintPpdTemplate);

const char* filterLine(const char* format) {
  if (std::strcmp(format, "ZRLE") == 0) return "*cupsFilter: \"application/vnd.cups-raster 0 -\"";
  if (std::strcmp(format, "PDF") == 0) return "*cupsFilter: \"application/pdf 0 -\"";
  return "";
}

}  // namespace

// Keeps the pointers, not copies, so both texts must outlive the object; writePpd passes string
// literals and static table entries.
PpdSubstitutor::PpdSubstitutor(const char* paperName, const char* filterLine)
    : paperName_(paperName), filterLine_(filterLine) {}

plat::String PpdSubstitutor::substitute(const char* key) {
  if (std::strcmp(key, "$PAPERSIZE") == 0) return plat::String(paperName_);
  if (std::strcmp(key, "$FILTER") == 0) return plat::String(filterLine_);
  return plat::String();
}

void writePpd(const char* format, int32_t paperCode, rdr::OutStream* out) {
  plat::BuiltinResource res = plat::findBuiltinResource(kTemplateName);
  if (!res.data) throw plat::Exception("PPD template missing");
  rdr::MemInStream source(res.data, int(res.size));
  PpdSubstitutor substitutor(ppdPaperName(paperCode), filterLine(format ? format : ""));
  rdr::SubstitutingInStream in(&source, &substitutor, kMaxVariable, false);
  try {
    for (;;) {
      // Passed in as the most to read and used afterwards as the count read, so it is set anew
      // each round.
      int n = 4096;
      const uint8_t* data = in.tryReadItems(1, &n, false);
      if (!data) break;
      out->writeBytes(data, n);
    }
  } catch (rdr::EndOfStream&) {
    // The whole template has been copied.
  }
}

}  // namespace print
