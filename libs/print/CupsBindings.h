// The CUPS client functions the server calls, each bound on its first call.
#pragma once

#include "kqcore/base/plat/DynamicFn.h"
#include "kqcore/base/plat/LogSrc.h"

namespace print::cupslib {

inline constexpr const char* kLibs = "cups[2],cups";

// The log source "CupsApi".
plat::LogSrc& cupsLog();

// Values of the IPP and HTTP interface of the library.
enum Tag : int {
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
  kOpAddModifyPrinter = 0x4003,
  kOpDeletePrinter = 0x4004,
};
inline constexpr int kUriCodingAll = 0x0f;
inline constexpr int kPrinterIdle = 3;

struct Http;
struct Ipp;
struct IppAttribute;
// The leading members of the library's language record.
struct Lang {
  Lang* next;
  int used;
  int encoding;
  char language[16];
};

// The function `name`, bound once; absent when the library lacks it.
// Once bound, the library stays mapped until the process ends: it keeps
// per-thread state for good, and unmapping it at exit would leave that state
// unnamed to the leak checker of the sanitised builds.
void keepMapped(const plat::DynamicFn& fn);

template <const char* const* Name>
const plat::DynamicFn& binding() {
  static plat::DynamicFn fn(kLibs, *Name);
  static bool kept = (keepMapped(fn), true);
  (void)kept;
  return fn;
}

// The function as type F, or plat::DynamicFnLoadFailed.
template <typename F, const char* const* Name>
F need() {
  const plat::DynamicFn& fn = binding<Name>();
  if (!fn) throw plat::DynamicFnLoadFailed(kLibs, *Name);
  return fn.as<F>();
}

#define KQ_CUPS_FN(name, ret, ...)                 \
  inline constexpr const char* name##Name = #name; \
  using name##Type = ret (*)(__VA_ARGS__);         \
  inline name##Type name() {                       \
    return need<name##Type, &name##Name>();        \
  }                                                \
  inline bool has_##name() {                       \
    return bool(binding<&name##Name>());           \
  }

using PasswordCb = const char* (*)(const char*);
KQ_CUPS_FN(cupsSetPasswordCB, void, PasswordCb)
KQ_CUPS_FN(cupsServer, const char*, void)
KQ_CUPS_FN(ippPort, int, void)
KQ_CUPS_FN(httpConnect, Http*, const char*, int)
KQ_CUPS_FN(httpClose, void, Http*)
KQ_CUPS_FN(httpAssembleURI, int, int, char*, int, const char*, const char*, const char*, int,
           const char*)
KQ_CUPS_FN(ippNewRequest, Ipp*, int)
KQ_CUPS_FN(ippNew, Ipp*, void)
KQ_CUPS_FN(cupsLangGet, Lang*, const char*)
KQ_CUPS_FN(cupsLangEncoding, const char*, Lang*)
KQ_CUPS_FN(ippAddString, IppAttribute*, Ipp*, int, int, const char*, const char*, const char*)
KQ_CUPS_FN(ippAddBoolean, IppAttribute*, Ipp*, int, const char*, char)
KQ_CUPS_FN(ippAddInteger, IppAttribute*, Ipp*, int, int, const char*, int)
KQ_CUPS_FN(cupsDoFileRequest, Ipp*, Http*, Ipp*, const char*, const char*)
KQ_CUPS_FN(ippFindAttribute, IppAttribute*, Ipp*, const char*, int)
KQ_CUPS_FN(ippGetString, const char*, IppAttribute*, int, const char**)
KQ_CUPS_FN(ippDelete, void, Ipp*)
KQ_CUPS_FN(cupsLastError, int, void)
KQ_CUPS_FN(ippErrorString, const char*, int)
KQ_CUPS_FN(cupsGetDests, int, void*)
KQ_CUPS_FN(cupsFreeDests, void, int, void*)
KQ_CUPS_FN(cupsGetDest, void*, const char*, const char*, int, void*)
KQ_CUPS_FN(cupsAddOption, int, const char*, const char*, int, void*)
KQ_CUPS_FN(cupsFreeOptions, void, int, void*)
KQ_CUPS_FN(cupsGetOption, const char*, const char*, int, void*)
KQ_CUPS_FN(cupsSetDests, void, int, void*)
KQ_CUPS_FN(cupsSetDests2, int, Http*, int, void*)
KQ_CUPS_FN(cupsGetPPD, const char*, const char*)
KQ_CUPS_FN(ppdOpenFile, void*, const char*)
KQ_CUPS_FN(ppdClose, void, void*)
KQ_CUPS_FN(ppdPageLength, float, void*, const char*)
KQ_CUPS_FN(ppdPageWidth, float, void*, const char*)
KQ_CUPS_FN(cupsPrintFile, int, const char*, const char*, const char*, int, void*)
KQ_CUPS_FN(cupsLastErrorString, const char*, void)

#undef KQ_CUPS_FN

}  // namespace print::cupslib
