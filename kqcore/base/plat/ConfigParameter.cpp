/*
 * Stores a parameter's values by priority, with the default at priority 0, and reports changes to
 * the log and to callbacks. Each change updates the map first, then logs, then notifies, so that
 * both see the new state. Constructing a parameter links it into its group's list. Text for the
 * log passes through the masking of secrets, and copying values between parameters uses their text
 * form. The typed part is a template, instantiated at the end for the supported types.
 */
#include "kqcore/base/plat/ConfigParameter.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/UriLogForm.h"

namespace plat {

namespace {

// Registers the source before main, so that it is listed and routed.
[[maybe_unused]] LogSrc& paramLogAtStart = ConfigParameter::logSrc();

// While null, getDescription returns the locDesc_ text untranslated.
std::atomic<DescriptionTranslateFn> translator{nullptr};

// The result belongs to the caller, and the destructor frees such copies with delete[].
const char* dupOrNull(const char* s) {
  return s ? strDup(s).release() : nullptr;
}

}  // namespace

bool StringLessNoCase::operator()(const char* a, const char* b) const noexcept {
  // Null sorts before any string and two nulls are equal, which keeps the ordering consistent for
  // a sorted container.
  if (!a || !b) return !a && b;
  return strcasecmp(a, b) < 0;
}

void setDescriptionTranslator(DescriptionTranslateFn fn) {
  translator.store(fn);
}

// ---- ConfigParameter ----

LogSrc& ConfigParameter::logSrc() {
  // Built on first use: parameters may change during static initialisation.
  static LogSrc* log = new LogSrc("ConfigParameter");
  return *log;
}

ConfigParameter::ConfigParameter(const char* name, const char* desc, const char* locDesc,
                                 bool advanced, Configuration* group)
    : name_(name), desc_(desc), locDesc_(locDesc), advanced_(advanced) {
  // getDescription falls back to locDesc_ when desc_ is null, so one of them must exist.
  PLAT_ASSERT(desc || locDesc);
  link(group);
}

// Strings are duplicated only if the source owns them; otherwise both objects point at the same
// text, which must outlive both. Callbacks are not taken over, so watchers of the source do not
// hear of changes to the copy.
ConfigParameter::ConfigParameter(const ConfigParameter& source, Configuration* group)
    : NonCopyable(),
      name_(source.ownsStrings_ ? dupOrNull(source.name_) : source.name_),
      desc_(source.ownsStrings_ ? dupOrNull(source.desc_) : source.desc_),
      locDesc_(source.ownsStrings_ ? dupOrNull(source.locDesc_) : source.locDesc_),
      advanced_(source.advanced_),
      ownsStrings_(source.ownsStrings_),
      userInfoSecret_(source.userInfoSecret_),
      flags_(source.flags_) {
  link(group);
}

ConfigParameter::~ConfigParameter() {
  if (ownsStrings_) {
    delete[] name_;
    delete[] desc_;
    delete[] locDesc_;
  }
}

// Puts the parameter at the head of the group's list, so a walk along next_ meets the newest
// first.
void ConfigParameter::link(Configuration* group) {
  group_ = group ? group : &Configuration::global();
  next_ = group_->first_;
  group_->first_ = this;
}

bool ConfigParameter::setParam(int, int) {
  return false;
}
int ConfigParameter::getInt() const {
  return 0;
}
String ConfigParameter::valueToStr(int value) const {
  return String::format("%d", value);
}

// Before this call the parameter only points at the strings it was given, so call it while they
// are still alive. A second call does nothing, as copying again would lose the first copies.
void ConfigParameter::takeOwnershipOfStrings() {
  if (ownsStrings_) return;
  name_ = dupOrNull(name_);
  desc_ = dupOrNull(desc_);
  locDesc_ = dupOrNull(locDesc_);
  ownsStrings_ = true;
}

String ConfigParameter::getDescription() const {
  if (desc_) return String(desc_);
  if (DescriptionTranslateFn fn = translator.load()) return fn(locDesc_);
  return String(locDesc_);
}

// A parameter of type "binary" counts as advanced whatever the constructor was told.
bool ConfigParameter::isAdvanced() const {
  return advanced_ || std::strcmp(getTypeName(), "binary") == 0;
}

void ConfigParameter::setFlags(const char* text) {
  if (!text) return;
  for (const char* p = text;;) {
    const char* comma = std::strchr(p, ',');
    // Adds to the flags already there: "secret,noPolicy" inserts two words. Blanks around a comma
    // would become part of the word, and hasFlag would then not find it.
    flags_.insert(strDup(p, comma ? int(comma - p) : -1));
    if (!comma) break;
    p = comma + 1;
  }
}

bool ConfigParameter::hasFlag(const char* word) const {
  return flags_.count(word) != 0;
}

bool ConfigParameter::isSecret() const {
  return hasFlag("secret");
}

// A secret is masked whole; otherwise userInfoSecret_ hides just the user information inside the
// value.
String ConfigParameter::logFormOf(const char* value) const {
  if (isSecret()) return String(kSecretMask);
  return userInfoSecret_ ? maskUserInfo(value) : String(value);
}

String ConfigParameter::getLogValueStr(int priority) const {
  if (!hasPriority(priority)) return String();
  // A secret's value is not even copied.
  return isSecret() ? String(kSecretMask) : logFormOf(getValueStr(priority));
}

String ConfigParameter::getLogValueStr() const {
  return isSecret() ? String(kSecretMask) : logFormOf(getValueStr());
}

void ConfigParameter::addCallback(ParameterChangedCallback* cb) {
  callbacks_.push_back(cb);
}

// Removes every entry of this callback, so one that was added twice is gone after a single call.
void ConfigParameter::removeCallback(ParameterChangedCallback* cb) {
  callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), cb), callbacks_.end());
}

void ConfigParameter::notifyCallbacks(int priority) {
  // A copy, so that a callback removing another watcher cannot invalidate the walk.
  std::vector<ParameterChangedCallback*> cbs = callbacks_;
  for (ParameterChangedCallback* cb : cbs) cb->parameterChanged(this, priority);
}

bool ConfigParameter::logChanges() const {
  return group_->getLogChanges();
}

void ConfigParameter::logSet(int priority) const {
  if (!logChanges()) return;
  // Changes to the default value are logged at the more detailed level. The level is tested before
  // the value is turned into text, so a disabled log costs no formatting.
  int level = priority > 0 ? LogSrc::kDebug : LogSrc::kVerbose;
  LogSrc& log = ConfigParameter::logSrc();
  if (!log.enabled(level)) return;
  String v = getLogValueStr(priority);
  log.log(level, "set %s(%s) to %s, priority %d", name_, getTypeName(), v.c_str(), priority);
}

void ConfigParameter::logUnset(int priority) const {
  if (!logChanges()) return;
  LogSrc& log = ConfigParameter::logSrc();
  if (!log.enabled(LogSrc::kDebug)) return;
  // The value has already been erased here, so this is the priority that has taken over.
  int now = getPriority();
  String v = getLogValueStr(now);
  log.debug("unset %s(%s) priority %d, now %s, priority %d", name_, getTypeName(), priority,
            v.c_str(), now);
}

bool ConfigParameter::resetToDefault(bool notify) {
  if (getPriority() == 0) return false;
  // Walks a copy, because unsetParam erases from the map itself. Priority 0 is in the copy too,
  // but unsetParam ignores it and the default stays. Watchers get one call with priority 0 instead
  // of one for each removed value.
  std::map<int, String> values = getValues();
  for (auto& [p, v] : values) unsetParam(p, false);
  if (notify) notifyCallbacks(0);
  return true;
}

void ConfigParameter::notifyIfDefault() {
  if (getPriority() == 0) notifyCallbacks(0);
}

void ConfigParameter::copyValues(const ConfigParameter* source) {
  if (source == this) return;
  // With own priorities 0 and 5 and source priorities 0 and 9, the value at 5 is unset and those
  // at 0 and 9 are then set from text. Both maps are copies, so the changes do not disturb the
  // walks.
  std::map<int, String> mine = getValues();
  std::map<int, String> theirs = source->getValues();
  for (auto& [p, v] : mine)
    if (!theirs.count(p)) unsetParam(p, true);
  for (auto& [p, v] : theirs) setParam(v, p);
}

// ---- TypedParameter<T> ----

namespace {

bool sameValue(bool a, bool b) {
  return a == b;
}
bool sameValue(int a, int b) {
  return a == b;
}
bool sameValue(const String& a, const String& b) {
  return a == b;
}
bool sameValue(const MBuf<unsigned char>& a, const MBuf<unsigned char>& b) {
  // An empty buffer may hold a null pointer, which memcmp must not get even for a length of 0.
  return a.length() == b.length() &&
         (a.length() == 0 || std::memcmp(a.data(), b.data(), size_t(a.length())) == 0);
}

}  // namespace

template <typename T>
TypedParameter<T>::TypedParameter(const char* name, const char* desc, const char* locDesc,
                                  const T& def, bool advanced, Configuration* group,
                                  const char* flags)
    : ConfigParameter(name, desc, locDesc, advanced, group) {
  // Stored directly and not through set, so creating a parameter neither logs nor notifies.
  values_.emplace(0, def);
  if (flags) setFlags(flags);
}

template <typename T>
TypedParameter<T>::TypedParameter(const TypedParameter& source, Configuration* group)
    : ConfigParameter(source, group), values_(source.values_) {}

template <typename T>
bool TypedParameter<T>::set(const T& value, int priority) {
  // The one case that returns false: a parameter flagged "noPolicy" takes no value at policy
  // priority or above.
  if (priority >= kPriorityPolicy && hasFlag("noPolicy")) return false;
  auto it = values_.find(priority);
  if (it != values_.end()) {
    // An equal value at the same priority counts as success but causes no log line or callback.
    if (sameValue(it->second, value)) return true;
    values_.erase(it);
  }
  values_.emplace(priority, value);
  logSet(priority);
  notifyCallbacks(priority);
  return true;
}

template <typename T>
void TypedParameter<T>::unsetParam(int priority, bool notify) {
  // The default cannot be removed, so values_ keeps an entry to fall back on.
  if (priority == 0) return;
  auto it = values_.find(priority);
  if (it == values_.end()) return;
  values_.erase(it);
  logUnset(priority);
  if (notify) notifyCallbacks(priority);
}

// The text form behind getValues, and so what copyValues hands to setParam: "1" or "0" for a bool,
// hex for bytes.
template <typename T>
String TypedParameter<T>::textOf(const T& v) const {
  if constexpr (std::is_same_v<T, bool>)
    return String(v ? "1" : "0");
  else if constexpr (std::is_same_v<T, int>)
    return valueToStr(v);
  else if constexpr (std::is_same_v<T, String>)
    return v;
  else
    return binToHex(v.length(), v.data());
}

template <typename T>
String TypedParameter<T>::getValueStr() const {
  return textOf(getValue());
}

template <typename T>
String TypedParameter<T>::getValueStr(int priority) const {
  auto it = values_.find(priority);
  if (it == values_.end()) return String();
  // The log functions ask by priority, so they show this placeholder for bytes, while getValues
  // gives the full hex.
  if constexpr (std::is_same_v<T, MBuf<unsigned char>>)
    return String("<binary>");
  else
    return textOf(it->second);
}

template <typename T>
std::map<int, String> TypedParameter<T>::getValues() const {
  std::map<int, String> out;
  for (auto& [p, v] : values_) out.emplace(p, textOf(v));
  return out;
}

// The member bodies are visible only here, so a further type needs its own line, and a sameValue
// overload, before other files can link with it.
template class TypedParameter<bool>;
template class TypedParameter<int>;
template class TypedParameter<String>;
template class TypedParameter<MBuf<unsigned char>>;

}  // namespace plat
