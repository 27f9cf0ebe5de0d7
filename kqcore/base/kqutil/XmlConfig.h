// XML parameter documents: a "config" root with one element per parameter,
// named after its type ("bool", "int", "string", "enum", "binary", "s64"),
// with the attributes name, description or locDesc, advanced, flags and (int
// and enum) min and max, one "value" child per stored priority and, for an
// enumeration, one "opt" child per option. The server reads its agent's
// parameters from such a document and prints its own in this form.
#pragma once

#include "kqcore/base/plat/String.h"

namespace plat {
class Configuration;
}

namespace kqutil {

// Chooses the parameters a reader or writer handles.
class XmlParamFilter {
 public:
  virtual ~XmlParamFilter() = default;
  virtual bool accept(const char* name, const char* typeName, bool advanced) = 0;
};

class XmlConfig {
 public:
  XmlConfig() = delete;

  // Empties the group, then creates (owned by the group) a parameter for
  // every element the filter (may be null) accepts and sets its values.
  // Throws plat::Exception "XML error %i:%i %s" for a document that does not
  // parse and "Incompatible XML config" for a malformed element; the
  // parameters made before it stay.
  static void read(plat::Configuration& group, const char* text, XmlParamFilter* filter);

  // The document of the group and its children, sorted by name ignoring
  // case; names beginning with "_" only with includeHidden; "locDesc" with
  // the message key when useLocDesc and the parameter has one, else the
  // description text. With maskSecrets values are written as log lines show
  // them ("***" for secrets, ConfigParameter::logFormOf), for texts shown to
  // people, such as the help.
  static plat::String write(const plat::Configuration& group, bool includeHidden, bool useLocDesc,
                            XmlParamFilter* filter, bool maskSecrets = false);
};

}  // namespace kqutil
