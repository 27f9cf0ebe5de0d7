/*
 * Turns an XML document into a group of configuration parameters and back. In the document the
 * element name is the parameter's type, attributes hold its name, description and limits, and
 * child elements hold its values with their priorities and, for an enumeration, its options.
 * read() parses the text, checks each entry, creates the parameter through createParameter() and
 * then sets its values. write() collects the parameters that pass the filter, sorts them by name
 * and builds the text in an Out.
 */
#include "kqcore/base/kqutil/XmlConfig.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/Configuration.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/TypedParameters.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/xml/Parser.h"

namespace kqutil {

namespace {

const char kIncompatible[] = "Incompatible XML config";

// Decimal; text that is no number gives 0, as atoi does, without its
// undefined behaviour on overflow.
int parseDecimal(const char* text, int def) {
  // The default stands for a missing attribute only. Other text is clamped to the range of int:
  // "99999999999" gives INT_MAX, and "12abc" gives 12 because parsing stops at the first character
  // that is no digit.
  if (!text) return def;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text) return 0;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// D is a plain description (const char*) or a message key (plat::LocDesc).
template <typename D>
plat::ConfigParameter* createParameter(plat::Configuration& group, const char* type,
                                       const char* name, D desc, bool advanced,
                                       const xml::Element& element) {
  plat::ConfigParameter* p = nullptr;
  // Borrowed by an enumeration until it copies its strings below.
  std::vector<const char*> options;
  if (strcasecmp(type, "string") == 0) {
    p = new plat::StringParameter(name, desc, "", advanced, &group);
  } else if (strcasecmp(type, "bool") == 0) {
    p = new plat::BoolParameter(name, desc, false, advanced, &group);
  } else if (strcasecmp(type, "int") == 0) {
    // An entry without min or max gets the full range of int.
    int min = parseDecimal(element.attribute("min"), INT_MIN);
    int max = parseDecimal(element.attribute("max"), INT_MAX);
    p = new plat::IntParameter(name, desc, 0, advanced, &group, min, max);
  } else if (strcasecmp(type, "enum") == 0) {
    // findChild moves pos on, so each call continues behind the option found last.
    int pos = 0;
    for (xml::Element opt = element.findChild("opt", &pos); !opt.isNull();
         opt = element.findChild("opt", &pos)) {
      const char* data = opt.attribute("data");
      if (!data) throw plat::Exception(kIncompatible);
      options.push_back(data);
    }
    // An enumeration needs a first option for its default.
    if (options.empty()) throw plat::Exception(kIncompatible);
    // The constructor is given no count, so a null entry marks the end of the options.
    options.push_back(nullptr);
    p = new plat::EnumParameter(name, desc, options[0], options.data(), advanced, &group);
  } else if (strcasecmp(type, "binary") == 0) {
    p = new plat::BinaryParameter(name, desc, 0, nullptr, advanced, &group);
  } else if (strcasecmp(type, "s64") == 0) {
    p = new plat::S64Parameter(name, desc, 0, advanced, &group);
  } else {
    throw plat::Exception(kIncompatible);
  }
  group.adopt(p);
  // The texts (and options) belong to the document, which goes away.
  p->takeOwnershipOfStrings();
  return p;
}

// Text output in linear time (a DString measures itself on every append).
class Out {
 public:
  void put(const char* text) { stream_.writeBytes(text, int(std::strlen(text))); }
  void putf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // The buffer is small, so putf serves for type names, numbers and fixed text, while names,
    // descriptions and values of any length go through put(). It starts as an empty string because
    // bufVAppendf appends to what is there.
    char buf[128] = "";
    va_list args;
    va_start(args, format);
    plat::bufVAppendf(buf, int(sizeof(buf)), format, args);
    va_end(args);
    put(buf);
  }
  plat::String take() {
    plat::DString text;
    stream_.takeString(text);
    return plat::String::adopt(text.release());
  }

 private:
  rdr::MemOutStream stream_;
};

}  // namespace

void XmlConfig::read(plat::Configuration& group, const char* text, XmlParamFilter* filter) {
  // Cleared before parsing, so the old parameters are gone even when the text is refused. An error
  // further down leaves those entries in the group that were read before it.
  group.clear();
  xml::ParseStatus st;
  xml::Element root = xml::Element::parse(text, "config", &st);
  // Relies on the order of the status codes: those up to kWarnNoTagFound are let through, higher
  // ones are errors. A null root is refused whatever the code.
  if (st.code > xml::kWarnNoTagFound || root.isNull())
    throw plat::Exception(0, "XML error %i:%i %s", st.line, st.column, xml::errorText(st.code));

  for (int i = 0; i < root.childCount(); i++) {
    xml::Element e = root.childAt(i);
    const char* type = e.name();
    const char* name = e.attribute("name");
    const char* desc = e.attribute("description");
    const char* locDesc = e.attribute("locDesc");
    const char* advancedText = e.attribute("advanced");
    bool advanced = advancedText && strcasecmp(advancedText, "true") == 0;
    // An entry needs a name, a description or a message key, and at least one value. This comes
    // before the filter, so a malformed entry ends the read even if the filter would have skipped
    // it.
    if (!type || !name || (!desc && !locDesc) || e.countChildren("value") == 0)
      throw plat::Exception(kIncompatible);
    // A key without a text is reported by the catalogue.
    if (locDesc) loc::Localize::instance().translate(locDesc, PLAT_SRC_PATH, __LINE__);
    if (filter && !filter->accept(name, type, advanced)) continue;

    // When an entry has both a key and a description, the key wins.
    plat::ConfigParameter* p =
        locDesc ? createParameter(group, type, name, plat::LocDesc(locDesc), advanced, e)
                : createParameter(group, type, name, desc, advanced, e);
    if (const char* flags = e.attribute("flags")) p->setFlags(flags);

    int pos = 0;
    for (xml::Element v = e.findChild("value", &pos); !v.isNull(); v = e.findChild("value", &pos)) {
      const char* data = v.attribute("data");
      const char* priority = v.attribute("priority");
      // The parameter already exists at this point, with any values set in earlier rounds of the
      // loop.
      if (!data || !priority) throw plat::Exception(kIncompatible);
      // Priority "10" becomes 10, and text without a number becomes 0.
      p->setParam(data, parseDecimal(priority, 0));
    }
  }
}

plat::String XmlConfig::write(const plat::Configuration& group, bool includeHidden, bool useLocDesc,
                              XmlParamFilter* filter, bool maskSecrets) {
  std::vector<const plat::ConfigParameter*> params;
  for (plat::Configuration::Iterator it(group, true); it.get(); it.next()) {
    const plat::ConfigParameter* p = it.get();
    // A leading underscore in the name marks a hidden parameter.
    if (!includeHidden && p->getName()[0] == '_') continue;
    if (filter && !filter->accept(p->getName(), p->getTypeName(), p->isAdvanced())) continue;
    params.push_back(p);
  }
  // Sorting ignores case; being stable, it leaves names that differ only in case in the order of
  // the iteration.
  std::stable_sort(params.begin(), params.end(),
                   [](const plat::ConfigParameter* a, const plat::ConfigParameter* b) {
                     return strcasecmp(a->getName(), b->getName()) < 0;
                   });

  xml::Escaper esc;
  Out out;
  out.put("<?xml version=\"1.0\"?>\n<config>\n");
  for (const plat::ConfigParameter* p : params) {
    const char* type = p->getTypeName();
    // A parameter without a key falls back to its description even when keys are asked for.
    bool withKey = useLocDesc && p->getLocDesc();
    plat::String desc = withKey ? plat::String(p->getLocDesc()) : p->getDescription();
    // The type is padded to six characters, so the bracket, the type and a space fill eight
    // columns, and name lines up with the attributes indented by eight spaces below. For example,
    // "bool" gets two extra spaces.
    out.putf("<%-6s name=\"", type);
    out.put(esc.escape(p->getName()));
    out.putf("\"\n        %s=\"", withKey ? "locDesc" : "description");
    out.put(esc.escape(desc));
    out.putf("\"\n        advanced=\"%s\"", p->isAdvanced() ? "true" : "false");
    if (!p->getFlags().empty()) {
      plat::DString flags;
      plat::joinStrings(flags, p->getFlags().begin(), p->getFlags().end(), ",");
      out.put("\n        flags=\"");
      out.put(esc.escape(flags.c_str()));
      out.put("\"");
    }
    if (auto* num = dynamic_cast<const plat::IntParameter*>(p))
      out.putf("\n        min=\"%i\"\n        max=\"%i\"", num->getMin(), num->getMax());
    out.put(">\n");
    // Every stored value is written with its priority, not just the one in effect, so that read()
    // can restore them all.
    for (const auto& [priority, value] : p->getValues()) {
      out.put("    <value data=\"");
      // Masking comes before escaping, so the masked text is escaped as well. Reading a masked
      // document back would set the masked text as the value.
      out.put(esc.escape(maskSecrets ? p->logFormOf(value.c_str()).c_str() : value.c_str()));
      out.putf("\" priority=\"%i\"/>\n", priority);
    }
    // The order of the options matters, because read() makes the first one the default. Their
    // place after the values does not, since read() looks up both kinds by element name.
    if (auto* e = dynamic_cast<const plat::EnumParameter*>(p)) {
      for (int i = 0; i < e->getOptionCount(); i++) {
        out.put("    <opt data=\"");
        out.put(esc.escape(e->getOptions()[i]));
        out.put("\"/>\n");
      }
    }
    out.putf("</%s>\n", type);
  }
  out.put("</config>\n");
  return out.take();
}

}  // namespace kqutil
