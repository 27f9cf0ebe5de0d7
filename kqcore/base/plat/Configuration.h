// Parameter groups. A group is a named list of parameters (newest first) with
// child groups and a table of aliases; look-up and set by name search the
// group, then its children, names compared ignoring case. The process-wide
// group "Global" is made on first use; statically stored parameters join it
// before main. Groups carry no lock: they are used on the main thread.
#pragma once

#include <deque>
#include <map>
#include <vector>

#include "kqcore/base/plat/ConfigParameter.h"
#include "kqcore/base/plat/SharedPtr.h"

namespace plat {

class BoolParameter;
class IntParameter;
class StringParameter;
class EnumParameter;
class BinaryParameter;
class S64Parameter;
class ParameterAlias;

class Configuration {
 public:
  // An editable store of settings by name (a parameter file in memory);
  // names compared ignoring case.
  class CanonicalizeCallback {
   public:
    virtual ~CanonicalizeCallback() = default;
    virtual bool getValue(const char* name, String* out) = 0;
    virtual void setValue(const char* name, const char* value) = 0;
    virtual void removeValue(const char* name) = 0;
  };

  // A walk over the parameters of a group (its own newest first; with
  // recursion the groups breadth first). Stands on the first parameter at
  // once.
  class Iterator {
   public:
    Iterator(const Configuration& group, bool recursive);
    // The next parameter, or null at the end.
    ConfigParameter* next();
    ConfigParameter* get() const noexcept { return current_; }
    const Configuration* group() const noexcept { return group_; }

   private:
    std::deque<const Configuration*> pending_;
    ConfigParameter* current_ = nullptr;
    const Configuration* group_ = nullptr;
    bool recursive_;
  };

  explicit Configuration(const char* name, const char* descKey = nullptr);
  // A flat copy: aliases, then every parameter of other and its children.
  Configuration(const Configuration& other);
  Configuration& operator=(const Configuration& other);
  ~Configuration();

  // "Global", description key "plat_configuration_global_params".
  static Configuration& global();

  // Forgets every parameter (owned ones are released).
  void clear();

  const char* getName() const noexcept { return name_.c_str(); }
  const char* getDescKey() const noexcept { return descKey_; }
  ConfigParameter* getFirst() const noexcept { return first_; }
  const std::vector<Configuration*>& getChildren() const noexcept { return children_; }
  const std::map<String, ParameterAlias*, StringLessNoCase>& getAliases() const noexcept {
    return aliases_;
  }
  bool getLogChanges() const noexcept { return logChanges_; }
  void setLogChanges(bool on) noexcept { logChanges_ = on; }

  // The first own parameter of that name, else (recurse) depth first in the
  // children; null when none.
  ConfigParameter* get(const char* name, bool recurse = true) const;
  // get(name, true), or throws Exception "Parameter %s not found".
  ConfigParameter* getParam(const char* name) const;
  // As getParam; a parameter of another class throws AssertionFail "p".
  BoolParameter* getBoolParam(const char* name) const;
  IntParameter* getIntParam(const char* name) const;
  StringParameter* getStringParam(const char* name) const;
  EnumParameter* getEnumParam(const char* name) const;
  BinaryParameter* getBinaryParam(const char* name) const;
  S64Parameter* getS64Param(const char* name) const;
  // The boolean's value, or `def` when there is no boolean of that name.
  bool getBool(const char* name, bool def) const;

  // Sets through an alias of that name, else the first own parameter of that
  // name, else the first child that accepts. False when nothing took it.
  bool set(const char* name, const char* value, int priority);
  bool set(const char* name, int nameLen, const char* value, int priority);
  // Why set refused `name`: "The parameter 'NAME' does not exist" when no
  // alias or parameter of this group or its children has that name, else
  // "Invalid value for parameter 'NAME'" (the parameter's own spelling).
  String whyRefused(const char* name) const;

  // add: appends unless already a child; remove: takes every entry out.
  void setChild(Configuration* group, bool add);
  // Replaces an alias of the same name (in any case). Not owned.
  void addAlias(const char* name, ParameterAlias* alias);
  // Adds the aliases of other whose names this group lacks.
  void copyAliases(const Configuration& other);
  // The group takes ownership.
  void adopt(ConfigParameter* param);

  // Parameters owned by this group, described by a message key.
  BoolParameter* addBoolParam(const char* name, const char* locDesc, bool def, bool advanced,
                              const char* flags = nullptr);
  IntParameter* addIntParam(const char* name, const char* locDesc, int def, bool advanced, int min,
                            int max, const char* flags = nullptr);
  StringParameter* addStringParam(const char* name, const char* locDesc, const char* def,
                                  bool advanced, const char* flags = nullptr);
  EnumParameter* addEnumParam(const char* name, const char* locDesc, const char* def,
                              const char* const* options, bool advanced,
                              const char* flags = nullptr);
  BinaryParameter* addBinaryParam(const char* name, const char* locDesc, int defLen,
                                  const unsigned char* defBytes, bool advanced,
                                  const char* flags = nullptr);
  S64Parameter* addS64Param(const char* name, const char* locDesc, int64_t def, bool advanced,
                            const char* flags = nullptr);

  // For every parameter of other: copies its values into the parameter of
  // that name here; a missing one is cloned (createMissing) or skipped.
  void copyFrom(const Configuration& other, bool createMissing, bool recurse);
  // Sets here every parameter of changed whose value differs from base's.
  void applyDifferences(const Configuration& changed, const Configuration& base);
  static bool sameValues(const Configuration& a, const Configuration& b);
  // The names of a's parameters that b holds with another value, joined
  // with ",".
  static void listDifferences(DString& out, const Configuration& a, const Configuration& b);
  // out[name] = the value text at exactly `priority`, for every parameter
  // holding one.
  void getValuesAtPriority(int priority, ParamValueMap& out) const;

  // Moves settings stored under alias names to the current parameter names.
  void canonicalize(CanonicalizeCallback& store);

  // ---- Command line (ConfigurationCmdLine.cpp) ----
  // The help texts, which need the message catalogue, are printed by
  // kqutil::printUsage; kqutil::processCommandLine adds the "BadCmdLineArg"
  // failure to processArgs.

  // Help request modes: plain, "all" (also advanced parameters, log names
  // and destinations) and "xml".
  static constexpr int kHelpPlain = 0;
  static constexpr int kHelpAll = 1;
  static constexpr int kHelpXml = 2;
  // Supplied by the program: prints the help and normally ends the process.
  using HelpCallback = void (*)(int mode, Configuration* group);

  // 'name=value', '-name', '--name', '-name=value', '--name=value' through
  // set(); a name without value is a null value (true for a boolean). False
  // when nothing takes it, also for 'name' without "=" or dash.
  bool setArg(const char* argument, int priority);
  // Why processArg refused the argument (and the one after it): the reason
  // whyRefused gives for the name, or, for a word that is neither
  // 'name=value' nor '-name...', that it is no setting.
  String whyArgRefused(const char* argument) const;
  // The argument under the cursor at priority 10; after '-name' alone was
  // refused, '-name value' consumes the next argument (the cursor then
  // stands on it). True when used; the caller steps past the cursor.
  bool processArg(char*** cursor);
  // "-help", "--help", "-h" or "/?", ignoring case.
  static bool isHelpArg(const char* argument);
  // processArg until an argument is refused or the vector ends (the cursor
  // stands on the refused one). A help word there, followed by "all" or
  // "xml" (ignoring case) for those modes, goes to the callback, and the
  // result is false; otherwise true.
  bool processArgs(char*** cursor, HelpCallback callback);

  // Logs every parameter of the group and its children not named "_..." on
  // the source "Configuration" as "%s=%s (%s)" (name, value at the current
  // priority, "***" for secrets, layer name): higher priorities first, then
  // by name; defaults at level 100, the others at 30.
  void dump() const;
  // The log source "Configuration".
  static LogSrc& dumpLogSrc();

 private:
  friend class ConfigParameter;
  bool setOwn(const char* name, const char* value, int priority, int depth);
  bool setDepth(const char* name, const char* value, int priority, int depth);

  String name_;
  const char* descKey_;
  ConfigParameter* first_ = nullptr;
  std::vector<Configuration*> children_;
  std::vector<SharedPtr<ConfigParameter>> ownedParams_;
  std::map<String, ParameterAlias*, StringLessNoCase> aliases_;
  bool logChanges_ = true;
};

}  // namespace plat
