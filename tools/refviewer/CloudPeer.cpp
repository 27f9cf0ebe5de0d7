/*
 * Reads the server's offer, produces the viewer's answer and yields a descriptor for the stream,
 * either from connectivity checks followed by an SCTP association or from a relay joined over TCP.
 * The direct path runs in runChecks() on the bridge's thread: it binds the sockets, publishes
 * their addresses to answer(), then waits until connectDirect() lets it start. The two threads
 * share go_, bound_, bindError_ and localAddresses_ under mutex_. Cancelling is final, so
 * connectRelay() ends the use of the direct path, and a successful connection by either route
 * blocks another.
 */
#include "tools/refviewer/CloudPeer.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kqcore/base/crypto/RandomStream.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/io/Listener.h"
#include "kqcore/base/io/PortDgramSwitch.h"
#include "kqcore/base/io/SctpListener.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "libs/hosted/IceCheckLabel.h"
#include "tools/refviewer/RelayClient.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// The exact length of the viewer's own key, but only the minimum for the server's.
constexpr int kPskBytes = 16;
constexpr int kKeyHashBytes = 32;

CloudPeer::Secret randomBytes(int n) {
  CloudPeer::Secret out(n, true);
  crypto::RandomStream rs;
  const uint8_t* p = rs.readBytes(out.data(), n);
  // readBytes() may hand back a pointer to bytes held elsewhere instead of filling the given
  // buffer; they are copied in that case.
  if (p != out.data()) std::memcpy(out.data(), p, size_t(n));
  return out;
}

CloudPeer::Secret secretOf(const std::vector<uint8_t>& bytes) {
  return CloudPeer::Secret(bytes.data(), int(bytes.size()), true);
}

// Hashes the serialized public half, so the result depends on the exact form that write() gives
// the key.
std::vector<uint8_t> keyHash(const crypto::RsaPrivateKey& key) {
  crypto::RsaPublicKey pub;
  pub.setFromPrivate(key);
  rdr::MemOutStream wire;
  pub.write(wire, false);
  plat::MBuf<unsigned char> hash(0, true);
  crypto::shaDigest(256, int(wire.length()), wire.data(), hash, false);
  return std::vector<uint8_t>(hash.data(), hash.data() + hash.length());
}

// A 4- or 16-byte address and a port of a record; false for anything else.
bool addressOf(const CloudBed& record, io::IpInfo* out) {
  const CloudBed* bytes = record.find("any/ip-address");
  const CloudBed* port = record.find("any/port");
  // The kinds are tested first because asBytes() and asInt() throw on a mismatch, while a bad
  // record here should only yield false. Port 0 passes; connectRelay() applies its own stricter
  // range.
  if (!bytes || !port || bytes->type() != CloudBed::Type::Opaque ||
      port->type() != CloudBed::Type::Int)
    return false;
  std::vector<uint8_t> b = bytes->asBytes();
  int64_t p = port->asInt();
  if ((b.size() != 4 && b.size() != 16) || p < 0 || p > 65535) return false;
  *out = io::IpInfo(plat::MBuf<unsigned char>(b.data(), int(b.size()), false), int(p));
  return true;
}

std::vector<io::IpInfo> interfaceAddresses() {
  std::vector<io::IpInfo> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which runChecks() later reports as having no address to bind.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may have no address at all, so the pointer is tested before the family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    io::IpInfo a(i->ifa_addr,
                 family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6)));
    if (a.isLoopback() || a.isLinkLocal()) continue;
    a.setPort(0);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string endpointOf(const std::string& host, int port) {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" and 4000 become
  // "[::1]:4000".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// The checks and the SCTP listener on the active pair, on the bridge's
// thread.
class CloudPeer::Checks : public ViewerIce::Callback, public io::IoAcceptor {
 public:
  explicit Checks(const ViewerIce::Options& options) : ice(this, options) {}

  void iceActive(ViewerIce* v) override {
    // The listener can only be made now, because its datagrams travel over the path that the
    // checks have just chosen.
    dgrams = plat::SharedPtr<io::DgramSwitch>(new io::PortDgramSwitch(v->path(), nullptr));
    listener = std::make_unique<io::SctpListener>(dgrams, io::SctpListener::kDefaultPort, this);
  }
  // A non-empty gaveUp is what ends the wait in runChecks(), so a missing or empty reason is
  // replaced by a text.
  void iceGaveUp(ViewerIce*, const char* why) override { gaveUp = why && *why ? why : "no pair"; }
  // The server opens one association; another is not ours to carry.
  void ioAccept(io::Io* i) override {
    if (io) throw plat::Exception(0, "a second association on the path");
    io = i;
  }

  // Members are destroyed in reverse order: the listener goes before the datagram switch it uses,
  // and that before the ICE object whose path it was built on.
  ViewerIce ice;
  plat::SharedPtr<io::DgramSwitch> dgrams;
  std::unique_ptr<io::SctpListener> listener;
  io::Io* io = nullptr;
  std::string gaveUp;
};

CloudPeer::CloudPeer(const std::vector<uint8_t>& serverOffer, Options options)
    : options_(std::move(options)),
      ownSecret_(randomBytes(kSecretBytes)),
      serverSecret_(0, true),
      ownPsk_(randomBytes(kPskBytes)),
      serverPsk_(0, true) {
  // Throws on a bad offer before a key is generated, and before any thread or socket exists.
  readOffer(serverOffer);
  viewerKey_ = options_.viewerKey;
  if (!viewerKey_) {
    // The key is used as soon as generate() returns, so the completion callback has nothing to do.
    class Made : public crypto::RsaPrivateKeyReady {
     public:
      void privateKeyReady(crypto::RsaPrivateKey*) override {}
    } made;
    viewerKey_ = std::make_shared<crypto::RsaPrivateKey>();
    viewerKey_->generate(&made, false);
  }
  viewerKeySha256_ = keyHash(*viewerKey_);
  if (options_.bindAddresses.empty()) options_.bindAddresses = interfaceAddresses();
}

CloudPeer::~CloudPeer() {
  // Releases a bridge thread still polling for permission to start. bridge_ is the last member and
  // so is destroyed first, while the mutex and state that its thread reads still exist.
  tell(Go::Cancel);
}

void CloudPeer::readOffer(const std::vector<uint8_t>& bytes) {
  CloudBed offer = CloudBed::decode(bytes);
  if (offer.type() != CloudBed::Type::Map) protocolError("the server's offer is not a map");
  // A data-relay offer has neither candidates nor a secret half.
  if (const CloudBed* records = offer.find("rns/peer-addresses")) {
    for (const CloudBed& record : records->items("rns/peer-addresses")) {
      // Records of other transports, and ones without a numeric address,
      // are not candidates for this viewer.
      if (record.type() != CloudBed::Type::Map) continue;
      // An unsuitable record is skipped, not treated as an error, so one odd candidate does not
      // cost the viewer the others.
      const CloudBed* transport = record.find("any/transport");
      if (!transport || transport->type() != CloudBed::Type::String ||
          transport->asString() != kUdpTransport)
        continue;
      io::IpInfo a;
      if (addressOf(record, &a)) serverAddresses_.push_back(a);
    }
  }
  // Without this entry serverSecret_ stays empty, which makes offersDirectPath() false.
  if (const CloudBed* secret = offer.find("rns/shared-secret"))
    serverSecret_ = secretOf(secret->asBytes("rns/shared-secret"));

  // The application data is an encoded value of its own, carried as bytes inside the offer, hence
  // the second decode. Unlike the candidates it is required: get() throws when it is absent.
  CloudBed app = CloudBed::decode(offer.get("any/application-data").asBytes("application data"));
  if (app.type() != CloudBed::Type::Map)
    protocolError("the server's application data is not a map");
  serverPsk_ = secretOf(app.get("any/rfb-psk").asBytes("any/rfb-psk"));
  serverKeySha256_ = app.get("any/rfb-rsa-sha256").asBytes("any/rfb-rsa-sha256");
  if (serverPsk_.length() < kPskBytes)
    protocolError("the server's pre-shared key has %d bytes", serverPsk_.length());
  if (serverKeySha256_.size() != kKeyHashBytes)
    protocolError("the server's key hash has %zu bytes, not %d", serverKeySha256_.size(),
                  kKeyHashBytes);
}

std::vector<uint8_t> CloudPeer::answer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first call starts the thread. Later ones, such as the call in connectDirect(),
    // describe the same sockets and secrets again.
    if (!started_) {
      started_ = true;
      bridge_.start([this](io::FdSelectManager& loop) { return runChecks(loop); });
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // bound_ is set after a failed bind too, so this wait ends either way and bindError_ tells the
  // cases apart. The predicate also covers a thread that finished before the wait began.
  changed_.wait(lock, [this] { return bound_; });
  if (!bindError_.empty()) throw plat::Exception(0, "%s", bindError_.c_str());
  CloudBed records = CloudBed::sequence();
  for (const io::IpInfo& a : localAddresses_) {
    int len = 0;
    const unsigned char* b = a.binaryAddress(&len);
    records.append(CloudBed()
                       .set("any/port", CloudBed::integer(a.port()))
                       .set("any/ip-address", CloudBed::opaque(b, size_t(len)))
                       .set("any/transport", CloudBed::string(kUdpTransport)));
  }
  // The lock is still held here, so applicationData() must not take mutex_.
  return CloudBed()
      .set("rns/peer-addresses", std::move(records))
      .set("rns/shared-secret", CloudBed::opaque(ownSecret_.data(), size_t(ownSecret_.length())))
      .set("any/application-data", CloudBed::opaque(applicationData()))
      .encode();
}

std::vector<uint8_t> CloudPeer::applicationData() const {
  return CloudBed()
      .set("any/rfb-psk", CloudBed::opaque(ownPsk_.data(), size_t(ownPsk_.length())))
      .set("any/rfb-rsa-sha256", CloudBed::opaque(viewerKeySha256_))
      .encode();
}

std::vector<uint8_t> CloudPeer::relayRequestData() const {
  // Derives 16 bytes from the viewer's secret half with the shared salt and no context info. The
  // server can find the connection only by deriving the same bytes, so the hash, salt and length
  // must agree on both ends.
  Secret hash =
      crypto::hkdf(256, kSecretBytes, hosted::kSecretHashSaltLength, hosted::kSecretHashSalt,
                   ownSecret_.length(), ownSecret_.data(), 0, nullptr);
  return CloudBed()
      .set("any/peer-to-peer-secret-hash", CloudBed::opaque(hash.data(), size_t(hash.length())))
      .encode();
}

void CloudPeer::tell(Go go) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Start counts only while waiting, whereas Cancel overrides everything. A Start that comes after
  // a Cancel is therefore ignored. Nothing is signalled, because runChecks() polls the state.
  if (go_ == Go::Waiting || go == Go::Cancel) go_ = go;
}

SctpBridge::Association CloudPeer::runChecks(io::FdSelectManager& loop) {
  auto checks = std::make_shared<Checks>(options_.ice);
  std::vector<io::IpInfo> bound;
  std::string error;
  try {
    // addLocal() returns the address actually bound, so a requested port 0 is published as a real
    // port. One failed bind fails the whole set.
    for (const io::IpInfo& a : options_.bindAddresses) bound.push_back(checks->ice.addLocal(a));
    if (bound.empty()) error = "no local address to bind";
  } catch (plat::Exception& e) {
    error = e.str();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The results are stored under the same lock as bound_, so answer() cannot see the flag
    // without them.
    localAddresses_ = bound;
    bindError_ = error;
    bound_ = true;
  }
  changed_.notify_all();
  // answer() reports this error from bindError_; throwing here also ends the bridge's work.
  if (!error.empty()) throw plat::Exception(0, "%s", error.c_str());

  auto state = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return go_;
  };
  while (state() == Go::Waiting) loop.processEvents(10);
  // The loop above has no deadline, so time spent delivering the answer does not count against the
  // direct timeout.
  if (state() == Go::Cancel) throw plat::Exception(0, "the checks were not started");
  checks->ice.start(serverAddresses_, ownSecret_, serverSecret_);
  // One deadline covers both the checks and the association: if the checks take 15 of 20 seconds,
  // the server has 5 left to open its association.
  plat::Time deadline =
      plat::getMonoTime() + plat::Time(options_.directTimeoutMs) * plat::kTimeUnitsPerMs;
  while (!checks->io && checks->gaveUp.empty() && state() != Go::Cancel &&
         plat::getMonoTime() < deadline)
    loop.processEvents(10);
  // The association is tested first, so one that arrives in the last round wins even if the
  // deadline has passed.
  if (!checks->io) {
    checks->ice.stop();
    // The ICE object's own reason comes first as the most specific. After that, an active pair
    // shows that the checks succeeded and only the association is missing.
    const char* why = !checks->gaveUp.empty()  ? checks->gaveUp.c_str()
                      : state() == Go::Cancel  ? "cancelled"
                      : checks->ice.isActive() ? "the server opened no association"
                                               : "no pair answered in time";
    throw plat::Exception(0, "%s", why);
  }
  SctpBridge::Association a;
  a.io = checks->io;
  a.dgrams = checks->dgrams;
  // Without this reference the checks would be destroyed on return, taking the ICE object and the
  // listener with them while the bridge still uses the association.
  a.keep = checks;
  return a;
}

int CloudPeer::connectDirect() {
  if (taken_) throw std::logic_error("the cloud connection is already in use");
  // These two tests come before answer(), so an unusable offer fails at once without binding
  // sockets or waiting for the timeout.
  if (serverAddresses_.empty()) protocolError("the server's offer has no usable candidate");
  if (serverSecret_.empty()) protocolError("the server's offer has no secret half");
  // Starts the thread if the caller has not asked for an answer yet, and throws if binding failed.
  answer();
  tell(Go::Start);
  taken_ = true;
  try {
    return bridge_.wait("the server's cloud end");
  } catch (plat::Exception&) {
    // The relay is still open to this viewer.
    taken_ = false;
    throw;
  }
}

int CloudPeer::connectRelay(const std::vector<uint8_t>& channelBytes) {
  if (taken_) throw std::logic_error("the cloud connection is already in use");
  // Ends checks that are waiting or running; after a direct attempt that already failed it changes
  // nothing that matters.
  tell(Go::Cancel);
  CloudBed channel = CloudBed::decode(channelBytes);
  if (channel.type() != CloudBed::Type::Map) protocolError("the relay channel is not a map");
  int64_t port = channel.get("any/port").asInt("any/port");
  // Port 0 is refused here because it cannot be connected to.
  if (port < 1 || port > 65535) protocolError("relay port %lld", (long long)port);
  std::string host;
  // A host name takes precedence when the channel carries both a name and an address.
  if (const CloudBed* name = channel.find("any/dns-name")) {
    host = name->asString("any/dns-name");
  } else {
    io::IpInfo a;
    if (!addressOf(channel, &a))
      protocolError("the relay channel has no host name and no 4- or 16-byte address");
    host = a.addressText();
  }
  std::vector<uint8_t> secret = channel.get("rly/shared-secret").asBytes("rly/shared-secret");
  std::vector<uint8_t> session = channel.get("rly/session-id").asBytes("rly/session-id");
  // Set only once the channel has parsed, so a malformed one can be followed by another try. It is
  // not cleared when the connect or join fails.
  taken_ = true;
  int fd = connectTcp(endpointOf(host, int(port)), options_.relayTimeoutMs);
  // Until the join succeeds this method owns the descriptor, so any exception must close it;
  // afterwards it passes to the caller.
  try {
    RelayClient::Options ro;
    ro.peerJoinTimeoutMs = options_.relayTimeoutMs;
    RelayClient::join(fd, std::string(session.begin(), session.end()),
                      std::string(secret.begin(), secret.end()), ro);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace refviewer
