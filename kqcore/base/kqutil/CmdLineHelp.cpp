/*
 * Ends command-line processing with a typed exception for an argument that was not accepted, and
 * prints the usage text of a parameter tree. The usage starts with the grammar, followed by one
 * block per group, which printHelp produces by calling itself for the children; log names and
 * destinations come last. Each parameter is laid out as a wrapped line, to which its value is
 * joined if there is room.
 */
#include "kqcore/base/kqutil/CmdLineHelp.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleText.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogDest.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace kqutil {

namespace {

// Byte length of the text after its last line feed.
int lastLineLength(const char* text) {
  const char* nl = std::strrchr(text, '\n');
  return int(std::strlen(nl ? nl + 1 : text));
}

plat::String parameterText(const plat::ConfigParameter* p, bool showValues, int width,
                           int nameWidth) {
  // Stays empty without showValues, which the early return below relies on.
  plat::DString value;
  if (showValues) {
    plat::String v = p->getLogValueStr();
    value.appendf("(%s=%s)", LOC_TRANSLATE("plat_configuration_help_default"), v.c_str());
  }
  plat::String desc = p->getDescription();
  plat::DString line;
  line.appendf("  %-*s - %s", nameWidth, p->getName(), desc.c_str());
  // Two spaces, the name column and " - " make nameWidth + 5, the column where the description
  // starts: 19 for a name width of 14.
  plat::String text = loc::wrapText(line.c_str(), width, nameWidth + 5);
  // Binary values are never shown; an empty value text adds nothing.
  if (value.empty() || dynamic_cast<const plat::BinaryParameter*>(p)) return text;

  plat::DString joined;
  joined.append(text);
  // The joining space is not in the sum, so a sum equal to the width is already too long. On a new
  // line, the line feed is padded to nameWidth + 6 characters, which leaves nameWidth + 5 spaces
  // before the value.
  if (lastLineLength(text) + plat::utf8CharCount(value.c_str()) >= width)
    joined.appendf("%-*c%s", nameWidth + 6, '\n', value.c_str());
  else
    joined.appendf(" %s", value.c_str());
  // Wrapped a second time because the value itself can be longer than a line.
  return loc::wrapText(joined.c_str(), width, nameWidth + 5);
}

}  // namespace

void processCommandLine(plat::Configuration& group, char*** cursor,
                        plat::Configuration::HelpCallback callback) {
  if (!group.processArgs(cursor, callback)) return;
  // The cursor points into a null-terminated argument array; null here means that every argument
  // was accepted.
  const char* arg = **cursor;
  if (!arg) return;
  plat::DString text = loc::formatWith(LOC_TRANSLATE_RAW("plat_bad_argument"), arg);
  if (callback) text.appendf("\n  %s", LOC_TRANSLATE("plat_run_with_help"));
  plat::Exception e(text.c_str());
  e.setType("BadCmdLineArg");
  throw e;
}

plat::String usageText() {
  return plat::String(LOC_TRANSLATE("plat_configuration_param_usage"));
}

void printUsage(const plat::Configuration& group, bool all, bool showValues, FILE* out) {
  plat::String usage = loc::wrapText(usageText(), kUsageWidth, 0);
  std::fprintf(out, "%s\n\n", usage.c_str());
  printHelp(group, all, showValues, out, kUsageWidth, kUsageNameWidth);
  if (all) {
    std::fprintf(out, "\n%s\n", LOC_TRANSLATE("plat_configuration_log_names_title"));
    std::fflush(out);
    plat::LogSrc::printNames(kUsageWidth, out);
    std::fprintf(out, "\n%s\n", LOC_TRANSLATE("plat_configuration_log_dests_title"));
    plat::LogDest::printNames(out);
  }
  // A help callback may leave through _exit, which drops buffered output.
  std::fflush(out);
}

void printHelp(const plat::Configuration& group, bool all, bool showValues, FILE* out, int width,
               int nameWidth) {
  if (const char* key = group.getDescKey())
    std::fprintf(out, "%s:\n", LOC_TRANSLATE(key));
  else
    std::fprintf(out, "%s Parameters:\n", group.getName());

  std::vector<const plat::ConfigParameter*> params;
  for (const plat::ConfigParameter* p = group.getFirst(); p; p = p->getNext()) {
    // Tested apart from all, so that these names stay hidden even in the full list.
    if (p->getName()[0] == '_') continue;
    if (!all && p->isAdvanced()) continue;
    params.push_back(p);
  }
  // Sorts pointers, leaving the group's own chain as it is; names that differ only in case keep
  // their chain order.
  std::stable_sort(params.begin(), params.end(),
                   [](const plat::ConfigParameter* a, const plat::ConfigParameter* b) {
                     return strcasecmp(a->getName(), b->getName()) < 0;
                   });
  for (const plat::ConfigParameter* p : params) {
    plat::String text = parameterText(p, showValues, width, nameWidth);
    std::fprintf(out, "%s\n", text.c_str());
  }
  for (const plat::Configuration* child : group.getChildren())
    printHelp(*child, all, showValues, out, width, nameWidth);
}

}  // namespace kqutil
