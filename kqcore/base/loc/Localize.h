// The process-wide message catalogue.
//
// Every text shown to a person is a message key named after its library
// ("loc_period_day", "plat_bad_argument") looked up when it is shown. Each
// library registers its German, English, Spanish, French and Portuguese
// texts once at start-up; translation files ("strings.%s.po") can replace
// and extend them. A lookup goes through the calling thread's TransMap: the
// map of its innermost named LocaleSetter, else the process map built from
// the `Locale` parameter or the environment. A missing key is logged as
// "Missing translation" and shown as the key itself.
//
// A returned text stays valid for the life of the process, also after a
// translation file replaces it or another thread switches languages:
// replaced texts are kept, never freed.
//
//   const char* t = LOC_TRANSLATE("loc_time_yesterday");
//   plat::DString s = loc::formatWith(LOC_TRANSLATE_RAW("plat_bad_argument"), arg);
//
// A library's catalogue function registers once and only counts later calls:
//   void registerTranslations() {
//     static unsigned counter = 0;
//     if (counter++ == 0) loc::Localize::instance().addCatalogue(kTexts, count);
//   }
// and every source file that shows texts calls it from a static initialiser.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace plat {
class LogSrc;
class StringParameter;
}  // namespace plat
namespace rdr {
class InStream;
}

namespace loc {

enum TranslationState { TR_UNUSED = 0, TR_RAW = 1, TR_FORMATTED = 2 };

// One catalogue entry's text. Shared by every TransMap.
struct Translation {
  const char* text = nullptr;
  // The text is a private copy of the catalogue.
  bool owned = false;
  TranslationState state = TR_UNUSED;

  // Under the loc mutex. raw: the caller passes the text to formatArgs. The
  // first plain use of a text holding "%" stores it expanded with no
  // arguments ("%%" becomes "%"). Using one text both ways is a fatal
  // assertion.
  const char* get(bool raw, const char* key);
};

// Key to text, byte-wise order.
using LanguageCatalogue = std::map<const char*, Translation, plat::StringLess>;

// Key to text for an ordered list of locales: the first listed locale that
// has a key supplies its text.
class TransMap : private plat::NonCopyable {
 public:
  // A thread map: becomes the calling thread's current map until destroyed.
  TransMap();
  // Fatal assertion "thrInst == this" when it is not the thread's current
  // map; makes the previous map current again.
  ~TransMap();

  // Created on first use; never any thread's current map.
  static TransMap& processInstance();
  // The calling thread's current map, else the process map.
  static TransMap& current();

  // Under the loc mutex.
  Translation* find(const char* key) const;
  const std::vector<plat::String>& locales() const noexcept { return locales_; }

 private:
  friend class Localize;
  struct ProcessTag {};
  explicit TransMap(ProcessTag);

  TransMap* previous_ = nullptr;
  bool isProcess_ = false;
  // Keys point into the catalogue, which never frees them.
  std::map<const char*, Translation*, plat::StringLess> entries_;
  std::vector<plat::String> locales_;
};

// One key of a compiled catalogue in the five languages.
struct CatalogueText {
  const char* key;
  const char* de;
  const char* en;
  const char* es;
  const char* fr;
  const char* pt;
};

class Localize : public plat::ParameterChangedCallback {
 public:
  static Localize& instance();
  // The loc mutex (recursive): catalogue, maps, directories, file reading.
  static plat::Mutex& mutex();
  // `Locale`: ":"-separated locale names, empty for the environment's.
  static plat::StringParameter& localeParam();
  // The log source "Localize".
  static plat::LogSrc& logSrc();

  // A compiled entry, kept by pointer (all three must live for the whole
  // process). The text must be valid UTF-8 (fatal assertion). The first
  // registration of a language and key wins.
  void addTranslation(const char* language, const char* key, const char* text);
  // Every entry, language by language ("de", "es", "fr", "en", "pt"); null
  // texts are skipped. Keys should be in ascending byte order.
  void addCatalogue(const CatalogueText* texts, int count);
  // From a translation file: private copies; replaces the text of an
  // existing entry (the old text stays valid) and marks it unused.
  void setTranslation(const char* language, const char* key, const char* text);

  // The key's text in the calling thread's language, else the key itself
  // (reported as "Missing translation"). file and line only go into the
  // report.
  const char* translate(const char* key, const char* file, int line, bool raw = false);
  // The same lookup without any report; null when missing.
  const char* translateIfPresent(const char* key, bool raw = false);
  // The raw text of key + "_" + pluralForm(locale, count) for the first
  // locale of the map whose language has it, else the key (reported as
  // "Missing plural translation").
  const char* translatePlural(const char* key, unsigned count, const char* file, int line);
  // Logs '<what> for "<key>"', then " (file:line)" when file is given, as an
  // error; returns key.
  const char* reportMissing(const char* what, const char* key, const char* file, int line);

  // Start-up: follows `Locale`, sets the directories and builds the process
  // map.
  void init(const std::vector<plat::String>& directories);
  // Replaces the translation-file directories (later ones win) and reads
  // every locale's files again on next use.
  void setDirectories(const std::vector<plat::String>& directories);
  void parameterChanged(plat::ConfigParameter* parameter, int priority) override;

  // Rebuilds the process locale list from `Locale` or the environment and
  // refreshes the process map.
  void updateLocales();
  // The process locale list joined with ":".
  plat::String getLocales();
  // Fills `map` (null: the calling thread's current map) for the locales and
  // their fallbacks; nothing when nothing new was read and the list is the
  // same.
  void updateTransMap(const std::vector<plat::String>& locales, TransMap* map);

  // Translation files. True when anything was read.
  bool loadLocales(const std::vector<plat::String>& locales);
  bool loadPoFile(const char* directory, const char* locale);
  bool loadBuiltinPo(const char* locale);
  // Reads entries into the catalogue under the language `locale`; bad lines
  // are logged and skipped. Stream errors propagate.
  void parsePo(rdr::InStream& in, const char* name, const char* locale);

 private:
  friend struct Translation;
  Localize();
  ~Localize() override = default;

  // A copy that lives as long as the catalogue.
  const char* keep(const char* text);
  LanguageCatalogue& languageFor(const char* language, bool copyName);

  std::map<const char*, LanguageCatalogue, plat::StringLess> catalogue_;
  std::vector<plat::String> locales_;
  std::vector<plat::String> directories_;
  plat::StringSet loaded_;
  // Owned names and every text ever replaced: kept, since another thread
  // may still show them.
  std::vector<plat::String> kept_;
  plat::String lastLogged_;
  bool following_ = false;

  // Registration hint: the previous language and insertion point.
  const char* hintLanguage_ = nullptr;
  LanguageCatalogue* hintMap_ = nullptr;
  LanguageCatalogue::iterator hintPos_;
};

// Parses one double-quoted string with backslash escapes, appending its
// text to `out`. Throws plat::Exception "Junk preceding string data", "Junk
// following string data", "Invalid escape code", "Invalid escape at end" or
// "Missing terminator" (out unchanged).
void parsePoString(const char* text, plat::DString& out);

// "sing" or "many" for a count in the language of `locale`.
const char* pluralForm(const char* locale, unsigned count);

// The catalogue of the loc library ("loc_" keys).
void registerTranslations();
// The catalogue of the plat library ("plat_" keys). plat sits below loc and
// cannot register it itself, so loc holds its texts and registers them
// whenever the catalogue is linked in.
void registerPlatTranslations();

}  // namespace loc

#define LOC_TRANSLATE(key) \
  (::loc::Localize::instance().translate((key), PLAT_SRC_PATH, __LINE__, false))
#define LOC_TRANSLATE_RAW(key) \
  (::loc::Localize::instance().translate((key), PLAT_SRC_PATH, __LINE__, true))
#define LOC_TRANSLATE_PLURAL(key, count) \
  (::loc::Localize::instance().translatePlural((key), (count), PLAT_SRC_PATH, __LINE__))
