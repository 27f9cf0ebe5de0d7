// Which system locale is in force: the process state (from `Locale` or the
// environment) and per-thread switches with LocaleSetter.
//
// The system functions that depend on the locale (case mapping, collation,
// grouping, dates) follow the calling thread's locale object (uselocale),
// never the process-wide one: probing a name and switching a thread use
// newlocale and freelocale, so nothing here changes the locale of other
// threads or of the process.
//
//   {
//     loc::LocaleSetter viewer("fr_FR");   // French texts and formats
//     show(LOC_TRANSLATE("..."));
//   }
#pragma once

#include <locale.h>

#include <vector>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace loc {

enum Codeset { CODESET_OTHER = 0, CODESET_UTF8 = 1, CODESET_LATIN1 = 2, CODESET_ASCII = 3 };

struct LocaleState {
  plat::String name{"C"};
  Codeset codeset = CODESET_OTHER;
};

// The thread's system locale for a scope.
class ThreadLocale : private plat::NonCopyable {
 public:
  // When the system accepts `name`, the thread uses it until destruction.
  explicit ThreadLocale(const char* name);
  ~ThreadLocale();

 private:
  locale_t saved_;
  locale_t created_ = nullptr;
};

// Gives the calling thread a locale, and with a name also its translations,
// for the scope. Nests per thread; must be destroyed in reverse order on the
// thread that made it (fatal assertion "thrInst == this").
class LocaleSetter : private plat::NonCopyable {
 public:
  // names: ":"-separated locale list; null or empty keeps the enclosing
  // setter's (or the process) locale and translations.
  explicit LocaleSetter(const char* names = nullptr);
  ~LocaleSetter();

  // The innermost setter's state, else {"C", 0}.
  static const LocaleState& current();

  const LocaleState& state() const noexcept { return state_; }
  const char* requested() const noexcept { return requested_; }
  // The enclosing setter of the same thread, or null.
  const LocaleSetter* previous() const noexcept { return previous_; }

 private:
  LocaleState state_;
  plat::String requested_;
  LocaleSetter* previous_;
  TransMap* transMap_ = nullptr;
  ThreadLocale* threadLocale_ = nullptr;
};

// The requested list of the innermost setter that has one, else the process
// list (Localize::getLocales).
plat::String getActiveLocales();
// A copy of the process state.
LocaleState processLocale();

// Finds a system locale for `name` with a known codeset, preferring a UTF-8
// variant; answers from a cache after the first probe.
bool selectOsLocale(const char* name, LocaleState& state);
// The first name of the list that selectOsLocale accepts, else "C".
bool selectFirstSupported(const std::vector<plat::String>& list, LocaleState& state);
// The process state from a list, or from the environment (list receives the
// names the environment gives).
void setProcessLocale(const std::vector<plat::String>& list);
void setProcessLocaleFromEnvironment(std::vector<plat::String>& list);

// The codeset of `name` as the system knows it (0 when it refuses the
// name); base: name up to "." or "@"; modifier: after "@", or null.
Codeset classifyLocale(const char* name, plat::String& base, plat::String& modifier);

struct CodesetSuffix {
  const char* suffix;
  Codeset codeset;
};
// base + "." + suffix (+ "@" + modifier) for each entry until the system
// accepts one, which goes into state.
bool tryCodesetVariants(const CodesetSuffix* table, int count, const char* base,
                        const char* modifier, LocaleState& state);
bool tryUtf8Variants(const char* base, const char* modifier, LocaleState& state);
bool tryLatin1Variants(const char* base, const char* modifier, LocaleState& state);

// The environment's message locale (LC_ALL, LC_MESSAGES, LANG), read once
// per process; null when the system refuses it.
const plat::String& environmentLocale();
void localesFromEnvironment(LocaleState& state, std::vector<plat::String>& list);
// Expands LANGUAGE, giving the environment locale's own language its
// territory; false when LANGUAGE is unset or empty or gives nothing.
bool localesFromLanguageVar(const char* environmentLocaleName, std::vector<plat::String>& list);

}  // namespace loc
