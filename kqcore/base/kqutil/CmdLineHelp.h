// The usage text of parameter groups and the complete command-line loop for
// programs without features; the parts of the command line that need the
// message catalogue (the grammar itself is plat::Configuration::setArg,
// processArg and processArgs).
#pragma once

#include <cstdio>

#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/String.h"

namespace kqutil {

// Width and name column of the usage text.
constexpr int kUsageWidth = 79;
constexpr int kUsageNameWidth = 14;

// processArgs, then an argument left under the cursor throws plat::Exception
// of type "BadCmdLineArg": the translation of "plat_bad_argument" with the
// argument, and with a callback "\n  " and the translation of
// "plat_run_with_help". Returns at once when the help callback returned.
void processCommandLine(plat::Configuration& group, char*** cursor,
                        plat::Configuration::HelpCallback callback);

// The translation of "plat_configuration_param_usage".
plat::String usageText();

// The grammar text wrapped to 79 columns, an empty line, the parameter list
// (printHelp at 79 and 14) and, with all, the log names and destinations.
void printUsage(const plat::Configuration& group, bool all, bool showValues, FILE* out = stdout);

// The title and the parameters of the group (not "_..." ones; advanced and
// binary ones only with all), sorted by name ignoring case, each as
// "  %-*s - %s" wrapped at `width` with continuation lines indented to the
// description, and with showValues "(default=%s)" with the current value
// ("***" for secrets; binary ones show none). Then each child group.
void printHelp(const plat::Configuration& group, bool all, bool showValues, FILE* out, int width,
               int nameWidth);

}  // namespace kqutil
