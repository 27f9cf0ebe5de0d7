// The team and credentials records, their BED form and the credentials file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/JsonValue.h"
#include "libs/hostedremoteaccess/CloudTeam.h"
#include "libs/hostedremoteaccess/CredentialsStore.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"

namespace hostedremoteaccess {
namespace {

// The callers dereference the result at once, so the text must be a JSON object.
plat::SharedPtr<plat::JsonObject> parseObject(const std::string& text) {
  return plat::jsonAsObject(plat::JsonValue::parse(text.data(), int(text.size())));
}

// Every member is present and of the right kind here. The viewer limit of 2147483647 is the one
// value that does not come through as written: it must read as 0.
TEST(CloudTeamTest, ReadsTheRegistrationsTeam) {
  CloudTeam t;
  readCloudTeam(*parseObject(R"({"_id": "T1", "name": "Team", "rootId": "R",
      "plan": {"maxServers": 7, "maxTechnicians": 3, "maxViewersPerTeam": 2147483647,
               "maxOdaViewersPerTeam": 5, "_active": true},
      "_restrictedReasons": ["2FARequired"], "_expandedRoles": ["admin", "viewer"]})"),
                t);
  EXPECT_STREQ(t.id, "T1");
  EXPECT_STREQ(t.name, "Team");
  EXPECT_STREQ(t.rootId, "R");
  EXPECT_EQ(t.maxServers, 7);
  EXPECT_EQ(t.maxTechnicians, 3);
  EXPECT_EQ(t.maxViewers, 0) << "the largest value means unlimited";
  EXPECT_EQ(t.maxOdaViewers, 5);
  EXPECT_TRUE(t.active);
  EXPECT_EQ(t.restrictions, plat::StringSet{plat::String("2FARequired")});
  EXPECT_EQ(t.roles.size(), 2u);
}

// The name must be a string and the plan an object with a boolean "_active", or reading throws. An
// "_id" of the wrong kind is passed over and leaves the id null.
TEST(CloudTeamTest, OptionalAndRequiredMembers) {
  struct Case {
    const char* json;
    bool throws;
    int maxServers, maxViewers;
    bool idSet;
  };
  // In the saturating row 9000000000 becomes 2147483647 and so 0, while -9000000000 stops at the
  // smallest int, written as -2147483647 - 1 because 2147483648 does not fit an int.
  const Case cases[] = {
      // Counts absent or of another kind are 0, not the default -1.
      {R"({"name": "N", "plan": {"_active": false}})", false, 0, 0, false},
      {R"({"name": "N", "_id": 5, "plan": {"_active": false, "maxServers": "7"}})", false, 0, 0,
       false},
      // Saturated to 32 bits first, then the unlimited value.
      {R"({"name": "N", "plan": {"_active": true, "maxViewersPerTeam": 9000000000,
           "maxServers": -9000000000}})",
       false, -2147483647 - 1, 0, false},
      {R"({"name": "N", "plan": {"_active": true, "maxViewersPerTeam": 5}})", false, 0, 5, false},
      {R"({"name": "N", "plan": {}})", true, 0, 0, false},
      {R"({"name": "N", "plan": {"_active": 1}})", true, 0, 0, false},
      {R"({"name": "N", "plan": []})", true, 0, 0, false},
      {R"({"plan": {"_active": true}})", true, 0, 0, false},
      {R"({"name": 3, "plan": {"_active": true}})", true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new team for each case, so that nothing read earlier can pass for a result.
    CloudTeam t;
    if (c.throws) {
      EXPECT_THROW(readCloudTeam(*parseObject(c.json), t), plat::JsonException);
      continue;
    }
    readCloudTeam(*parseObject(c.json), t);
    EXPECT_EQ(t.maxServers, c.maxServers);
    EXPECT_EQ(t.maxViewers, c.maxViewers);
    EXPECT_EQ(!t.id.isNull(), c.idSet);
  }
}

TEST(CloudTeamTest, OptionalStringKeepsTheOldValueWhenAbsent) {
  hosted::BedMap map;
  map.setString("a", "new");
  map.setInt("n", 4);
  plat::String field("old");
  readOptionalString(map, field, "absent");
  EXPECT_STREQ(field, "old");
  readOptionalString(map, field, "a");
  EXPECT_STREQ(field, "new");
  // Absent and wrong kind differ: a missing key is accepted, but a number where a string belongs
  // throws.
  EXPECT_THROW(readOptionalString(map, field, "n"), hosted::BedBadType);
  // The key held the int 4. Setting a bool changes the kind of that entry and adds none, so the
  // map still has two.
  map.setBool("n", true);
  EXPECT_TRUE(map.get("n").asBool().value) << "replaced in place";
  EXPECT_EQ(map.value.size(), 2u);
}

// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  return out;
}

SCredentialsData fullRecord() {
  SCredentialsData d;
  d.serverId = plat::String("srv-1");
  d.serverName = plat::String("Host");
  d.serverSecret = plat::String("s3cret");
  d.team.id = plat::String("team-1");
  d.team.name = plat::String("Team");
  d.principal = plat::String("p@cloud");
  d.principalPassword = plat::String("pw");
  d.renewFrom = 132593079670000000LL;  // whole milliseconds: BED times keep those
  d.lastRenewalTime = 132593079680010000LL;
  return d;
}

// Of the team just the id and name are compared, since the stored form has keys for no other team
// member.
void expectSame(const SCredentialsData& a, const SCredentialsData& b) {
  EXPECT_STREQ(a.serverId, b.serverId);
  EXPECT_STREQ(a.serverName, b.serverName);
  EXPECT_STREQ(a.serverSecret, b.serverSecret);
  EXPECT_STREQ(a.team.id, b.team.id);
  EXPECT_STREQ(a.team.name, b.team.name);
  EXPECT_STREQ(a.principal, b.principal);
  EXPECT_STREQ(a.principalPassword, b.principalPassword);
  EXPECT_EQ(a.renewFrom, b.renewFrom);
  EXPECT_EQ(a.lastRenewalTime, b.lastRenewalTime);
}

TEST(SCredentialsDataTest, BedRoundTripKeepsEveryFieldInOrder) {
  // Zero is a valid value for both times and must survive the trip as well as a real time does.
  for (int64_t renewFrom : {int64_t(0), int64_t(132593079670000000LL)}) {
    for (int64_t last : {int64_t(0), int64_t(132593079680010000LL)}) {
      SCOPED_TRACE(renewFrom);
      SCOPED_TRACE(last);
      SCredentialsData d = fullRecord();
      d.renewFrom = renewFrom;
      d.lastRenewalTime = last;
      hosted::BedPtr bed = d.toBed();
      std::vector<std::string> keys;
      for (const auto& e : bed->asMap().value) keys.push_back(e.key.c_str());
      // Compared as a list, so a changed order of the keys fails as well as a missing or
      // additional one.
      EXPECT_EQ(keys, (std::vector<std::string>{
                          "cloud/my-id", "cloud/my-name", "cloud/my-secret", "cloud/team-id",
                          "cloud/team-name", "cloud/principal", "cloud/principal-password",
                          "cloud/principal-renew-from", "cloud/last-renewal-time"}));
      // Through the encoding, as the file holds it.
      plat::MBuf<unsigned char> bytes = hosted::encodeBed(*bed);
      hosted::BedReader reader(bytes.length(), bytes.data());
      SCredentialsData back(hosted::decodeBed(reader, nullptr, true));
      expectSame(back, d);
      EXPECT_TRUE(back.isJoined());
    }
  }
}

TEST(SCredentialsDataTest, ReadingIgnoresUnknownKeysAndRefusesBadRecords) {
  hosted::BedPtr good = fullRecord().toBed();
  good->asMap().setString("cloud/unknown", "x");
  // Puts an unknown key with a null value in front, so reading must neither rely on position nor
  // touch the values of keys it does not know.
  good->asMap().value.insert(good->asMap().value.begin(),
                             hosted::BedMapEntry{hosted::BedKey("zz/first"), hosted::BedPtr()});
  SCredentialsData d(good);
  EXPECT_STREQ(d.serverId, "srv-1");
  // Writing starts from the record's fields, so an unknown key is lost once a record is read and
  // written again.
  hosted::BedPtr rewritten = d.toBed();
  EXPECT_EQ(rewritten->asMap().find("cloud/unknown"), rewritten->asMap().end());

  {
    hosted::BedPtr noLast = fullRecord().toBed();
    auto& v = noLast->asMap().value;
    v.erase(noLast->asMap().find("cloud/last-renewal-time"));
    // The last renewal time is the one key that may be missing; it then reads as 0.
    EXPECT_EQ(SCredentialsData(noLast).lastRenewalTime, 0);
  }
  // A last renewal before the epoch reads as never, and so reads back.
  for (int64_t before : {int64_t(-1), int64_t(-10000), INT64_MIN}) {
    SCOPED_TRACE(before);
    hosted::BedPtr early = fullRecord().toBed();
    early->asMap().setTime("cloud/last-renewal-time", before);
    SCredentialsData read(early);
    EXPECT_EQ(read.lastRenewalTime, 0);
    // The 0 put in place of the early time must itself encode and decode to the same record.
    plat::MBuf<unsigned char> bytes = hosted::encodeBed(*read.toBed());
    hosted::BedReader reader(bytes.length(), bytes.data());
    expectSame(SCredentialsData(hosted::decodeBed(reader, nullptr, true)), read);
  }
  // Each mandatory key, in turn, missing; and the wrong kinds.
  for (const char* key :
       {"cloud/my-id", "cloud/my-name", "cloud/my-secret", "cloud/team-id", "cloud/team-name",
        "cloud/principal", "cloud/principal-password", "cloud/principal-renew-from"}) {
    SCOPED_TRACE(key);
    // Built anew for each key, as the erase changes the map and would otherwise leave earlier keys
    // missing too.
    hosted::BedPtr bed = fullRecord().toBed();
    bed->asMap().value.erase(bed->asMap().find(key));
    EXPECT_THROW(SCredentialsData{bed}, plat::AssertionFail);
    hosted::BedPtr wrong = fullRecord().toBed();
    // Replaces the value under the existing key, so the key is present and only its kind is wrong.
    // That raises a different exception from a missing key.
    wrong->asMap().setInt(key, 7);
    EXPECT_THROW(SCredentialsData{wrong}, hosted::BedBadType);
  }
  hosted::BedPtr negative = fullRecord().toBed();
  // Unlike the last renewal time, a negative renew-from time is refused and not read as 0.
  negative->asMap().setTime("cloud/principal-renew-from", -10000);
  EXPECT_THROW(SCredentialsData{negative}, plat::AssertionFail);
  EXPECT_THROW(SCredentialsData{hosted::BedPtr(new hosted::BedString("x"))}, hosted::BedBadType);

  SCredentialsData empty;
  EXPECT_FALSE(empty.isJoined());
  // The default of -1 lies outside what a stored record may hold, where 0 is a valid time.
  EXPECT_EQ(empty.renewFrom, -1);
  EXPECT_EQ(empty.lastRenewalTime, 0);
}

// The store's directory is below the test's own and does not exist until the store or a test makes
// it.
class CredentialsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  void TearDown() override { umask(savedUmask); }
  std::string storeDir() const { return dir / "store"; }
  std::string filePath() const { return storeDir() + "/CloudCredentials.bed"; }
  // Gives the permission bits, or 0 when the path does not exist. The tests use that 0 to show
  // that a file is gone.
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
  }

  plat::FileTestDir dir;
  // The initialiser sets the mask to 022 for the test and keeps the earlier one, which TearDown
  // puts back.
  mode_t savedUmask = umask(022);
};

TEST_F(CredentialsStoreTest, WritesPrivatelyReadsBackAndErases) {
  // With no mask at work, the 0600 and 0700 checked below must come from the store itself.
  umask(0);
  CredentialsStore store(new os::PersistentStoreFile(storeDir().c_str()), true);
  EXPECT_FALSE(store.read()) << "no file yet";
  store.erase();  // not an error without a file
  store.write(*fullRecord().toBed());
  EXPECT_EQ(modeOf(filePath()), mode_t(0600)) << "the file holds secrets";
  EXPECT_EQ(modeOf(storeDir()), mode_t(0700));
  EXPECT_EQ(modeOf(filePath() + ".tmp"), mode_t(0)) << "no temporary copy left";
  expectSame(SCredentialsData(store.read()), fullRecord());
  store.erase();
  EXPECT_EQ(modeOf(filePath()), mode_t(0));
  EXPECT_FALSE(store.read());
}

TEST_F(CredentialsStoreTest, UnusableFilesReadAsNothingAndStayAsTheyAre) {
  hosted::BedPtr incomplete = fullRecord().toBed();
  // Removes a mandatory key but leaves a well-formed map, to tell a damaged file from an
  // incomplete record.
  incomplete->asMap().value.erase(incomplete->asMap().find("cloud/principal"));
  plat::MBuf<unsigned char> map = hosted::encodeBed(*incomplete);
  std::string mapBytes(reinterpret_cast<const char*>(map.data()), size_t(map.length()));
  hosted::BedString text("x");
  plat::MBuf<unsigned char> notMap = hosted::encodeBed(text);
  const std::string cases[] = {
      "", "garbage", std::string(reinterpret_cast<const char*>(notMap.data()), notMap.length()),
      mapBytes + "x",  // a map followed by more bytes
  };
  CredentialsStore store(new os::PersistentStoreFile(storeDir().c_str()), true);
  for (const std::string& bytes : cases) {
    // Fails harmlessly from the second pass on, when the directory is already there.
    mkdir(storeDir().c_str(), 0700);
    dir.write("store/CloudCredentials.bed", bytes);
    EXPECT_FALSE(store.read());
    EXPECT_EQ(readAll(filePath()), bytes) << "left alone";
  }
  // A whole map that is incomplete reads as a map; building the record refuses it.
  dir.write("store/CloudCredentials.bed", mapBytes);
  hosted::BedPtr read = store.read();
  // Stops here on null, so that the exception below can come only from the missing key.
  ASSERT_TRUE(read);
  EXPECT_THROW(SCredentialsData{read}, plat::AssertionFail);
}

}  // namespace
}  // namespace hostedremoteaccess
