/*
 * Builds small groups from local parameters, which join the group passed to their constructor, and
 * checks look-up, setting, aliases, walking, copying, comparison and canonicalizing. The order of
 * construction matters, because the newest parameter of a group is found and walked first. Values
 * are set at priority 10 for a preference and 40 for a policy, so the tests can tell whether
 * layers were kept, replaced or left out. The last test also looks into the process-wide group.
 */
#include "kqcore/base/plat/Configuration.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/ParameterAlias.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace plat {
namespace {

// Keeps the priorities in call order, so a test can check both which layers were reported and in
// what sequence.
class ConfigurationRecorder : public ParameterChangedCallback {
 public:
  void parameterChanged(ConfigParameter*, int priority) override { calls.push_back(priority); }
  std::vector<int> calls;
};

TEST(ConfigurationTest, LookUpIgnoresCaseAndSearchesChildrenLast) {
  Configuration g("g"), child("c");
  IntParameter port("RfbPort", "d", 5900, false, &g);
  IntParameter inChild("OnlyInChild", "d", 1, false, &child);
  IntParameter shadow("RfbPort", "d", 1, false, &child);
  g.setChild(&child, true);
  // Adding the same child again must leave a single entry, or the child would be searched and
  // walked twice.
  g.setChild(&child, true);
  EXPECT_EQ(g.getChildren().size(), 1u);
  EXPECT_EQ(g.get("rfbport", true), &port);
  EXPECT_EQ(g.get("onlyinchild", true), &inChild);
  EXPECT_EQ(g.get("onlyinchild", false), nullptr);
  EXPECT_TRUE(g.set("ONLYINCHILD", "2", 10));
  EXPECT_EQ(inChild.getValue(), 2);
  EXPECT_FALSE(g.set("NoSuch", "2", 10));
  // The length 7 cuts the name to "RfbPort". The group's own parameter takes the value, and its
  // namesake in the child stays at 1.
  EXPECT_TRUE(g.set("RfbPortXYZ", 7, "6000", 10));
  EXPECT_EQ(port.getValue(), 6000);
  EXPECT_EQ(shadow.getValue(), 1);
  g.setChild(&child, false);
  EXPECT_EQ(g.get("onlyinchild", true), nullptr);
}

TEST(ConfigurationTest, NewestOfTwoNamesakesWinsAndRefusalStopsTheSearch) {
  Configuration g("g"), child("c");
  IntParameter older("Dup", "d", 0, false, &g);
  // Made last, so it stands before older in the list, and its range of 0 to 5 lets it refuse a
  // value that the other two would take.
  IntParameter newer("Dup", "d", 0, false, &g, 0, 5);
  IntParameter inChild("Dup", "d", 0, false, &child);
  g.setChild(&child, true);
  EXPECT_EQ(g.get("dup"), &newer);
  EXPECT_TRUE(g.set("Dup", "3", 10));
  EXPECT_EQ(newer.getValue(), 3);
  EXPECT_EQ(older.getValue(), 0);
  // 9 is above newer's maximum of 5. Neither older nor inChild was given a range, so a search that
  // went on would have changed one of them.
  EXPECT_FALSE(g.set("Dup", "9", 10));  // refused: not passed on
  EXPECT_EQ(older.getValue(), 0);
  EXPECT_EQ(inChild.getValue(), 0);
}

TEST(ConfigurationTest, TypedGetters) {
  Configuration g("g");
  StringParameter s("Name", "d", "v", false, &g);
  BoolParameter b("On", "d", true, false, &g);
  EXPECT_EQ(g.getStringParam("name"), &s);
  // The name is found but belongs to a string parameter, which is a different failure from a
  // missing name.
  EXPECT_THROW(g.getIntParam("name"), AssertionFail);
  try {
    g.getParam("Missing");
    FAIL();
  } catch (Exception& e) {
    EXPECT_STREQ(e.str(), "Parameter Missing not found");
  }
  EXPECT_TRUE(g.getBool("NoSuchName", true));
  // A string parameter of that name counts as no boolean, so the default comes back. The next
  // check passes the opposite of the stored value to show that the default is then ignored.
  EXPECT_FALSE(g.getBool("Name", false));
  EXPECT_TRUE(g.getBool("on", false));
}

// Leads to the two parameters A and B. For "none" it reports success with nothing put in the map,
// which set() must count as accepted.
class PickyAlias : public ParameterAlias {
 public:
  PickyAlias() : ParameterAlias("A", "B") {}
  bool expand(const char* n, const char* v, ParamValueMap& out) override {
    if (v && strcmp(v, "none") == 0) return true;  // nothing to set
    return ParameterAlias::expand(n, v, out);
  }
};

TEST(ConfigurationTest, Aliases) {
  Configuration g("g");
  IntParameter foo("Foo", "d", 0, false, &g);
  ParameterAlias oldFoo("OldFoo", &foo, &g);
  EXPECT_TRUE(g.set("oldfoo", "5", 10));
  EXPECT_EQ(foo.getValue(), 5);
  EXPECT_EQ(foo.getPriority(), 10);

  // The ranges differ so that 7 fits A but not B, and 70 fits neither. One target that accepts is
  // enough for set() to return true.
  IntParameter a("A", "d", 0, false, &g, 0, 10);
  IntParameter b("B", "d", 0, false, &g, 0, 5);
  PickyAlias both;
  g.addAlias("Both", &both);
  EXPECT_TRUE(g.set("BOTH", "7", 10));  // B refuses, A takes it
  EXPECT_EQ(a.getValue(), 7);
  EXPECT_EQ(b.getValue(), 0);
  EXPECT_FALSE(g.set("Both", "70", 10));
  EXPECT_TRUE(g.set("Both", "none", 10));
  EXPECT_EQ(a.getValue(), 7);

  // An alias hides a parameter of its name.
  ParameterAlias toA("A");
  // The alias is asked before the parameter Foo, so the 9 lands in A and foo keeps the 5 it got
  // through OldFoo.
  g.addAlias("Foo", &toA);
  EXPECT_TRUE(g.set("foo", "9", 10));
  EXPECT_EQ(a.getValue(), 9);
  EXPECT_EQ(foo.getValue(), 5);

  // Aliases naming each other fail instead of recursing for ever.
  ParameterAlias loop("Loop");
  g.addAlias("Loop", &loop);
  EXPECT_FALSE(g.set("loop", "1", 10));
}

TEST(ConfigurationTest, IteratorWalksGroupsBreadthFirst) {
  Configuration g("g"), c1("c1"), c1a("c1a"), c2("c2");
  BoolParameter g1("G1", "d", false, false, &g), g2("G2", "d", false, false, &g);
  BoolParameter p1("C1", "d", false, false, &c1), p1a("C1a", "d", false, false, &c1a);
  BoolParameter p2("C2", "d", false, false, &c2);
  g.setChild(&c1, true);
  g.setChild(&c2, true);
  c1.setChild(&c1a, true);
  std::vector<std::string> names;
  for (Configuration::Iterator it(g, true); it.get(); it.next())
    names.push_back(it.get()->getName());
  // c1a hangs below c1, so a depth-first walk would give C1a before C2. G2 comes before G1 because
  // it was made later.
  EXPECT_EQ(names, (std::vector<std::string>{"G2", "G1", "C1", "C2", "C1a"}));
  names.clear();
  for (Configuration::Iterator it(g, false); it.get(); it.next())
    names.push_back(it.get()->getName());
  EXPECT_EQ(names, (std::vector<std::string>{"G2", "G1"}));
}

TEST(ConfigurationTest, CopyFromClonesOrSkipsMissingParameters) {
  Configuration src("src");
  IntParameter shared("Shared", "d", 0, false, &src);
  IntParameter extra("Extra", "d", 4, false, &src);
  shared.setParam("1", 10);
  extra.setParam("5", 40);

  Configuration skip("skip");
  IntParameter mine("Shared", "d", 0, false, &skip);
  // src has no value at 40 for this parameter, so the copy must remove this one: the values are
  // replaced as a whole, not merged.
  mine.setParam("9", 40);
  ConfigurationRecorder r;
  mine.addCallback(&r);
  skip.copyFrom(src, false, true);
  EXPECT_EQ(skip.get("Extra"), nullptr);
  EXPECT_FALSE(mine.hasPriority(40));
  EXPECT_EQ(mine.getValues(), shared.getValues());
  // The first call reports the removed 40, the second the new 10.
  EXPECT_EQ(r.calls, (std::vector<int>{40, 10}));
  // The recorder is destroyed before mine, so it is unregistered while both exist.
  mine.removeCallback(&r);

  auto copy = std::make_unique<Configuration>(src);  // clones, owned by the copy
  ConfigParameter* cloned = copy->get("extra", false);
  ASSERT_NE(cloned, nullptr);
  // A separate object, so the copy does not depend on the lifetime of extra.
  EXPECT_NE(cloned, &extra);
  EXPECT_STREQ(cloned->getValueStr(), "5");
  EXPECT_EQ(cloned->getPriority(), 40);
  EXPECT_TRUE(Configuration::sameValues(src, *copy));
  copy.reset();  // the clones go with it (checked by the leak checker)
}

TEST(ConfigurationTest, Comparisons) {
  Configuration a("a"), b("b"), into("into");
  IntParameter a1("A", "d", 1, false, &a), b1("A", "d", 1, false, &b),
      i1("A", "d", 1, false, &into);
  IntParameter a2("B", "d", 2, false, &a), b2("B", "d", 2, false, &b),
      i2("B", "d", 2, false, &into);
  // Exists in a alone, to show how the comparisons treat a missing parameter: listDifferences
  // passes over it, while sameValues fails if it is missing from the second group but not if it is
  // missing from the first.
  IntParameter a3("C", "d", 3, false, &a);
  DString out;
  Configuration::listDifferences(out, a, b);
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_FALSE(Configuration::sameValues(a, b));  // C is missing in b
  EXPECT_TRUE(Configuration::sameValues(b, a));
  a1.setParam("10", 10);
  a2.setParam("20", 40);
  Configuration::listDifferences(out, a, b);
  EXPECT_STREQ(out.c_str(), "B,A");  // walk order: newest first

  // The values arrive with their priorities: A at 10 and B at 40.
  into.applyDifferences(a, b);
  EXPECT_EQ(i1.getValue(), 10);
  EXPECT_EQ(i1.getPriority(), 10);
  EXPECT_EQ(i2.getPriority(), 40);

  ParamValueMap at40;
  // Just B holds a value at exactly 40; A's value at 10 is left out. The map is searched with "b"
  // and finds "B", since its keys ignore case.
  a.getValuesAtPriority(40, at40);
  ASSERT_EQ(at40.size(), 1u);
  EXPECT_STREQ(at40.find("b")->second, "20");
}

// A parameter file in memory, kept in a map that ignores case. On a missing name getValue leaves
// out untouched, and removeValue does nothing.
class MapStore : public Configuration::CanonicalizeCallback {
 public:
  bool getValue(const char* name, String* out) override {
    auto it = values.find(name);
    if (it == values.end()) return false;
    *out = it->second;
    return true;
  }
  void setValue(const char* name, const char* value) override {
    values[String(name)] = String(value);
  }
  void removeValue(const char* name) override {
    if (auto it = values.find(name); it != values.end()) values.erase(it);
  }
  ParamValueMap values;
};

TEST(ConfigurationTest, CanonicalizeMovesAliasSettings) {
  Configuration g("g");
  IntParameter n("NewName", "d", 0, false, &g);
  ParameterAlias old("OldName", &n, &g);
  MapStore both;
  both.setValue("oldname", "1");
  both.setValue("NewName", "2");
  // Both names hold a value: the 2 under the current name wins, and the old entry is removed with
  // its 1.
  g.canonicalize(both);
  ASSERT_EQ(both.values.size(), 1u);
  EXPECT_STREQ(both.values.find("newname")->second, "2");
  MapStore onlyOld;
  onlyOld.setValue("OldName", "1");
  // With no value under the current name, the 1 moves there and the old entry goes, so the size
  // stays 1.
  g.canonicalize(onlyOld);
  ASSERT_EQ(onlyOld.values.size(), 1u);
  EXPECT_STREQ(onlyOld.values.find("NewName")->second, "1");
}

TEST(ConfigurationTest, GlobalGroupAndAddedParameters) {
  EXPECT_STREQ(Configuration::global().getName(), "Global");
  EXPECT_NE(Configuration::global().get("Log", false), nullptr);
  Configuration g("g");
  // The list is passed without a count, so a null ends it.
  static const char* const opts[] = {"x", "y", nullptr};
  EXPECT_EQ(g.addIntParam("I", "k", 1, false, 0, 9)->getMax(), 9);
  // The default "Y" matches an option in another case, and the value takes the option's own
  // spelling.
  EXPECT_STREQ(g.addEnumParam("E", "k", "Y", opts, false)->getValueStr(), "y");
  EXPECT_STREQ(g.addS64Param("S", "k", 1, false)->getTypeName(), "s64");
  EXPECT_STREQ(g.get("i")->getLocDesc(), "k");
  Configuration copy("copy");
  copy = g;
  EXPECT_TRUE(Configuration::sameValues(g, copy));
  // Releases the parameters made by the add calls, so pointers to them must not be used
  // afterwards.
  g.clear();
  EXPECT_EQ(g.get("i"), nullptr);
}

}  // namespace
}  // namespace plat
