/*
 * Small services for the rest of the CUPS layer: one-time setup, the check for the library, the
 * mapping of printer names to queue names, and error texts. Library functions are reached through
 * the accessors in cupslib, so a missing library shows up as an exception at the first use, not at
 * program start.
 */
#include "libs/print/CupsApi.h"

#include <cstdarg>
#include <cstdio>

#include "libs/print/CupsBindings.h"

namespace cups {

PrintFailed::PrintFailed(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A message longer than text_ is cut and still null-terminated.
  vsnprintf(text_, sizeof text_, format, ap);
  va_end(ap);
  setType("PrintFailed");
}

}  // namespace cups

namespace print::cupslib {}  // namespace print::cupslib

namespace print {

plat::LogSrc& cupslib::cupsLog() {
  static plat::LogSrc* src = new plat::LogSrc("CupsApi");
  return *src;
}

namespace {

// No CUPS operation may wait for a typed password.
const char* emptyPassword(const char*) {
  return "";
}

bool isQueueNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

}  // namespace

void cupsInit() {
  static bool done = false;
  if (done) return;
  cupslib::cupsSetPasswordCB()(emptyPassword);
  // Set last: if binding throws above, the next call tries again.
  done = true;
}

bool cupsAvailable() {
  try {
    // Only binds the function without calling it, so no CUPS server has to run.
    cupslib::cupsServer();
    return true;
  } catch (const plat::DynamicFnLoadFailed&) {
    return false;
  }
}

std::string cupsQueueName(const char* name) {
  std::string out = name ? name : "";
  for (char& c : out)
    if (!isQueueNameByte(c)) c = '_';
  // One byte in, one byte out, so different names can meet: "a b" and "a/b" both give "a_b".
  return out;
}

void CupsDests::save() const {
  // A null connection: the default server.
  if (cupslib::cupsSetDests2()(nullptr, count_, dests_) != 0)
    throw cups::PrintFailed("Cannot save the printer list: %s", ippErrorString(cupsLastError()));
}

int cupsLastError() {
  return cupslib::cupsLastError()();
}

const char* ippErrorString(int status) {
  return cupslib::ippErrorString()(status);
}

}  // namespace print
