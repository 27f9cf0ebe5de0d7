// The "BadCmdLineArg" failure of a command-line option given without its
// argument: the translated "Missing argument to '%S'." and the hint to run
// with -help, with the gap between them that the option's message uses.
#pragma once

namespace smisc {

[[noreturn]] void throwMissingArgument(const char* option, const char* gap = " ");

}  // namespace smisc
