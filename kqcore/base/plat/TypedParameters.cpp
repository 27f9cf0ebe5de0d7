/*
 * Converts configuration text to typed values and back for the bool, int, enum, string, 64-bit and
 * binary parameters. Each text setter parses or checks its input first and hands the result to the
 * inherited set with the caller's priority, so refused text never gets that far. Ints and enums
 * share one range check in IntParameter::setValue, an enum being an int that indexes its option
 * list. A 64-bit value is kept as text and decoded again on each read. At static initialization a
 * watcher also links one bool setting to the BadUtf8 assertion hook.
 */
#include "kqcore/base/plat/TypedParameters.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/Assert.h"
#include "kqcore/base/plat/Hex.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/Utf8.h"

namespace plat {

namespace {

// File name reported by the null-default assertion; the death test matches this exact text.
const char* const kParamFile = "kqcore/base/plat/ConfigParameter";

// `_BadUtf8Assert`, read by any thread that builds a BadUtf8: mirrored into
// an atomic by a change callback.
std::atomic<bool> badUtf8Assert{false};

// A function-local static, so it is built on first use even during static initialization. The
// watcher's constructor makes sure it exists before the watcher is complete, so it is destroyed
// after the watcher, whose destructor still needs it.
BoolParameter& badUtf8AssertParam() {
  static BoolParameter p("_BadUtf8Assert",
                         "Make bad UTF-8 cause an assertion failure for debugging", false, true);
  return p;
}

struct BadUtf8AssertWatcher : ParameterChangedCallback {
  BadUtf8AssertWatcher() {
    // Registered before the first copy below, so that a change arriving between the two steps is
    // not lost.
    badUtf8AssertParam().addCallback(this);
    // Seeds the atomic with the present value; the callback alone would only report later changes.
    // Both arguments are ignored by the override.
    parameterChanged(&badUtf8AssertParam(), 0);
    // The hook reads just the atomic, so building a BadUtf8 does not go through the parameter
    // itself.
    setBadUtf8AssertFn([] { return badUtf8Assert.load(std::memory_order_relaxed); });
  }
  ~BadUtf8AssertWatcher() override {
    // The hook goes first, then the callback: the reverse of the order in which the constructor
    // set them up.
    setBadUtf8AssertFn(nullptr);
    badUtf8AssertParam().removeCallback(this);
  }
  void parameterChanged(ConfigParameter*, int) override {
    badUtf8Assert.store(badUtf8AssertParam().getValue(), std::memory_order_relaxed);
  }
};
BadUtf8AssertWatcher badUtf8AssertWatcher;

}  // namespace

bool parseBool(const char* text, bool* out) {
  // The null test must come first, since the other comparisons all read the text.
  if (!text || !*text) {
    *out = true;
    return true;
  }
  // Whole words are compared, with no trimming and no number parsing, so " 1", "01" and "2" all
  // fall through to the final false.
  if (std::strcmp(text, "1") == 0 || strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0 ||
      strcasecmp(text, "yes") == 0) {
    *out = true;
    return true;
  }
  if (std::strcmp(text, "0") == 0 || strcasecmp(text, "off") == 0 ||
      strcasecmp(text, "false") == 0 || strcasecmp(text, "no") == 0) {
    *out = false;
    return true;
  }
  return false;
}

// ---- BoolParameter ----

BoolParameter::BoolParameter(const char* name, const char* desc, bool def, bool advanced,
                             Configuration* group, const char* flags)
    : TypedParameter<bool>(name, desc, nullptr, def, advanced, group, flags) {}
BoolParameter::BoolParameter(const char* name, LocDesc locDesc, bool def, bool advanced,
                             Configuration* group, const char* flags)
    : TypedParameter<bool>(name, nullptr, locDesc.key, def, advanced, group, flags) {}
BoolParameter::BoolParameter(const BoolParameter& source, Configuration* group)
    : TypedParameter<bool>(source, group) {}

bool BoolParameter::setParam(const char* text, int priority) {
  bool v;
  // On failure v is still uninitialized, so this branch has to return. The text can be printed as
  // it is, because parseBool accepts null and never fails on it.
  if (!parseBool(text, &v)) {
    ConfigParameter::logSrc().error("Bool parameter %s: invalid value '%s'", getName(), text);
    return false;
  }
  return set(v, priority);
}

bool BoolParameter::setParam(int value, int priority) {
  // Any nonzero number counts as true, so 7 and -1 both store true.
  return set(value != 0, priority);
}

ConfigParameter* BoolParameter::clone(Configuration* group) const {
  // The caller receives a new heap object holding the source's state, attached to the given group.
  return new BoolParameter(*this, group);
}

// ---- IntParameter ----

IntParameter::IntParameter(const char* name, const char* desc, int def, bool advanced,
                           Configuration* group, int min, int max, const char* flags)
    : TypedParameter<int>(name, desc, nullptr, def, advanced, group, flags), min_(min), max_(max) {}
IntParameter::IntParameter(const char* name, LocDesc locDesc, int def, bool advanced,
                           Configuration* group, int min, int max, const char* flags)
    : TypedParameter<int>(name, nullptr, locDesc.key, def, advanced, group, flags),
      min_(min),
      max_(max) {}
IntParameter::IntParameter(const IntParameter& source, Configuration* group)
    : TypedParameter<int>(source, group), min_(source.min_), max_(source.max_) {}

bool IntParameter::setValue(int value, int priority) {
  // Both ends are allowed. The constructors pass their default straight to the base class, so a
  // default of 50 with limits 0 to 10 stays in force although this method would refuse it.
  if (value < min_ || value > max_) return false;
  return set(value, priority);
}

bool IntParameter::setParam(const char* text, int priority) {
  if (!text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look bad.
  errno = 0;
  // Base 0 lets the prefix decide: "0x0A" gives 10 and "010" gives 8. Leading blanks and a plus
  // sign are accepted by strtol.
  long v = std::strtol(text, &end, 0);
  // The first test catches text with no digits, such as "". The second catches leftovers, as in "7
  // " or "0x", where only the 0 is read. The int limits matter where long is 64 bits: 4294967296
  // would fit there and be cut to 0 by the cast.
  if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  return setValue(int(v), priority);
}

ConfigParameter* IntParameter::clone(Configuration* group) const {
  return new IntParameter(*this, group);
}

// ---- EnumParameter ----

int EnumParameter::countOptions(const char* const* options) {
  // A null list counts as empty. The constructors then get a maximum of -1, and with a minimum of
  // 0 no index can be set.
  int n = 0;
  while (options && options[n]) n++;
  return n;
}

static int findIn(const char* const* options, const char* text) {
  if (!text || !options) return -1;
  // The first match wins, so of two options that differ only in case the later one cannot be
  // chosen by text.
  for (int i = 0; options[i]; i++)
    if (strcasecmp(options[i], text) == 0) return i;
  return -1;
}

// The index and the limit are worked out from the options argument, because options_ is not yet
// set while the base class is being built. An unknown default gives -1, which max turns into 0;
// two options give the range 0 to 1.
EnumParameter::EnumParameter(const char* name, const char* desc, const char* def,
                             const char* const* options, bool advanced, Configuration* group,
                             const char* flags)
    : IntParameter(name, desc, std::max(0, findIn(options, def)), advanced, group, 0,
                   countOptions(options) - 1, flags),
      options_(options) {}
EnumParameter::EnumParameter(const char* name, LocDesc locDesc, const char* def,
                             const char* const* options, bool advanced, Configuration* group,
                             const char* flags)
    : IntParameter(name, locDesc, std::max(0, findIn(options, def)), advanced, group, 0,
                   countOptions(options) - 1, flags),
      options_(options) {}
EnumParameter::EnumParameter(const EnumParameter& source, Configuration* group)
    : IntParameter(source, group), options_(source.options_) {
  // options_ holds the source's pointer at this point. If the source owns its list, a private copy
  // is needed, or both destructors would free the same strings. A borrowed list is simply shared.
  if (source.ownsOptions_) copyOptions();
}

EnumParameter::~EnumParameter() {
  if (!ownsOptions_) return;
  // Relies on the null terminator that copyOptions wrote to find the end, so the array must be
  // freed after its strings.
  for (int i = 0; options_[i]; i++) delete[] options_[i];
  delete[] options_;
}

// Call only while ownsOptions_ is false: the old pointer is overwritten without being freed.
void EnumParameter::copyOptions() {
  int n = countOptions(options_);
  // One slot more than the options, for the terminator.
  const char** copy = new const char*[size_t(n) + 1];
  for (int i = 0; i < n; i++) copy[i] = strDup(options_[i]).release();
  copy[n] = nullptr;
  options_ = copy;
  ownsOptions_ = true;
}

void EnumParameter::takeOwnershipOfStrings() {
  IntParameter::takeOwnershipOfStrings();
  // The test makes a repeated call harmless for the list. Afterwards the caller may change or free
  // the original array and its strings.
  if (!ownsOptions_) copyOptions();
}

int EnumParameter::findOption(const char* text) const {
  return findIn(options_, text);
}

bool EnumParameter::setParam(const char* text, int priority) {
  int i = findOption(text);
  // A null or unknown text gives -1 and stops before setValue.
  return i >= 0 && setValue(i, priority);
}

String EnumParameter::valueToStr(int value) const {
  // Guards the array access; an index outside the list is shown the way a plain int is.
  if (value >= 0 && value <= max_) return String(options_[value]);
  return IntParameter::valueToStr(value);
}

ConfigParameter* EnumParameter::clone(Configuration* group) const {
  return new EnumParameter(*this, group);
}

// ---- StringParameter ----

static const char* checkedDefault(const char* v, const char* name) {
  // Runs while the base class arguments are evaluated, so a null is caught before a String is made
  // from it.
  if (!v) {
    AssertionFail f("v", kParamFile, __LINE__);
    f.appendDetailf("Default value <null> for %s not allowed", name);
    AssertionFail::fatal(f);
  }
  return v;
}

StringParameter::StringParameter(const char* name, const char* desc, const char* def, bool advanced,
                                 Configuration* group, const char* flags)
    : TypedParameter<String>(name, desc, nullptr, String(checkedDefault(def, name)), advanced,
                             group, flags) {}
StringParameter::StringParameter(const char* name, LocDesc locDesc, const char* def, bool advanced,
                                 Configuration* group, const char* flags)
    : TypedParameter<String>(name, nullptr, locDesc.key, String(checkedDefault(def, name)),
                             advanced, group, flags) {}
StringParameter::StringParameter(const StringParameter& source, Configuration* group)
    : TypedParameter<String>(source, group) {}

bool StringParameter::setParam(const char* text, int priority) {
  if (!text) return false;
  // Checked before set, so nothing is stored when this throws. Callers have to expect both a false
  // result (null text) and an exception.
  if (!isValidUtf8(text)) throw BadUtf8(0, "Bad UTF-8 string for %s", getName());
  return set(String(text), priority);
}

ConfigParameter* StringParameter::clone(Configuration* group) const {
  return new StringParameter(*this, group);
}

// ---- S64Parameter ----

String S64Parameter::canonicalText(int64_t value) {
  unsigned char bytes[8];
  // Unsigned, so the right shifts bring in zeros for negative values too.
  uint64_t u = uint64_t(value);
  // Filled from the last byte back, which puts the most significant byte first: 255 becomes seven
  // zero bytes and ff, hence "int64:00000000000000ff".
  for (int i = 7; i >= 0; i--, u >>= 8) bytes[i] = static_cast<unsigned char>(u & 0xff);
  String hex = binToHex(8, bytes);
  return String::format("int64:%s", hex.c_str());
}

S64Parameter::S64Parameter(const char* name, const char* desc, int64_t def, bool advanced,
                           Configuration* group, const char* flags)
    : TypedParameter<String>(name, desc, nullptr, canonicalText(def), advanced, group, flags) {}
S64Parameter::S64Parameter(const char* name, LocDesc locDesc, int64_t def, bool advanced,
                           Configuration* group, const char* flags)
    : TypedParameter<String>(name, nullptr, locDesc.key, canonicalText(def), advanced, group,
                             flags) {}
S64Parameter::S64Parameter(const S64Parameter& source, Configuration* group)
    : TypedParameter<String>(source, group) {}

bool S64Parameter::setValue(int64_t value, int priority) {
  return set(canonicalText(value), priority);
}

int64_t S64Parameter::getValue() const {
  // The qualified call is needed because this method hides the base class one, which returns the
  // text.
  const char* t = TypedParameter<String>::getValue().c_str();
  unsigned char bytes[8] = {0};
  // 22 is the 6 characters of "int64:" plus 16 digits. Text of another length, or with bad digits,
  // reads as 0.
  if (std::strlen(t) != 22 || !hexToBin(t + 6, 8, bytes)) return 0;
  uint64_t u = 0;
  for (unsigned char b : bytes) u = (u << 8) | b;
  return int64_t(u);
}

bool S64Parameter::setParam(const char* text, int priority) {
  if (!text) return false;
  // A prefixed text of the wrong length, such as "int64:123", drops to the plain hexadecimal
  // branch and is refused there.
  if (std::strncmp(text, "int64:", 6) == 0 && std::strlen(text) == 22) {
    unsigned char bytes[8];
    if (!hexToBin(text + 6, 8, bytes)) return false;
    // The decoded bytes served only to check the digits. The text is stored as written, so
    // upper-case digits stay upper case.
    return set(String(text), priority);
  }
  MBuf<unsigned char> buf;
  if (!hexToBin(text, &buf) || buf.length() != 8) return false;
  uint64_t u = 0;
  // Starts at the last byte because the first one is the least significant: "ff00000000000000"
  // gives 255. The result is then stored in the prefixed form.
  for (int i = 7; i >= 0; i--) u = (u << 8) | buf[i];
  return setValue(int64_t(u), priority);
}

ConfigParameter* S64Parameter::clone(Configuration* group) const {
  return new S64Parameter(*this, group);
}

// ---- BinaryParameter ----

static MBuf<unsigned char> bytesOf(int len, const unsigned char* bytes) {
  // A null pointer gives an empty buffer whatever the length says.
  return MBuf<unsigned char>(bytes, bytes ? len : 0);
}

BinaryParameter::BinaryParameter(const char* name, const char* desc, int defLen,
                                 const unsigned char* defBytes, bool advanced, Configuration* group,
                                 const char* flags)
    : TypedParameter<MBuf<unsigned char>>(name, desc, nullptr, bytesOf(defLen, defBytes), advanced,
                                          group, flags) {}
BinaryParameter::BinaryParameter(const char* name, LocDesc locDesc, int defLen,
                                 const unsigned char* defBytes, bool advanced, Configuration* group,
                                 const char* flags)
    : TypedParameter<MBuf<unsigned char>>(name, nullptr, locDesc.key, bytesOf(defLen, defBytes),
                                          advanced, group, flags) {}
BinaryParameter::BinaryParameter(const BinaryParameter& source, Configuration* group)
    : TypedParameter<MBuf<unsigned char>>(source, group) {}

bool BinaryParameter::setValue(int length, const unsigned char* bytes, int priority) {
  return set(bytesOf(length, bytes), priority);
}

bool BinaryParameter::setParam(const char* text, int priority) {
  if (!text) return false;
  MBuf<unsigned char> buf;
  // Decoded into a temporary, so an odd digit count ("abc") or a bad digit ("zz") leaves the
  // stored value alone. An empty text is accepted as zero bytes.
  if (!hexToBin(text, &buf)) return false;
  return set(buf, priority);
}

void BinaryParameter::getBinary(MBuf<unsigned char>& out) const {
  const MBuf<unsigned char>& v = getValue();
  out.clear();
  // Set before the copy, so the new bytes do not arrive in a buffer still carrying its old flag.
  out.setWipe(v.wipe());
  out.assign(v);
}

ConfigParameter* BinaryParameter::clone(Configuration* group) const {
  return new BinaryParameter(*this, group);
}

}  // namespace plat
