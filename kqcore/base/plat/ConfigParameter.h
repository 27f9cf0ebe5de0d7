// Configuration parameters: named values with one value per priority, the
// highest priority holding a value being the one in force. Every change is
// logged on the source "ConfigParameter" and reported synchronously to the
// parameter's ParameterChangedCallbacks.
//
// Priorities: 0 the default (always present), 10 preference (command line,
// config.d files), 30 and above policy (policy.d files use 40). A parameter
// flagged "noPolicy" refuses every value at 30 or above.
//
// Parameters carry no lock: they are set and read on the main thread. Other
// threads read them through ThreadSafeParamGetter.
//
// Secrets: parameters flagged "secret" (passwords, keys, credentials) never
// show their value in a log line, the dump or the help: they show "***"
// (getLogValueStr). Only the flag counts; a URL parameter may hide just its
// user information instead (setUserInfoSecret).
#pragma once

#include <map>
#include <vector>

#include "kqcore/base/plat/MBuf.h"
#include "kqcore/base/plat/Mutex.h"
#include "kqcore/base/plat/NonCopyable.h"
#include "kqcore/base/plat/String.h"

namespace plat {

class Configuration;
class ConfigParameter;
class LogSrc;

constexpr int kPriorityDefault = 0;
constexpr int kPriorityPreference = 10;
constexpr int kPriorityPolicy = 30;      // the lowest policy priority
constexpr int kPriorityPolicyFile = 40;  // the policy.d files

// Wraps a message key given as a parameter's description, selecting the
// constructors that take a key instead of a plain text:
//   plat::IntParameter port("RfbPort", plat::LocDesc("svr_param_rfbport"), 5900);
struct LocDesc {
  constexpr explicit LocDesc(const char* k) noexcept : key(k) {}
  const char* key;
};

// Names compared ignoring ASCII case.
struct StringLessNoCase {
  using is_transparent = void;
  bool operator()(const char* a, const char* b) const noexcept;
};
// Name to value text (values may be null), names compared ignoring case.
using ParamValueMap = std::map<String, String, StringLessNoCase>;

// Translation of description keys. The localisation layer installs it; until
// then getDescription shows the key itself.
using DescriptionTranslateFn = String (*)(const char* key);
void setDescriptionTranslator(DescriptionTranslateFn fn);

class ParameterChangedCallback {
 public:
  virtual ~ParameterChangedCallback() = default;
  // `priority` is the one at which a value was stored or removed, not the
  // current priority.
  virtual void parameterChanged(ConfigParameter* parameter, int priority) = 0;
};

class ConfigParameter : private NonCopyable {
 public:
  // Keeps the text pointers without copying; a null group is the global
  // group. Linked at the head of the group's list. desc or locDesc must be
  // given (fatal assertion "desc || locDesc").
  ConfigParameter(const char* name, const char* desc, const char* locDesc, bool advanced,
                  Configuration* group);
  // Frees what the parameter owns; does not unlink it from its group.
  virtual ~ConfigParameter();

  // Parses and stores; false when the text is refused.
  virtual bool setParam(const char* text, int priority) = 0;
  // Removes the value at `priority` (never the default).
  virtual void unsetParam(int priority, bool notify) = 0;
  // Integer form; false for types without one.
  virtual bool setParam(int value, int priority);
  virtual String getValueStr() const = 0;
  virtual int getInt() const;
  virtual int getPriority() const = 0;
  virtual bool hasPriority(int priority) const = 0;
  // The value at exactly `priority`, null when none ("<binary>" for binary).
  virtual String getValueStr(int priority) const = 0;
  virtual std::map<int, String> getValues() const = 0;
  // "bool", "int", "string", "binary", "enum" or "s64".
  virtual const char* getTypeName() const = 0;
  // A copy with every value (no callbacks), registered in `group`, which
  // must adopt it.
  virtual ConfigParameter* clone(Configuration* group) const = 0;
  // "%d"; an enumeration gives the option name.
  virtual String valueToStr(int value) const;
  // Replaces the borrowed name, description, key (and an enumeration's
  // options) by private copies. For parameters built from transient texts,
  // such as those read from an XML description.
  virtual void takeOwnershipOfStrings();

  const char* getName() const noexcept { return name_; }
  const char* getPlainDescription() const noexcept { return desc_; }
  const char* getLocDesc() const noexcept { return locDesc_; }
  // The description, else the translation of the key.
  String getDescription() const;
  // Advanced, or a binary parameter.
  bool isAdvanced() const;
  bool ownsStrings() const noexcept { return ownsStrings_; }
  Configuration* getGroup() const noexcept { return group_; }
  ConfigParameter* getNext() const noexcept { return next_; }

  // Adds every ","-separated part (empty parts too, untrimmed).
  void setFlags(const char* text);
  bool hasFlag(const char* word) const;
  const StringSet& getFlags() const noexcept { return flags_; }

  // Flagged "secret": its value never reaches a log line, the dump or help.
  static constexpr const char* kSecretMask = "***";
  bool isSecret() const;
  // getValueStr(priority) for log lines and the dump: null when no value is
  // stored there, "***" for a secret ("<binary>" for other binary values).
  String getLogValueStr(int priority) const;
  // getValueStr() for the help text and the control channel: "***" for a
  // secret.
  String getLogValueStr() const;
  // A URL whose user information may hold a password (a proxy address):
  // wherever getLogValueStr shows it, "***:***@" stands for that part.
  void setUserInfoSecret(bool on) noexcept { userInfoSecret_ = on; }
  // What a log line or listing shows of a value of this parameter: "***"
  // for a secret, the value with its user information masked as above, or
  // the value.
  String logFormOf(const char* value) const;

  void addCallback(ParameterChangedCallback* cb);
  void removeCallback(ParameterChangedCallback* cb);

  // Removes every value above the default; false when the current priority
  // was already 0.
  bool resetToDefault(bool notify);
  // Calls every callback with priority 0 when the current priority is 0.
  void notifyIfDefault();
  // Makes this parameter hold the priorities and values of `source`
  // (travelling as text).
  void copyValues(const ConfigParameter* source);

  // The log source "ConfigParameter".
  static LogSrc& logSrc();

 protected:
  // The copy made by clone: texts shared or copied as the source owns them.
  ConfigParameter(const ConfigParameter& source, Configuration* group);

  void notifyCallbacks(int priority);
  bool logChanges() const;
  void logSet(int priority) const;
  void logUnset(int priority) const;

 private:
  friend class Configuration;
  void link(Configuration* group);

  Configuration* group_ = nullptr;
  ConfigParameter* next_ = nullptr;
  const char* name_;
  const char* desc_;
  const char* locDesc_;
  bool advanced_;
  bool ownsStrings_ = false;
  bool userInfoSecret_ = false;
  StringSet flags_;
  std::vector<ParameterChangedCallback*> callbacks_;
};

// The value store shared by every parameter type. T is bool, int, String or
// MBuf<unsigned char>.
template <typename T>
class TypedParameter : public ConfigParameter {
 public:
  // The current value (the entry of highest priority).
  const T& getValue() const { return values_.rbegin()->second; }
  // Stores `value` at `priority`; false for a policy value of a "noPolicy"
  // parameter. An equal value already stored there changes nothing.
  bool set(const T& value, int priority);

  void unsetParam(int priority, bool notify) override;
  String getValueStr() const override;
  int getPriority() const override { return values_.rbegin()->first; }
  bool hasPriority(int priority) const override { return values_.count(priority) != 0; }
  String getValueStr(int priority) const override;
  std::map<int, String> getValues() const override;

 protected:
  TypedParameter(const char* name, const char* desc, const char* locDesc, const T& def,
                 bool advanced, Configuration* group, const char* flags);
  TypedParameter(const TypedParameter& source, Configuration* group);

  String textOf(const T& value) const;

  std::map<int, T> values_;
};

extern template class TypedParameter<bool>;
extern template class TypedParameter<int>;
extern template class TypedParameter<String>;
extern template class TypedParameter<MBuf<unsigned char>>;

// A copy of a parameter's current value that any thread may read. Refreshed
// on the setting thread by the change callback; T is int, bool or String.
// Construct it right after its parameter (same static initialiser).
template <typename T>
class ThreadSafeParamGetter : private ParameterChangedCallback {
 public:
  explicit ThreadSafeParamGetter(TypedParameter<T>* param) : param_(param) {
    param_->addCallback(this);
    parameterChanged(param_, 0);
  }
  explicit ThreadSafeParamGetter(TypedParameter<T>& param) : ThreadSafeParamGetter(&param) {}
  ~ThreadSafeParamGetter() override { param_->removeCallback(this); }
  ThreadSafeParamGetter(const ThreadSafeParamGetter&) = delete;
  ThreadSafeParamGetter& operator=(const ThreadSafeParamGetter&) = delete;

  T get() {
    Lock l(mutex_);
    return T(value_);
  }

 private:
  void parameterChanged(ConfigParameter*, int) override {
    Lock l(mutex_);
    const T& v = param_->getValue();
    if constexpr (std::is_same_v<T, String>) {
      if (v == value_) return;
    }
    value_ = v;
  }

  TypedParameter<T>* param_;
  Mutex mutex_;
  T value_{};
};

}  // namespace plat
