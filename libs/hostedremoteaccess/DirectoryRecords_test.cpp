// The directory's JSON: the server description, registration answers,
// directory entries and error lists.
#include "libs/hostedremoteaccess/DirectoryRecords.h"

#include <gtest/gtest.h>

#include <string>

#include "kqcore/base/plat/Date.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hosted/HostedException.h"
#include "libs/hostedremoteaccess/ServerDescription.h"

namespace hostedremoteaccess {
namespace {

// Throws on malformed JSON, so the EXPECT_THROW tests below must use well-formed text for the
// exception to come from the reader under test.
plat::SharedPtr<plat::JsonObject> parseObject(const std::string& text) {
  return plat::jsonAsObject(plat::JsonValue::parse(text.data(), int(text.size())));
}

// Passes the length explicitly, so an empty string gives a body of length zero.
plat::MBuf<unsigned char> bytes(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

// Makes comparisons independent of how the writer lays out its JSON. It drops spaces inside texts
// as well, so expected strings must be written without them: "Debian 12, Linux 6.1" is compared as
// "Debian12,Linux6.1".
std::string compact(const plat::JsonValue& v) {
  std::string out;
  for (char c : std::string(plat::JsonValue::toString(v).c_str()))
    if (c != '\n' && c != ' ') out += c;
  return out;
}

// Pins how the name is put together. A pretty name that is empty or equal to the host gives way to
// the host, and the user then joins as "ann@box"; a differing one gives "ann, Ann's PC". An empty
// user is left out even when asked for.
TEST(ServerDescriptionTest, NameShapes) {
  struct Case {
    const char* host;
    const char* pretty;
    const char* user;
    bool withUser;
    // -1 means no display number, while 0 is a real one and is shown. It joins a plain host as
    // "box:3", but a pretty name as "Ann's PC, :0".
    int display;
    const char* name;
  };
  const Case cases[] = {
      {"box", "box", "ann", false, -1, "box"},  // service mode: the host alone
      {"box", "box", "ann", true, -1, "ann@box"},
      {"box", "Ann's PC", "ann", true, -1, "ann, Ann's PC"},
      {"box", "Ann's PC", "ann", false, -1, "Ann's PC"},
      {"box", "", "ann", true, -1, "ann@box"},
      {"box", "box", "", true, -1, "box"},
      {"box", "box", "ann", true, 3, "box:3"},  // a display number leaves the user out
      {"box", "Ann's PC", "ann", true, 0, "Ann's PC, :0"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(ServerDescription::composeName(c.host, c.pretty, c.user, c.withUser, c.display),
                 c.name);
  }
  // The version is cut where its plain number ends: at the space before "(r58)" here, and at the
  // letter of "1.0d3" below.
  EXPECT_STREQ(ServerDescription::composeAppName("ktvqserver-x11", "8.2.2 (r58)"),
               "ktvqserver-x11/8.2.2");
  EXPECT_STREQ(ServerDescription::composeAppName("a", "1.0d3"), "a/1.0");
}

// Compares the whole text, so the order of the members counts as well as their values.
TEST(ServerDescriptionTest, WrittenInOrderWithOptionalMembersLeftOut) {
  ServerDescription d;
  d.name = plat::String("box");
  d.appName = plat::String("app/1");
  d.serverMode = plat::String("User");
  d.machineName = plat::String("box.example");
  d.osName = plat::String("Debian 12, Linux 6.1");
  plat::JsonObject request;
  // Set beforehand to show that the description is added after what the request already holds and
  // does not replace it.
  request.setString("token", "t");
  writeServerDescription(d, request, {});
  EXPECT_EQ(compact(request),
            R"({"token":"t","name":"box","data":{"appName":"app/1","serverMode":"User",)"
            R"("machineName":"box.example","osName":"Debian12,Linux6.1"}})")
      << "no empty macAddrs";
  plat::JsonObject withMacs;
  // Addresses go in as twelve bare hex digits and come out as pairs joined by dashes.
  writeServerDescription(d, withMacs, {plat::String("0a1b2c3d4e5f"), plat::String("001122334455")});
  EXPECT_EQ(compact(*withMacs.getObject("data")->get("macAddrs")),
            R"(["0a-1b-2c-3d-4e-5f","00-11-22-33-44-55"])");

  // This machine's own facts fill every member the platform has.
  ServerDescription here("Service", false, -1);
  EXPECT_FALSE(here.name.empty());
  EXPECT_STREQ(here.serverMode, "Service");
  // Ties the test to Linux: on another platform the system's name would not contain this word.
  EXPECT_NE(std::string(here.osName.c_str()).find("Linux"), std::string::npos);
}

// Covers a full answer first, then one whose optional members are absent or of another kind, then
// answers that must be refused.
TEST(DirectoryRecordsTest, RegistrationTakesTheServicesClockIntoAccount) {
  const char* answer = R"({"team": {"_id": "T", "name": "Team", "plan": {"_active": true}},
      "serverId": "S", "name": "N", "serverSecret": "sec", "principalName": "P",
      "principalPassword": "pw", "renewFrom": "2030-01-01T10:00:00Z",
      "principalRefreshRequired": true})";
  SCredentialsData r;
  // The service runs two minutes ahead: this computer's clock minus its is -2 min.
  readRegistration(*parseObject(answer), -120 * plat::kTimeUnitsPerSec, r);
  // The time is compared as text, so a failure shows a readable date instead of a count of time
  // units.
  plat::DString text;
  plat::formatIso8601Utc(text, r.renewFrom, false);
  EXPECT_STREQ(text.c_str(), "2030-01-01T09:58:00Z");
  EXPECT_STREQ(r.serverId, "S");
  EXPECT_STREQ(r.serverName, "N");
  EXPECT_STREQ(r.serverSecret, "sec");
  EXPECT_STREQ(r.principal, "P");
  EXPECT_STREQ(r.principalPassword, "pw");
  EXPECT_STREQ(r.team.id, "T");
  EXPECT_TRUE(readPrincipalRefreshRequired(*parseObject(answer)));

  // Optional members of another kind are absent; required ones throw.
  SCredentialsData o;
  // "serverSecret" is a number here and "principalPassword" is missing; both must end as null. The
  // team has no "_id" either, which must not throw.
  readRegistration(*parseObject(R"({"team": {"name": "Team", "plan": {"_active": true}},
      "serverId": "S", "name": "N", "serverSecret": 5, "principalName": "P",
      "renewFrom": "2030-01-01T10:00:00Z", "principalRefreshRequired": "yes"})"),
                   0, o);
  EXPECT_TRUE(o.serverSecret.isNull());
  EXPECT_TRUE(o.principalPassword.isNull());
  // Each text breaks one thing: no "team", no "serverId", a "renewFrom" that is not a time, and a
  // plan without "_active". The last one shows that failures inside the team reader come out
  // through readRegistration.
  for (
      const char* bad : {
          R"({"serverId": "S", "name": "N", "principalName": "P", "renewFrom": "2030-01-01T10:00:00Z"})",
          R"({"team": {"name": "T", "plan": {"_active": true}}, "name": "N", "principalName": "P", "renewFrom": "2030-01-01T10:00:00Z"})",
          R"({"team": {"name": "T", "plan": {"_active": true}}, "serverId": "S", "name": "N", "principalName": "P", "renewFrom": "soon"})",
          R"({"team": {"name": "T", "plan": {}}, "serverId": "S", "name": "N", "principalName": "P", "renewFrom": "2030-01-01T10:00:00Z"})",
      }) {
    // A new record for each text, because a failed read may leave some members filled.
    SCredentialsData x;
    EXPECT_THROW(readRegistration(*parseObject(bad), 0, x), plat::JsonException) << bad;
  }
  EXPECT_FALSE(readPrincipalRefreshRequired(*parseObject("{}")));
}

// A renewal time before the clock's start is due at once, and the record
// still reads back from its stored form.
TEST(DirectoryRecordsTest, RenewalBeforeTheClocksStartIsDueAtOnce) {
  // The rows sit around the clock's zero, the start of 1601. One minute past it, moved back by
  // two, is minus one minute and becomes 0; three minutes past it, moved back by two, stays at 60
  // seconds. The year 1013 is before zero without any offset.
  struct {
    const char* renewFrom;
    plat::Time offset;
    plat::Time expected;
  } cases[] = {
      {"1013-01-01T00:00:00Z", 0, 0},
      {"1601-01-01T00:01:00Z", -120 * plat::kTimeUnitsPerSec, 0},
      {"1601-01-01T00:03:00Z", -120 * plat::kTimeUnitsPerSec, 60 * plat::kTimeUnitsPerSec},
  };
  for (const auto& c : cases) {
    // The time is spliced in between two literals, so the closing quote and brace of the JSON come
    // from the last piece.
    std::string answer =
        std::string(R"({"team": {"_id": "T", "name": "Team", "plan": {"_active": true}},
        "serverId": "S", "name": "N", "serverSecret": "sec", "principalName": "P",
        "principalPassword": "pw", "renewFrom": ")") +
        c.renewFrom + "\"}";
    SCredentialsData r;
    readRegistration(*parseObject(answer), c.offset, r);
    EXPECT_EQ(r.renewFrom, c.expected) << c.renewFrom;
    // Takes the record through its stored form and back; this is the step that a negative time
    // would not survive.
    EXPECT_EQ(SCredentialsData(r.toBed()).renewFrom, c.expected) << c.renewFrom;
  }
}

// Runs each row through the reader and then checks two inputs that must throw instead of giving
// null.
TEST(DirectoryRecordsTest, EntryTable) {
  // A fragment, not a full object: rows that need a valid identifier splice it in, and the others
  // write their own or end early.
  const std::string uuid = R"("entryId": "01234567-89ab-cdef-0123-456789abcdef")";
  struct Case {
    // The rows cover, in order: all kinds of "data" member, "host" in place of "serverId", no
    // identifier at all, an entryId that is not a UUID, and one made of zeros only.
    std::string json;
    const char* serverId;  // null: no entry
    const char* data;      // "key=value;..." of the entry's data
  };
  const Case cases[] = {
      {R"({"serverId": "S", "name": "N", "teamId": "T", )" + uuid +
           R"(, "data": {"a": "x", "g": ["1", "2", "3"], "n": 5}})",
       "S", "a=x;g=1,2,3;"},
      {R"({"host": "H", "name": "N", "teamId": "T", )" + uuid + "}", "H", ""},
      {R"({"name": "N", "teamId": "T", )" + uuid + "}", nullptr, ""},
      {R"({"serverId": "S", "name": "N", "teamId": "T", "entryId": "not-a-uuid"})", nullptr, ""},
      {R"({"serverId": "S", "name": "N", "teamId": "T", "entryId": "00000000000000000000000000000000"})",
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto entry = readDirServerEntry(*parseObject(c.json));
    if (!c.serverId) {
      EXPECT_FALSE(entry);
      // Null is the whole expectation for such a row, and there is no entry to look into.
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_STREQ(entry->serverId, c.serverId);
    // The first two hex digits of the UUID must land in the first byte, which pins the order of
    // the bytes.
    EXPECT_EQ(entry->entryId[0], 0x01);
    std::string data;
    // The map is ordered by key, so the joined text does not depend on the order in the JSON.
    for (const auto& [k, v] : entry->data) data += std::string(k.c_str()) + "=" + v.c_str() + ";";
    EXPECT_EQ(data, c.data);
  }
  // A number among the texts of an array fails the entry, whereas a number directly under "data",
  // as in the first row, is just left out.
  EXPECT_THROW(readDirServerEntry(*parseObject(R"({"serverId": "S", "name": "N", "teamId": "T", )" +
                                               uuid + R"(, "data": {"g": ["1", 2]}})")),
               plat::JsonException);
  // Lacks "name", which is read before the identifier is examined, so the result is an exception
  // and not null.
  EXPECT_THROW(readDirServerEntry(*parseObject(R"({"serverId": "S", "teamId": "T"})")),
               plat::JsonException);
}

// Feeds the same bodies to both readers; an exception that escaped either of them would fail the
// test.
TEST(DirectoryRecordsTest, ErrorListsNeverThrow) {
  struct Case {
    const char* body;
    const char* type;
    // The first row shows the lenient side: elements without the member are skipped, so three
    // elements give "A,B" for codes and "name" for fields. In the next rows one wrong element, a
    // list that is an object, a content type of plain text or an unparsable body empties the
    // result.
    std::string codes, fields;  // joined with ","
  };
  const Case cases[] = {
      {R"({"errors": [{"code": "A", "field": "name"}, {"code": "B"}, {}]})", "application/json",
       "A,B", "name"},
      {R"({"errors": [{"code": "A"}, "plain"]})", "application/json", "", ""},
      {R"({"errors": [{"code": 5}]})", "application/json", "", ""},
      {R"({"errors": {"code": "A"}})", "application/json", "", ""},
      {R"({"errors": [{"code": "A"}]})", "text/plain", "", ""},
      {"not json", "application/json", "", ""},
      {"", nullptr, "", ""},
  };
  // Only the code text differs between the two errors, so the difference in the results below
  // comes from that text alone.
  hosted::HostedException badRequest(hosted::HostedException::kApplication, "HTTPBadRequest",
                                     nullptr);
  hosted::HostedException conflict(hosted::HostedException::kApplication, "HTTPConflict", nullptr);
  // Puts a comma before each text but the first; an empty set gives an empty string, which is how
  // the table writes "nothing".
  auto join = [](const plat::StringSet& set) {
    std::string out;
    for (const auto& s : set) out += (out.empty() ? "" : ",") + std::string(s.c_str());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(join(readErrorCodes(bytes(c.body), c.type)), c.codes);
    EXPECT_EQ(join(readErrorFields(badRequest, bytes(c.body), c.type)), c.fields);
    // The first body does contain a "field", so the empty result there proves that the refusal's
    // code is checked and not just the body.
    EXPECT_EQ(join(readErrorFields(conflict, bytes(c.body), c.type)), "");
  }
}

}  // namespace
}  // namespace hostedremoteaccess
