/*
 * Chooses system locales and applies them to the process state or to one thread. A LocaleSetter
 * expands its names, lets selectFirstSupported find one the system accepts, loads the matching
 * translations and switches the thread through a ThreadLocale. Setters form a per-thread stack
 * linked through previous_, with thrSetter at its top, and must be unwound in reverse order. The
 * process state and the cache of successful selections are shared between threads, each behind its
 * own mutex.
 */
#include "kqcore/base/loc/LocaleSetter.h"

#include <langinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kqcore/base/loc/LocaleList.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Mutex.h"

namespace loc {

namespace {

thread_local LocaleSetter* thrSetter = nullptr;

// Allocated once and never deleted, like the other shared objects here, so that code running
// during process exit can still use it.
plat::Mutex& localeMutex() {
  static plat::Mutex* m = new plat::Mutex;
  return *m;
}

// Read or write this only while holding localeMutex.
LocaleState& processState() {
  static LocaleState* s = new LocaleState;
  return *s;
}

plat::Mutex& cacheMutex() {
  static plat::Mutex* m = new plat::Mutex;
  return *m;
}

std::map<plat::String, LocaleState, plat::StringLess>& selectionCache() {
  static auto* cache = new std::map<plat::String, LocaleState, plat::StringLess>;
  return *cache;
}

// Order matters in both tables: the first spelling the system accepts is the one used.
constexpr CodesetSuffix kUtf8Suffixes[] = {{"UTF-8", CODESET_UTF8},
                                           {"utf-8", CODESET_UTF8},
                                           {"UTF8", CODESET_UTF8},
                                           {"utf8", CODESET_UTF8}};
constexpr CodesetSuffix kLatin1Suffixes[] = {
    {"ISO-8859-1", CODESET_LATIN1},  {"ISO8859-1", CODESET_LATIN1},  {"iso88591", CODESET_LATIN1},
    {"ISO-8859-15", CODESET_LATIN1}, {"ISO8859-15", CODESET_LATIN1}, {"US-ASCII", CODESET_ASCII}};

// Whether the system has locale data for `name` in the categories.
bool systemAccepts(int mask, const char* name) {
  locale_t l = newlocale(mask, name, nullptr);
  if (!l) return false;
  freelocale(l);
  return true;
}

// Compares without case, "-" and "_": "ISO-8859-1" becomes "iso88591", and "ANSI_X3.4-1968"
// becomes "ansix3.41968", which counts as ASCII by its prefix.
Codeset codesetOf(std::string text) {
  if (text.empty()) return CODESET_OTHER;
  std::string s;
  for (char c : text) {
    if (c == '-' || c == '_') continue;
    s += char(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s == "utf8") return CODESET_UTF8;
  if (s.rfind("iso88591", 0) == 0) return CODESET_LATIN1;
  if (s.find("ascii") != std::string::npos || s == "isoir6" || s == "646" ||
      s.rfind("iso646", 0) == 0 || s.rfind("ansix3.4", 0) == 0)
    return CODESET_ASCII;
  return CODESET_OTHER;
}

}  // namespace

// ---- Thread locale ----

ThreadLocale::ThreadLocale(const char* name) : saved_(uselocale(nullptr)) {
  if (name) created_ = newlocale(LC_ALL_MASK, name, nullptr);
  // When the system refuses the name, created_ stays null and the thread keeps the locale it had.
  if (created_) uselocale(created_);
}

ThreadLocale::~ThreadLocale() {
  // The old locale goes back first, because freeing a locale object that the thread still uses is
  // undefined.
  if (saved_) uselocale(saved_);
  if (created_) freelocale(created_);
}

// ---- Setter ----

LocaleSetter::LocaleSetter(const char* names) : previous_(thrSetter) {
  if (names && *names) requested_ = plat::String(names);
  if (!requested_.isNull()) Localize::logSrc().verbose("setting locale %s", requested_.c_str());
  thrSetter = this;
  try {
    if (requested_.isNull()) {
      // transMap_ stays null on this path, as no translations of its own are requested.
      state_ = previous_ ? previous_->state_ : processLocale();
    } else {
      std::vector<plat::String> candidates;
      // With null defaults the territory comes from the table alone, so "de" becomes de_DE
      // whatever the environment says.
      expandLocaleList(requested_, candidates, nullptr, nullptr);
      selectFirstSupported(candidates, state_);
      transMap_ = new TransMap;
      Localize::instance().updateTransMap(candidates, transMap_);
    }
    threadLocale_ = new ThreadLocale(state_.name);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the map is freed and the
    // setter unlinked here. threadLocale_ is assigned last and needs no cleanup.
    delete transMap_;
    thrSetter = previous_;
    throw;
  }
}

LocaleSetter::~LocaleSetter() {
  LocaleSetter* thrInst = thrSetter;
  PLAT_ASSERT(thrInst == this);
  thrSetter = previous_;
  if (!requested_.isNull()) Localize::logSrc().verbose("restoring locale");
  delete threadLocale_;
  delete transMap_;
}

// The process state is not consulted. The reference lasts only as long as the innermost setter.
const LocaleState& LocaleSetter::current() {
  static const LocaleState* none = new LocaleState;
  return thrSetter ? thrSetter->state_ : *none;
}

plat::String getActiveLocales() {
  // Setters made without names are passed over: inside LocaleSetter("fr_FR"), a nested
  // LocaleSetter() still reports "fr_FR".
  for (const LocaleSetter* s = thrSetter; s; s = s->previous())
    if (s->requested()) return plat::String(s->requested());
  return Localize::instance().getLocales();
}

LocaleState processLocale() {
  plat::Lock l(localeMutex());
  return processState();
}

// ---- Selection ----

Codeset classifyLocale(const char* name, plat::String& base, plat::String& modifier) {
  base = plat::String();
  modifier = plat::String();
  if (!name) return CODESET_OTHER;
  // A side-effect-free probe: the process locale is never switched.
  locale_t probe = newlocale(LC_CTYPE_MASK, name, nullptr);
  size_t n = strcspn(name, ".@");
  base = plat::strDup(name, int(n));
  std::string codeset;
  if (probe && name[n] == '.') codeset.assign(name + n + 1, strcspn(name + n + 1, "@"));
  if (const char* at = strchr(name, '@')) modifier = plat::String(at + 1);
  if (probe) {
    // The codeset the system reports replaces the one written in the name, so a name without a
    // suffix can be classified too. The text belongs to the probe and has to be copied before
    // freelocale.
    const char* cs = nl_langinfo_l(CODESET, probe);
    if (cs && *cs) codeset = cs;
    freelocale(probe);
  }
  return codesetOf(codeset);
}

// Base "de_DE" with modifier "euro" is first tried as "de_DE.UTF-8@euro". When no entry is
// accepted, state is left unchanged.
bool tryCodesetVariants(const CodesetSuffix* table, int count, const char* base,
                        const char* modifier, LocaleState& state) {
  for (int i = 0; i < count; i++) {
    char candidate[256] = "";
    plat::bufAppendf(candidate, "%s.%s", base ? base : "", table[i].suffix);
    if (modifier) plat::bufAppendf(candidate, "@%s", modifier);
    if (!systemAccepts(LC_MESSAGES_MASK, candidate)) continue;
    if (!(state.name == candidate)) state.name = plat::String(candidate);
    state.codeset = table[i].codeset;
    return true;
  }
  return false;
}

bool tryUtf8Variants(const char* base, const char* modifier, LocaleState& state) {
  return tryCodesetVariants(kUtf8Suffixes, int(std::size(kUtf8Suffixes)), base, modifier, state);
}

bool tryLatin1Variants(const char* base, const char* modifier, LocaleState& state) {
  return tryCodesetVariants(kLatin1Suffixes, int(std::size(kLatin1Suffixes)), base, modifier,
                            state);
}

bool selectOsLocale(const char* name, LocaleState& state) {
  if (!name) return false;
  {
    // The lock covers only the lookup, so the slow probes below run without it. Two threads may
    // probe the same name at once and both store their result.
    plat::Lock l(cacheMutex());
    auto it = selectionCache().find(name);
    if (it != selectionCache().end()) {
      state = it->second;
      return true;
    }
  }
  // state is overwritten before the outcome is known; after a false return its contents must not
  // be used.
  state.name = plat::String(name);
  plat::String base, modifier;
  state.codeset = classifyLocale(name, base, modifier);
  // UTF-8 is kept as it is, and anything else is first tried in a UTF-8 variant. Failing that, a
  // Latin-1 or ASCII name stands, while an unknown codeset gets a last try with the Latin-1 table.
  // "C" takes the same path and can end up as "C.UTF-8" where the system has it.
  if (state.codeset != CODESET_UTF8 && !tryUtf8Variants(base, modifier, state)) {
    if (state.codeset != CODESET_LATIN1 && state.codeset != CODESET_ASCII &&
        !tryLatin1Variants(base, modifier, state))
      return false;
  }
  plat::Lock l(cacheMutex());
  // Keyed by the name asked for, not the variant found. Failures are not stored, so a refused name
  // is probed again next time.
  selectionCache()[plat::String(name)] = state;
  return true;
}

bool selectFirstSupported(const std::vector<plat::String>& list, LocaleState& state) {
  for (const plat::String& name : list) {
    if (selectOsLocale(name, state)) return true;
    Localize::logSrc().info("No OS support for locale \"%s\"", name.c_str());
  }
  return selectOsLocale("C", state);
}

void setProcessLocale(const std::vector<plat::String>& list) {
  LocaleState selected;
  // Selection runs before localeMutex is taken, so readers of the process state do not wait for
  // system probes.
  selectFirstSupported(list, selected);
  plat::Lock l(localeMutex());
  if (!(processState().name == selected.name)) processState().name = selected.name;
  processState().codeset = selected.codeset;
}

void setProcessLocaleFromEnvironment(std::vector<plat::String>& list) {
  LocaleState selected;
  localesFromEnvironment(selected, list);
  plat::Lock l(localeMutex());
  if (!(processState().name == selected.name)) processState().name = selected.name;
  processState().codeset = selected.codeset;
}

// ---- Environment ----

const plat::String& environmentLocale() {
  // What setlocale(LC_MESSAGES, "") would give, found without calling it.
  static const plat::String* name = [] {
    const char* found = "C";
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = getenv(var);
      // An empty variable counts as unset: with LC_ALL="" and only LANG=de_DE.UTF-8 set, LANG
      // decides.
      if (v && *v) {
        found = v;
        break;
      }
    }
    // POSIX is another name for the C locale; folding it lets localesFromEnvironment test for "C"
    // alone.
    if (strcmp(found, "POSIX") == 0) found = "C";
    return new plat::String(systemAccepts(LC_MESSAGES_MASK, found) ? found : nullptr);
  }();
  return *name;
}

void localesFromEnvironment(LocaleState& state, std::vector<plat::String>& list) {
  const plat::String& env = environmentLocale();
  if (env.isNull() || !selectOsLocale(env, state)) selectOsLocale("C", state);
  // In the C locale LANGUAGE is ignored and the list stays as it was.
  if (env == "C") return;
  size_t before = list.size();
  localesFromLanguageVar(env, list);
  // Reached when LANGUAGE added no name: de_DE.UTF-8 then contributes "de_DE".
  if (list.size() == before && !env.isNull())
    plat::addUniqueString(list, plat::strDup(env, int(strcspn(env, ".@"))));
}

bool localesFromLanguageVar(const char* environmentLocaleName, std::vector<plat::String>& list) {
  const char* language = getenv("LANGUAGE");
  if (!language || !*language) return false;
  plat::String envLanguage, envTerritory;
  splitLocaleName(environmentLocaleName, envLanguage, envTerritory);
  // With environment locale de_AT.UTF-8, LANGUAGE "de:en" gives de_AT and en_US.
  expandLocaleList(language, list, envLanguage, envTerritory);
  return !list.empty();
}

}  // namespace loc
