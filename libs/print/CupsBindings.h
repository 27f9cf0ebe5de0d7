// The CUPS client functions the server calls, each bound on its first call.
#pragma once

#include "kqcore/base/plat/LibraryFn.h"
#include "kqcore/base/plat/LogSrc.h"

namespace print::cupslib {

inline constexpr const char* kLibs = "cups[2],cups";
// Given to each binding below, so they all share one library list.
inline const char* libs() {
  return kLibs;
}

// The log source "CupsApi".
plat::LogSrc& cupsLog();

// Values of the IPP and HTTP interface of the library.
enum Tag : int {
  // This tag and the next name the group of the request an attribute goes into; the rest name the
  // type of its value. A call such as ippAddString takes both: device-uri is sent with kTagPrinter
  // and kTagUri.
  kTagOperation = 0x01,
  kTagPrinter = 0x04,
  kTagInteger = 0x21,
  kTagBoolean = 0x22,
  kTagEnum = 0x23,
  kTagText = 0x41,
  kTagName = 0x42,
  kTagKeyword = 0x44,
  kTagUri = 0x45,
  kTagCharset = 0x47,
  kTagLanguage = 0x48,
};
enum Op : int {
  kOpGetPrinterAttributes = 0x000B,
  // Creates a queue or changes an existing one, which is why adding a printer and setting its
  // allowed users share it.
  kOpAddModifyPrinter = 0x4003,
  kOpDeletePrinter = 0x4004,
};
inline constexpr int kUriCodingAll = 0x0f;
// Sent as printer-state so that an added queue starts out ready to print.
inline constexpr int kPrinterIdle = 3;

// Left without members because the library allocates these records. A connection ends with
// httpClose, a request or response with ippDelete, but a request passed to cupsDoFileRequest is
// consumed by it.
struct Http;
struct Ipp;
struct IppAttribute;
// The leading members of the library's language record.
struct Lang {
  Lang* next;
  int used;
  int encoding;
  // The member that gets read; those before it must stay as they are because they fix its offset.
  char language[16];
};

using PasswordCb = const char* (*)(const char*);
// Each line makes an accessor that returns the bound function, hence the double parentheses at the
// callers: cupsServer()() binds, then calls. The compiler cannot compare these signatures with the
// library, so they must match its C declarations exactly. For functions that a library may lack,
// callers ask the has_ form first.
KQ_LIBRARY_FN(libs, cupsSetPasswordCB, void, PasswordCb)
KQ_LIBRARY_FN(libs, cupsServer, const char*, void)
KQ_LIBRARY_FN(libs, ippPort, int, void)
KQ_LIBRARY_FN(libs, httpConnect, Http*, const char*, int)
KQ_LIBRARY_FN(libs, httpClose, void, Http*)
KQ_LIBRARY_FN(libs, httpAssembleURI, int, int, char*, int, const char*, const char*, const char*,
              int, const char*)
KQ_LIBRARY_FN(libs, ippNewRequest, Ipp*, int)
KQ_LIBRARY_FN(libs, ippNew, Ipp*, void)
KQ_LIBRARY_FN(libs, cupsLangGet, Lang*, const char*)
KQ_LIBRARY_FN(libs, cupsLangEncoding, const char*, Lang*)
KQ_LIBRARY_FN(libs, ippAddString, IppAttribute*, Ipp*, int, int, const char*, const char*,
              const char*)
KQ_LIBRARY_FN(libs, ippAddBoolean, IppAttribute*, Ipp*, int, const char*, char)
KQ_LIBRARY_FN(libs, ippAddInteger, IppAttribute*, Ipp*, int, int, const char*, int)
KQ_LIBRARY_FN(libs, cupsDoFileRequest, Ipp*, Http*, Ipp*, const char*, const char*)
KQ_LIBRARY_FN(libs, ippFindAttribute, IppAttribute*, Ipp*, const char*, int)
KQ_LIBRARY_FN(libs, ippGetString, const char*, IppAttribute*, int, const char**)
KQ_LIBRARY_FN(libs, ippDelete, void, Ipp*)
KQ_LIBRARY_FN(libs, cupsLastError, int, void)
KQ_LIBRARY_FN(libs, ippErrorString, const char*, int)
KQ_LIBRARY_FN(libs, cupsGetDests, int, void*)
KQ_LIBRARY_FN(libs, cupsFreeDests, void, int, void*)
KQ_LIBRARY_FN(libs, cupsGetDest, void*, const char*, const char*, int, void*)
KQ_LIBRARY_FN(libs, cupsAddOption, int, const char*, const char*, int, void*)
KQ_LIBRARY_FN(libs, cupsFreeOptions, void, int, void*)
KQ_LIBRARY_FN(libs, cupsGetOption, const char*, const char*, int, void*)
KQ_LIBRARY_FN(libs, cupsSetDests, void, int, void*)
KQ_LIBRARY_FN(libs, cupsSetDests2, int, Http*, int, void*)
KQ_LIBRARY_FN(libs, cupsGetPPD, const char*, const char*)
KQ_LIBRARY_FN(libs, ppdOpenFile, void*, const char*)
KQ_LIBRARY_FN(libs, ppdClose, void, void*)
KQ_LIBRARY_FN(libs, ppdPageLength, float, void*, const char*)
KQ_LIBRARY_FN(libs, ppdPageWidth, float, void*, const char*)
KQ_LIBRARY_FN(libs, cupsPrintFile, int, const char*, const char*, const char*, int, void*)
KQ_LIBRARY_FN(libs, cupsLastErrorString, const char*, void)

}  // namespace print::cupslib
