// The six concrete parameter types and their text forms:
//   bool    "1"/"0"; reads "1", "on", "true", "yes", "0", "off", "false", "no"
//           in any case, and a null or empty text as true
//   int     "%d"; reads decimal, "0x" hexadecimal and "0"-prefixed octal,
//           within [min, max]
//   enum    the option name (matched ignoring case)
//   string  as is; must be valid UTF-8 (plat::BadUtf8 otherwise)
//   s64     "int64:" and 16 hexadecimal digits, most significant first; also
//           reads 16 hexadecimal digits of 8 little-endian bytes
//   binary  hexadecimal; never shown in log lines
//
// Each type has a constructor taking a plain description and one taking a
// message key wrapped in plat::LocDesc:
//   static plat::BoolParameter compact("CompactLog", "Shorter lines", false, true);
//   static plat::IntParameter keep("LogKeepDays", plat::LocDesc("plat_param_log_keep_days"),
//                                  30, false, nullptr, 0, INT_MAX);
// A null group is the global group; flags is a ","-separated list of words.
#pragma once

#include <climits>
#include <cstdint>

#include "kqcore/base/plat/ConfigParameter.h"

namespace plat {

// The boolean word rule; false (and *out untouched) for any other text.
bool parseBool(const char* text, bool* out);

class BoolParameter : public TypedParameter<bool> {
 public:
  BoolParameter(const char* name, const char* desc, bool def, bool advanced = false,
                Configuration* group = nullptr, const char* flags = nullptr);
  BoolParameter(const char* name, LocDesc locDesc, bool def, bool advanced = false,
                Configuration* group = nullptr, const char* flags = nullptr);
  BoolParameter(const BoolParameter& source, Configuration* group);

  bool setParam(const char* text, int priority) override;
  bool setParam(int value, int priority) override;
  int getInt() const override { return getValue() ? 1 : 0; }
  const char* getTypeName() const override { return "bool"; }
  ConfigParameter* clone(Configuration* group) const override;

  operator bool() const { return getValue(); }
};

class IntParameter : public TypedParameter<int> {
 public:
  IntParameter(const char* name, const char* desc, int def, bool advanced = false,
               Configuration* group = nullptr, int min = INT_MIN, int max = INT_MAX,
               const char* flags = nullptr);
  IntParameter(const char* name, LocDesc locDesc, int def, bool advanced = false,
               Configuration* group = nullptr, int min = INT_MIN, int max = INT_MAX,
               const char* flags = nullptr);
  IntParameter(const IntParameter& source, Configuration* group);

  // False when outside [min, max].
  bool setValue(int value, int priority);
  bool setParam(const char* text, int priority) override;
  bool setParam(int value, int priority) override { return setValue(value, priority); }
  int getInt() const override { return getValue(); }
  const char* getTypeName() const override { return "int"; }
  ConfigParameter* clone(Configuration* group) const override;

  int getMin() const noexcept { return min_; }
  int getMax() const noexcept { return max_; }
  operator int() const { return getValue(); }

 protected:
  int min_;
  int max_;
};

class EnumParameter : public IntParameter {
 public:
  // `options` is a null-terminated list that must outlive the parameter. The
  // default is the first option equal to `def` ignoring case, else index 0.
  EnumParameter(const char* name, const char* desc, const char* def, const char* const* options,
                bool advanced = false, Configuration* group = nullptr, const char* flags = nullptr);
  EnumParameter(const char* name, LocDesc locDesc, const char* def, const char* const* options,
                bool advanced = false, Configuration* group = nullptr, const char* flags = nullptr);
  EnumParameter(const EnumParameter& source, Configuration* group);
  ~EnumParameter() override;

  bool setParam(const char* text, int priority) override;
  using IntParameter::setParam;
  const char* getTypeName() const override { return "enum"; }
  ConfigParameter* clone(Configuration* group) const override;
  String valueToStr(int value) const override;
  void takeOwnershipOfStrings() override;

  const char* const* getOptions() const noexcept { return options_; }
  int getOptionCount() const noexcept { return max_ + 1; }
  // The index of the option equal to `text` ignoring case, or -1.
  int findOption(const char* text) const;

 private:
  static int countOptions(const char* const* options);
  void copyOptions();

  const char* const* options_;
  bool ownsOptions_ = false;
};

class StringParameter : public TypedParameter<String> {
 public:
  // A null default is a fatal assertion.
  StringParameter(const char* name, const char* desc, const char* def, bool advanced = false,
                  Configuration* group = nullptr, const char* flags = nullptr);
  StringParameter(const char* name, LocDesc locDesc, const char* def, bool advanced = false,
                  Configuration* group = nullptr, const char* flags = nullptr);
  StringParameter(const StringParameter& source, Configuration* group);

  // Throws BadUtf8 "Bad UTF-8 string for %s" for invalid UTF-8.
  bool setParam(const char* text, int priority) override;
  using TypedParameter<String>::setParam;
  const char* getTypeName() const override { return "string"; }
  ConfigParameter* clone(Configuration* group) const override;

  // Never null for values set through text.
  const char* c_str() const { return getValue().c_str(); }
};

class S64Parameter : public TypedParameter<String> {
 public:
  S64Parameter(const char* name, const char* desc, int64_t def, bool advanced = false,
               Configuration* group = nullptr, const char* flags = nullptr);
  S64Parameter(const char* name, LocDesc locDesc, int64_t def, bool advanced = false,
               Configuration* group = nullptr, const char* flags = nullptr);
  S64Parameter(const S64Parameter& source, Configuration* group);

  bool setValue(int64_t value, int priority);
  int64_t getValue() const;
  bool setParam(const char* text, int priority) override;
  using TypedParameter<String>::setParam;
  const char* getTypeName() const override { return "s64"; }
  ConfigParameter* clone(Configuration* group) const override;

  static String canonicalText(int64_t value);
};

class BinaryParameter : public TypedParameter<MBuf<unsigned char>> {
 public:
  BinaryParameter(const char* name, const char* desc, int defLen, const unsigned char* defBytes,
                  bool advanced = false, Configuration* group = nullptr,
                  const char* flags = nullptr);
  BinaryParameter(const char* name, LocDesc locDesc, int defLen, const unsigned char* defBytes,
                  bool advanced = false, Configuration* group = nullptr,
                  const char* flags = nullptr);
  BinaryParameter(const BinaryParameter& source, Configuration* group);

  // Stores a copy of the bytes (wipe flag clear).
  bool setValue(int length, const unsigned char* bytes, int priority);
  bool setParam(const char* text, int priority) override;
  using TypedParameter<MBuf<unsigned char>>::setParam;
  const char* getTypeName() const override { return "binary"; }
  ConfigParameter* clone(Configuration* group) const override;

  // Replaces `out` with a copy of the current bytes and their wipe flag.
  void getBinary(MBuf<unsigned char>& out) const;
  int getLength() const { return getValue().length(); }
};

}  // namespace plat
