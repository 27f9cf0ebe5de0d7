/*
 * Stores message texts per language and answers lookups by key for the calling thread's list of
 * locales. Compiled texts and translation files fill one catalogue, and each TransMap points into
 * it, merging the languages of its list so that one lookup finds the preferred text. A change of
 * the Locale parameter or the directories runs updateLocales, which works out the list and has
 * updateTransMap load files and rebuild the process map. Threads share the catalogue, guarded by
 * one recursive mutex.
 */
#include "kqcore/base/loc/Localize.h"

#include <cstring>

#include "kqcore/base/loc/FormatArgs.h"
#include "kqcore/base/loc/LocaleList.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/plat/Utf8.h"

namespace loc {

namespace {

// Top of the thread's stack of maps, linked through previous_; null means that the process map
// applies.
thread_local TransMap* thrMap = nullptr;

plat::String translateDescription(const char* key) {
  return plat::String(Localize::instance().translate(key, nullptr, 0, false));
}

// The language part of a locale name: up to the first of "_-.@".
plat::String languageOf(const char* locale) {
  return plat::strDup(locale, int(strcspn(locale ? locale : "", "_-.@")));
}

bool sameList(const std::vector<plat::String>& a, const std::vector<plat::String>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Made while static initialisers run, so that `Locale` is in the global
// group before the command line is read and the log source gets its routes.
struct StartUp {
  StartUp() {
    Localize::logSrc();
    Localize::localeParam();
    registerTranslations();
    registerPlatTranslations();
    plat::setDescriptionTranslator(&translateDescription);
  }
} startUp;

}  // namespace

// ---- Translation ----

const char* Translation::get(bool raw, const char* key) {
  if (state != TR_UNUSED)
    PLAT_ASSERT_MSG((raw == (state == TR_RAW)),
                    "Can't use same string as both raw and formatted - %s", key);
  // The first use fixes the state, and a plain text is expanded just this once: "50%% done" is
  // stored as "50% done", and a second pass would take the single "%" for a directive.
  if (state == TR_UNUSED) {
    state = raw ? TR_RAW : TR_FORMATTED;
    if (!raw && text && strchr(text, '%')) {
      plat::DString plain;
      formatArgs(plain, text, nullptr);
      // The previous text is kept: it is no longer handed out, but keeping
      // it costs little and needs no proof that nobody holds it.
      text = Localize::instance().keep(plain.c_str());
      owned = true;
    }
  }
  return text ? text : "";
}

// ---- TransMap ----

TransMap::TransMap() : previous_(thrMap) {
  thrMap = this;
}

// Leaves thrMap alone, so the destructor has nothing to restore.
TransMap::TransMap(ProcessTag) : isProcess_(true) {}

TransMap::~TransMap() {
  if (isProcess_) return;
  TransMap* thrInst = thrMap;
  PLAT_ASSERT(thrInst == this);
  thrMap = previous_;
}

TransMap& TransMap::processInstance() {
  // Never deleted, so the map remains usable while static objects are destroyed at exit.
  static TransMap* map = new TransMap(ProcessTag{});
  return *map;
}

TransMap& TransMap::current() {
  return thrMap ? *thrMap : processInstance();
}

Translation* TransMap::find(const char* key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

// ---- Localize ----

Localize::Localize() = default;

Localize& Localize::instance() {
  // Built on the first call, which lets static initialisers in other source files register texts
  // whatever order they run in.
  static Localize* inst = new Localize;
  return *inst;
}

plat::Mutex& Localize::mutex() {
  static plat::Mutex* m = new plat::Mutex;
  return *m;
}

plat::StringParameter& Localize::localeParam() {
  static plat::StringParameter* param =
      new plat::StringParameter("Locale", plat::LocDesc("loc_param_locale"), "");
  return *param;
}

plat::LogSrc& Localize::logSrc() {
  static plat::LogSrc* src = new plat::LogSrc("Localize");
  return *src;
}

// Takes no lock itself: the callers here already hold the mutex.
const char* Localize::keep(const char* text) {
  kept_.emplace_back(text ? text : "");
  return kept_.back().c_str();
}

// Compiled names live for the whole process and are used as they are; with copyName the name is
// copied, but only when it starts a new language.
LanguageCatalogue& Localize::languageFor(const char* language, bool copyName) {
  auto it = catalogue_.find(language);
  if (it == catalogue_.end())
    it = catalogue_.emplace(copyName ? keep(language) : language, LanguageCatalogue()).first;
  return it->second;
}

void Localize::addTranslation(const char* language, const char* key, const char* text) {
  const char* str = text;
  using plat::isValidUtf8;
  PLAT_ASSERT_MSG(isValidUtf8(str), "Bad UTF-8 in %s", key);
  plat::Lock l(mutex());
  // Keys arriving in ascending order go in right after the previous one, so the hint saves a
  // search of the map. A change of language resets it to the end of the new map.
  if (!hintMap_ || strcmp(hintLanguage_, language) != 0) {
    hintMap_ = &languageFor(language, false);
    hintLanguage_ = language;
    hintPos_ = hintMap_->end();
  }
  // An existing key is left alone and its position returned, so the first text stays.
  auto it = hintMap_->emplace_hint(hintPos_, key, Translation{text, false, TR_UNUSED});
  hintPos_ = std::next(it);
}

void Localize::addCatalogue(const CatalogueText* texts, int count) {
  static const struct {
    const char* language;
    const char* CatalogueText::*text;
  } kLanguages[] = {{"de", &CatalogueText::de},
                    {"es", &CatalogueText::es},
                    {"fr", &CatalogueText::fr},
                    {"en", &CatalogueText::en},
                    {"pt", &CatalogueText::pt}};
  // Going language by language keeps the hint inside one map; going key by key would switch maps
  // at each text.
  for (const auto& lang : kLanguages)
    for (int i = 0; i < count; i++)
      if (const char* text = texts[i].*lang.text) addTranslation(lang.language, texts[i].key, text);
}

void Localize::setTranslation(const char* language, const char* key, const char* text) {
  if (!language || !key) return;
  if (!text) text = "";
  plat::Lock l(mutex());
  LanguageCatalogue& lang = languageFor(language, true);
  auto it = lang.find(key);
  if (it == lang.end()) {
    // Maps built earlier lack this new key until updateTransMap rebuilds them, whereas a text
    // replaced below shows through their pointers at once.
    lang.emplace(keep(key), Translation{keep(text), true, TR_UNUSED});
    return;
  }
  Translation& t = it->second;
  // The old text is never freed: a thread may still be showing it. An
  // unchanged text keeps its copy, so re-reading files does not grow memory.
  if (!(t.owned && t.text && strcmp(t.text, text) == 0)) t.text = keep(text);
  t.owned = true;
  // The new text has not been expanded yet, so its next use decides again between raw and plain.
  t.state = TR_UNUSED;
}

const char* Localize::translate(const char* key, const char* file, int line, bool raw) {
  if (!key) return "";
  {
    plat::Lock l(mutex());
    // get can change the entry's state and text, so it runs under the lock. A missing key is
    // logged after this lock is released.
    if (Translation* t = TransMap::current().find(key)) return t->get(raw, key);
  }
  return reportMissing("Missing translation", key, file, line);
}

const char* Localize::translateIfPresent(const char* key, bool raw) {
  if (!key) return nullptr;
  plat::Lock l(mutex());
  Translation* t = TransMap::current().find(key);
  return t ? t->get(raw, key) : nullptr;
}

const char* Localize::translatePlural(const char* key, unsigned count, const char* file, int line) {
  if (!key) return "";
  {
    plat::Lock l(mutex());
    for (const plat::String& locale : TransMap::current().locales()) {
      auto lang = catalogue_.find(locale);
      if (lang == catalogue_.end()) lang = catalogue_.find(languageOf(locale));
      if (lang == catalogue_.end()) continue;
      char pluralKey[256] = "";
      // The form follows each locale's own rule: for key k and a count of 0, fr looks for k_sing
      // but de for k_many.
      plat::bufAppendf(pluralKey, "%s_%s", key, pluralForm(locale, count));
      auto it = lang->second.find(pluralKey);
      if (it != lang->second.end()) return it->second.get(true, it->first);
    }
  }
  return reportMissing("Missing plural translation", key, file, line);
}

const char* Localize::reportMissing(const char* what, const char* key, const char* file, int line) {
  if (file)
    logSrc().error("%s for \"%s\" (%s:%d)", what, key, file, line);
  else
    logSrc().error("%s for \"%s\"", what, key);
  return key;
}

void Localize::init(const std::vector<plat::String>& directories) {
  {
    plat::Lock l(mutex());
    // A repeated init must not add the callback a second time.
    if (!following_) {
      localeParam().addCallback(this);
      following_ = true;
    }
    directories_ = directories;
    // Forgetting what was loaded makes the files be read again, now from the new directories.
    loaded_.clear();
  }
  updateLocales();
}

void Localize::setDirectories(const std::vector<plat::String>& directories) {
  {
    plat::Lock l(mutex());
    directories_ = directories;
    loaded_.clear();
  }
  updateLocales();
}

void Localize::parameterChanged(plat::ConfigParameter*, int) {
  updateLocales();
}

void Localize::updateLocales() {
  plat::String value(localeParam().getValue());
  std::vector<plat::String> list;
  if (!value.empty())
    expandLocaleList(value, list, nullptr, nullptr);
  else
    setProcessLocaleFromEnvironment(list);
  // English backs up every list: "fr" becomes fr_FR:en_US, while a list that already holds en_US
  // stays as it is.
  plat::addUniqueString(list, "en_US");
  if (!value.empty()) setProcessLocale(list);
  {
    plat::Lock l(mutex());
    locales_ = list;
  }
  updateTransMap(list, &TransMap::processInstance());
  plat::String joined = joinLocales(list);
  plat::Lock l(mutex());
  if (!(joined == lastLogged_)) {
    logSrc().info("Locales %s", joined.c_str());
    lastLogged_ = joined;
  }
}

plat::String Localize::getLocales() {
  plat::Lock l(mutex());
  return joinLocales(locales_);
}

void Localize::updateTransMap(const std::vector<plat::String>& locales, TransMap* map) {
  std::vector<plat::String> expanded;
  addLocaleFallbacks(locales, expanded);
  bool read = loadLocales(expanded);
  plat::Lock l(mutex());
  TransMap& m = map ? *map : TransMap::current();
  // Files just read may have added keys, so the map is rebuilt even when the list is unchanged.
  if (!read && sameList(expanded, m.locales_)) return;
  m.locales_ = expanded;
  m.entries_.clear();
  logSrc().verbose("Updating %s TransMap with locales:", m.isProcess_ ? "process" : "thread");
  for (const plat::String& locale : expanded) {
    logSrc().verbose(" %s", locale.c_str());
    auto lang = catalogue_.find(locale);
    if (lang == catalogue_.end()) continue;
    // emplace keeps an entry that is already there, so earlier locales win: with fr_CA:fr:en, a
    // key present in fr and en shows the French text.
    for (auto& [key, translation] : lang->second) m.entries_.emplace(key, &translation);
  }
}

// ---- Plural rules ----

const char* pluralForm(const char* locale, unsigned count) {
  if (!locale) locale = "";
  size_t n = strcspn(locale, "_-.@");
  std::string language(locale, n);
  std::string territory;
  if (locale[n] == '_' || locale[n] == '-')
    territory.assign(locale + n + 1, strcspn(locale + n + 1, ".@"));
  // French, Brazilian Portuguese and pt without a territory treat 0 as singular; pt_PT falls
  // through to the last rule, where only 1 is.
  if (language == "fr" || (language == "pt" && (territory.empty() || territory == "BR")))
    return count < 2 ? "sing" : "many";
  if (language == "ja" || language == "vi" || language == "ko" || language == "zh") return "many";
  return count == 1 ? "sing" : "many";
}

}  // namespace loc
