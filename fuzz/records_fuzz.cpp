// The cloud records a joined server reads: the first byte's low bits pick
// the reader, the rest is its input.
//   0 A directory answer (JSON): a registration, a server's directory
//     entry, the refresh flag and a refusal's error lists. A registration
//     that reads with every member must survive the credentials file:
//     written and read back it gives the same record.
//   1 The credentials file (BED): a record that reads writes out and reads
//     back to the same record.
//   2 A join token file.
//   3 A connect action (BED) and the viewer's user data in it: the display
//     name is made of the name and e-mail alone; the viewer's application
//     data in it as the RFB offers read it for a connection: taken, it
//     asks for the pre-shared-key suites.

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/TimerManager.h"
#include "libs/hosted/Bed.h"
#include "libs/hosted/PeerUserData.h"
#include "libs/hosted/RfbOfferCallback.h"
#include "libs/hostedremoteaccess/DirectoryRecords.h"
#include "libs/hostedremoteaccess/JoinToken.h"
#include "libs/hostedremoteaccess/SCredentialsData.h"

namespace {

using hostedremoteaccess::SCredentialsData;

bool same(const plat::String& a, const plat::String& b) {
  if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
  return std::strcmp(a.c_str(), b.c_str()) == 0;
}

// The file keeps times to the millisecond.
int64_t inMs(int64_t t) {
  return t / plat::kTimeUnitsPerMs * plat::kTimeUnitsPerMs;
}

// The record as the file holds it, read back; a finding when it does not
// read or differs.
void throughTheFile(const SCredentialsData& record) {
  plat::MBuf<unsigned char> bytes = hosted::encodeBed(*record.toBed());
  hosted::BedReader reader(bytes.length(), bytes.data());
  SCredentialsData back;
  try {
    back = SCredentialsData(hosted::decodeBed(reader, nullptr, true));
  } catch (const plat::Exception&) {
    abort();
  }
  if (!same(back.serverId, record.serverId) || !same(back.serverName, record.serverName) ||
      !same(back.serverSecret, record.serverSecret) || !same(back.team.id, record.team.id) ||
      !same(back.team.name, record.team.name) || !same(back.principal, record.principal) ||
      !same(back.principalPassword, record.principalPassword) ||
      back.renewFrom != inMs(record.renewFrom) ||
      back.lastRenewalTime != inMs(record.lastRenewalTime))
    abort();
}

hosted::BedPtr decode(const std::string& bytes) {
  hosted::BedReader reader(int(bytes.size()), reinterpret_cast<const uint8_t*>(bytes.data()));
  return hosted::decodeBed(reader, nullptr, true);
}

void directory(const std::string& body) {
  plat::MBuf<unsigned char> raw(reinterpret_cast<const unsigned char*>(body.data()),
                                int(body.size()));
  hostedremoteaccess::readErrorCodes(raw, "application/json");
  fuzz::refusalIsFine([&] {
    auto value = plat::JsonValue::parse(body.data(), int(body.size()), "application/json");
    plat::JsonObject& answer = value->asObject();
    hostedremoteaccess::readPrincipalRefreshRequired(answer);
    fuzz::refusalIsFine([&] { hostedremoteaccess::readDirServerEntry(answer); });
    SCredentialsData record;
    hostedremoteaccess::readRegistration(answer, 0, record);
    // The optional members are the caller's to demand.
    if (!record.serverSecret.isNull() && !record.principalPassword.isNull() &&
        !record.team.id.isNull())
      throughTheFile(record);
  });
}

void joinToken(const std::string& bytes) {
  std::string path = fuzz::scratchFile("token", bytes);
  fuzz::refusalIsFine([&] {
    hostedremoteaccess::JoinToken token(path.c_str());
    hostedremoteaccess::JoinToken::teamId(token.token().c_str());
  });
  hostedremoteaccess::JoinToken::teamId(bytes.c_str());
}

// A connection of the listener: its transport and its offer's answers.
struct Offered : io::Io, hosted::HostedAppDataCallback {
  void setHandler(io::IoHandler*, bool) override {}
  void shutdown(bool, bool) override {}
  const char* displayName() override { return "fuzz"; }
  const char* peerEndpoint() override { return "fuzz"; }
  const char* peerAddress() override { return "fuzz"; }
  const char* myEndpoint() override { return "fuzz"; }
  void setTimeout(int) override {}
  void appDataReady(rdr::Bytes) override {}
  void appDataFailed(const plat::Exception&) override {}
  void appDataCancelled() override {}
};

// The server's key is never asked for: no timer runs.
struct NoKey : crypto::RsaPublicKeyGetter {
  void requestPublicKey(crypto::RsaPublicKeyReady*) override { abort(); }
  void cancelPublicKeyRequest(crypto::RsaPublicKeyReady*) override {}
};

void viewerAppData(const hosted::BedMap& action) {
  auto it = action.find("any/application-data");
  if (it == action.end() || !it->value) return;
  const plat::MBuf<unsigned char>& appData = it->value->asOpaque().value;
  static plat::TimerManager timers;
  static NoKey keys;
  static hosted::RfbOfferCallback offers(&keys);
  Offered conn;
  offers.prepareOffer(&conn);
  bool taken = false;
  fuzz::refusalIsFine([&] {
    offers.offerConnected(&conn, &conn, rdr::Bytes{appData.length(), appData.data()});
    taken = true;
  });
  offers.cancelOffer(&conn);
  if (taken && !conn.hasFlag("requiresPsk")) abort();
}

void connectAction(const std::string& bytes) {
  fuzz::refusalIsFine([&] {
    hosted::BedPtr value = decode(bytes);
    fuzz::refusalIsFine([&] { viewerAppData(value->asMap()); });
    std::unique_ptr<hosted::PeerUserData> user = hosted::PeerUserData::fromAction(value->asMap());
    if (!user || user->anonymous) return;
    size_t most = (user->name.isNull() ? 0 : std::strlen(user->name.c_str())) +
                  (user->email.isNull() ? 0 : std::strlen(user->email.c_str())) + 3;
    if (std::strlen(user->displayName.c_str()) > most) abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0:
      directory(rest);
      break;
    case 1:
      fuzz::refusalIsFine([&] { throughTheFile(SCredentialsData(decode(rest))); });
      break;
    case 2:
      joinToken(rest);
      break;
    default:
      connectAction(rest);
      break;
  }
  return 0;
}
