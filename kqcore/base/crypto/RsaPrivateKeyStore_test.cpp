/*
 * Runs the file-backed key store against a temporary directory with real RSA generation. A test
 * builds a store, makes requests through small recording receivers, and then calls pump() to run
 * the fixture's timers until the generation is over, since nothing advances it between those
 * calls. What the receivers copied and the key file on disk are then compared. The modulus size is
 * a process-wide setting that the fixture lowers for each test and puts back afterwards.
 */
#include "kqcore/base/crypto/RsaPrivateKeyStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kqcore/base/crypto/Settings.h"
#include "kqcore/base/crypto/TestUtil_test.h"
#include "kqcore/base/loc/LocaleSetter.h"
#include "kqcore/base/loc/Localize.h"
#include "kqcore/base/plat/File.h"
#include "kqcore/base/plat/FileTestDir.h"
#include "kqcore/base/plat/TimerManager.h"

namespace crypto {
namespace {

using namespace test;

// Keeps its own copy of the key, so that keys can be compared after the callback has returned.
// Requesters that share one log show the order in which they were answered.
struct PrivateRequester : RsaPrivateKeyReady {
  explicit PrivateRequester(std::vector<int>* log = nullptr, int id = 0) : log(log), id(id) {}
  void privateKeyReady(RsaPrivateKey* key) override {
    calls++;
    bits = key->bits();
    got.copy(*key);
    if (log) log->push_back(id);
  }
  std::vector<int>* log;
  int id;
  int calls = 0;
  int bits = 0;
  RsaPrivateKey got;
};

struct PublicRequester : RsaPublicKeyReady {
  void publicKeyReady(RsaPublicKey* key) override {
    calls++;
    got = *key;
  }
  int calls = 0;
  RsaPublicKey got;
};

// Keeps the notices in order of arrival: {true} means a generation still runs, {true, false} one
// that has ended.
struct Progress : RsaPrivateKeyStore::Callback {
  void generating(bool started) override { events.push_back(started); }
  std::vector<bool> events;
};

// The mask keeps the set-id and sticky bits as well, so a stray one fails the comparison. A path
// that can't be examined gives -1, which equals no real mode.
int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class KeyStore : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    ASSERT_TRUE(dir.ok());
    // 512 is the lowest size the setting accepts.
    setRsaModulusBits(512);
  }
  void TearDown() override { setRsaModulusBits(2048); }

  // Runs timer slices until `done` holds (bounded).
  template <typename Pred>
  void pump(Pred done) {
    // The condition is tested before each pass, so nothing more runs once it holds. After a
    // million passes the loop gives up, and a generation that never ends shows as failed
    // expectations instead of a hang.
    for (int i = 0; i < 1000000 && !done(); i++) timers.processTimers();
  }

  // A store that has generated and written a key.
  std::string makeKeyFile(const std::string& name = "private.key") {
    std::string path = dir / name;
    RsaPrivateKeyStoreFile store(path.c_str(), nullptr, true, true);
    // The first false ignores a key already in the file; the second blocks until the new one is
    // stored, so the path can be read at once and no timers need pumping.
    store.obtainKey(false, false);
    return path;
  }

  plat::FileTestDir dir;
  // The stores are not handed this object, yet their sliced generations advance through its
  // processTimers(), and empty() tells whether one still has a timer pending.
  plat::TimerManager timers;
};

TEST_F(KeyStore, StoredKeyIsAnsweredAtOnce) {
  // Neither new nor new/sub exists yet, so the modes checked below are those the store gave to
  // directories it made itself.
  std::string path = makeKeyFile("new/sub/private.key");
  std::string text = plat::FileTestDir::read(path);
  // 512 bits: 4 + 3 * 64 + 5 * 32 bytes, as lower-case hex and nothing else.
  EXPECT_EQ(text.size(), 2u * (4 + 3 * 64 + 5 * 32));
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(dir / "new"), 0700);
  EXPECT_EQ(modeOf(dir / "new/sub"), 0700);

  // With generation refused, an answer can only come from the file.
  RsaPrivateKeyStoreFile store(path.c_str(), nullptr, false, true);
  PrivateRequester priv;
  store.requestPrivateKey(&priv);
  EXPECT_EQ(priv.calls, 1);
  EXPECT_EQ(priv.bits, 512);
  EXPECT_FALSE(store.generating());
  PublicRequester pub;
  store.requestPublicKey(&pub);
  EXPECT_EQ(pub.calls, 1);
  EXPECT_TRUE(pub.got.equals(priv.got));
  RsaPublicKey direct;
  EXPECT_TRUE(store.getPublicKey(direct));
  EXPECT_TRUE(direct.equals(priv.got));
  // A stored key satisfies the call, so the async flag plays no part and nothing is started.
  EXPECT_TRUE(store.obtainKey(true, true));
  EXPECT_FALSE(store.generating());

  // Upper-case digits are read as well.
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  std::string upper = dir.write("upper.key", text);
  RsaPrivateKeyStoreFile upperStore(upper.c_str(), nullptr, false, true);
  PrivateRequester again;
  upperStore.requestPrivateKey(&again);
  EXPECT_TRUE(again.got.equals(priv.got));

  // What follows the key, here a line end, is never looked at.
  std::string trailing = dir.write("trailing.key", text + "\r\n");
  RsaPrivateKeyStoreFile trailingStore(trailing.c_str(), nullptr, false, true);
  PrivateRequester third;
  trailingStore.requestPrivateKey(&third);
  EXPECT_EQ(third.calls, 1);
  EXPECT_TRUE(third.got.equals(priv.got));
}

TEST_F(KeyStore, MissingKeyRefusedUnlessGenerating) {
  std::string path = dir / "private.key";
  RsaPrivateKeyStoreFile store(path.c_str(), nullptr, false, true);
  PrivateRequester r;
  std::string type;
  EXPECT_EQ(errorOf([&] { store.requestPrivateKey(&r); }, &type), "No RSA private key");
  EXPECT_EQ(type, "RsaPrivateKeyMissing");
  PublicRequester p;
  EXPECT_EQ(errorOf([&] { store.requestPublicKey(&p); }), "No RSA private key");
  RsaPublicKey none;
  // Unlike the two requests above, this reports a missing key by its result and does not throw.
  EXPECT_FALSE(store.getPublicKey(none));

  // Start-up: no key file, so a generation runs on the timers.
  EXPECT_FALSE(store.obtainKey(true, true));
  EXPECT_TRUE(store.generating());
  EXPECT_FALSE(store.obtainKey(true, true));  // nothing new starts
  // The same calls threw while the store was idle. Now a generation is running that will answer
  // them, so they wait although the store may not start one on its own.
  store.requestPrivateKey(&r);
  store.requestPublicKey(&p);
  EXPECT_EQ(r.calls, 0);
  pump([&] { return !store.generating(); });
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(p.got.equals(r.got));
  EXPECT_TRUE(timers.empty());
  // The generated key was stored.
  RsaPublicKey stored;
  EXPECT_TRUE(store.getPublicKey(stored));
  EXPECT_TRUE(stored.equals(r.got));
}

TEST_F(KeyStore, WaitingRequestsAnsweredOnceInReverseOrder) {
  std::string path = dir / "private.key";
  Progress progress;
  RsaPrivateKeyStoreFile store(path.c_str(), &progress, true, true);
  std::vector<int> order;
  PrivateRequester r1(&order, 1), r2(&order, 2), r3(&order, 3), cancelled(&order, 4);
  PublicRequester p1, p2;
  store.requestPrivateKey(&r1);
  EXPECT_TRUE(store.generating());
  store.requestPrivateKey(&r2);
  store.requestPrivateKey(&cancelled);
  store.requestPrivateKey(&r3);
  store.requestPrivateKey(&r2);  // asks twice, answered once
  store.requestPublicKey(&p1);
  store.requestPublicKey(&p2);
  store.requestPublicKey(&p1);
  store.cancelPrivateKeyRequest(&cancelled);
  store.cancelPublicKeyRequest(&p2);
  // Eight requests have been made, but only the first of them started a generation.
  EXPECT_EQ(progress.events, std::vector<bool>{true});
  pump([&] { return !store.generating(); });
  // The second request of r2 keeps its first place in the queue: 1, 2, 3 answered from the back
  // gives 3, 2, 1. Had it moved to the end, the result would be 2, 3, 1.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(r2.calls, 1);
  EXPECT_EQ(p1.calls, 1);
  EXPECT_EQ(p2.calls, 0);
  EXPECT_TRUE(p1.got.equals(r1.got));
  EXPECT_TRUE(r3.got.equals(r1.got));
  EXPECT_EQ(progress.events, (std::vector<bool>{true, false}));
  EXPECT_TRUE(plat::fileExists(path.c_str()));
}

TEST_F(KeyStore, BadKeyFilesReportedAndKept) {
  // The cases are cut from a valid key: ten digits fewer leave it 5 bytes short, one replaced
  // digit keeps the length but can't be decoded, and an empty file exists, so it counts as damaged
  // and not as missing.
  std::string good = plat::FileTestDir::read(makeKeyFile());
  struct Case {
    std::string text;
    const char* detail;
  } cases[] = {
      {good.substr(0, good.size() - 10), "End of file"},
      {good.substr(0, 100) + "x" + good.substr(101), "Invalid hex digit"},
      {"", "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::string path = dir.write("bad.key", c.text);
    // Generation is allowed here, yet it applies to a missing key only. A damaged file must be
    // reported and left alone, or a key that could still be repaired would be overwritten.
    RsaPrivateKeyStoreFile store(path.c_str(), nullptr, true, true);
    PrivateRequester r;
    std::string err = errorOf([&] { store.requestPrivateKey(&r); });
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.rfind("Error getting private key from " + path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
    EXPECT_FALSE(store.generating());
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(plat::FileTestDir::read(path), c.text);
  }
  RsaPrivateKeyStoreFile unnamed("", nullptr, true, true);
  PrivateRequester r;
  EXPECT_EQ(errorOf([&] { unnamed.requestPrivateKey(&r); }), "No private key file specified");
}

TEST_F(KeyStore, KeyIsDeliveredWhenStoringFails) {
  // A regular file stands where a directory is needed, so storing fails for every user, root
  // included. Loading has to treat such a path as having no key, otherwise the request would throw
  // and no generation would start.
  dir.write("plainfile", "x");
  std::string path = dir / "plainfile/sub/private.key";
  RsaPrivateKeyStoreFile store(path.c_str(), nullptr, true, true);
  PrivateRequester r;
  store.requestPrivateKey(&r);
  pump([&] { return !store.generating(); });
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.bits, 512);
}

TEST_F(KeyStore, CommandLineGeneration) {
  std::string path = makeKeyFile();
  std::string before = plat::FileTestDir::read(path);
  RsaPrivateKeyStore::CmdLineGenCallback progress;
  RsaPrivateKeyStoreFile store(path.c_str(), &progress, false, true);
  // The progress text follows the thread's language, so it is fixed here for the comparison below.
  loc::LocaleSetter english("en");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(store.obtainKey(true, false));  // without "force"
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(plat::FileTestDir::read(path), before);

  testing::internal::CaptureStdout();
  // The store was built with generateIfMissing false, which does not hold back an explicit
  // obtainKey. As the run is blocking, both notices are printed before the call returns.
  EXPECT_FALSE(store.obtainKey(false, false));  // "force"
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating private key... done\n");
  EXPECT_FALSE(store.generating());
  std::string after = plat::FileTestDir::read(path);
  // The stored form has a fixed width for a given modulus size, so a different key of 512 bits
  // takes the same number of digits.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
  EXPECT_EQ(modeOf(path), 0600);
}

// The progress texts speak the caller's language.
TEST(KeyStoreProgress, TextsAreTranslated) {
  const struct {
    const char* locale;
    const char* shown;
  } cases[] = {
      {"de", "Privater Schlüssel wird generiert... fertig\n"},
      {"en", "Generating private key... done\n"},
      {"es", "Generando clave privada... Terminado\n"},
      {"fr", "Génération de la clé privée... terminé\n"},
      {"pt", "Gerando chave privada... concluído\n"},
  };
  // One object serves all the languages, so the text has to be looked up at each notice, not when
  // the callback is made.
  RsaPrivateKeyStore::CmdLineGenCallback progress;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    loc::LocaleSetter language(c.locale);
    testing::internal::CaptureStdout();
    progress.generating(true);
    progress.generating(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown);
  }
  loc::LocaleSetter german("de");
  EXPECT_STREQ(LOC_TRANSLATE("crypto_param_rsaprivatekeyfile"),
               "Datei, die den privaten RSA-Schlüssel enthält.");
}

TEST_F(KeyStore, DestroyedWhileGeneratingCallsNobody) {
  PrivateRequester r;
  {
    std::string path = dir / "private.key";
    RsaPrivateKeyStoreFile store(path.c_str(), nullptr, true, true);
    // Raised before the request, which starts the generation, so that one round of timers is not
    // enough to finish and the destructor meets a generation still under way.
    setRsaModulusBits(4096);
    store.requestPrivateKey(&r);
    timers.processTimers();
    EXPECT_FALSE(timers.empty());
  }
  // A timer left behind would later fire into the destroyed store.
  EXPECT_TRUE(timers.empty());
  EXPECT_EQ(r.calls, 0);
}

}  // namespace
}  // namespace crypto
