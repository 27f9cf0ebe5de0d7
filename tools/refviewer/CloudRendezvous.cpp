/*
 * Makes one HTTP exchange with the rendezvous service per call and converts between CloudBed
 * values and their JSON form. connect() yields the exchange id that offer(), answer() and relay()
 * put in their paths, so it comes first. Calls that send data build a JSON object and go through
 * post(), which insists on status 200; offer() uses request() directly because 404 has a meaning
 * of its own there. No connection is kept between calls: request() opens a socket, reads to the
 * end of the stream and closes it.
 */
#include "tools/refviewer/CloudRendezvous.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/Time.h"
#include "tools/refviewer/TcpConnect.h"
#include "tools/refviewer/ViewerError.h"

namespace refviewer {

namespace {

// 2^53 = 9007199254740992. Up to this size a double holds every integer exactly, so JSON readers
// that use doubles keep the value.
constexpr int64_t kExactJsonInt = int64_t(1) << 53;
// 16 MiB. It is tested before each read, so a reply can pass it by less than one buffer.
constexpr size_t kMaxReply = 16 << 20;

}  // namespace

CloudRendezvous::CloudRendezvous(const std::string& url, int timeoutMs) : timeoutMs_(timeoutMs) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    throw plat::Exception(0, "rendezvous \"%s\" is not an http:// URL", url.c_str());
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  hostPort_ = rest.substr(0, slash);
  if (slash != std::string::npos) prefix_ = rest.substr(slash);
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  if (hostPort_.empty()) throw plat::Exception(0, "rendezvous \"%s\" has no host", url.c_str());
}

// Converts recursively and throws through protocolError on bad input. The "$" keys are looked for
// before an object is taken as a plain map, so a map cannot use those names for its own members.
CloudBed CloudRendezvous::fromJson(plat::JsonValue& value) {
  if (auto* o = dynamic_cast<plat::JsonObject*>(&value)) {
    if (auto b = o->getOptional("$bytes")) {
      plat::MBuf<unsigned char> bytes;
      if (!plat::base64Decode(b->asString().c_str(), &bytes))
        protocolError("rendezvous: bad base64 in a byte string");
      return CloudBed::opaque(bytes.data(), size_t(bytes.length()));
    }
    if (auto i = o->getOptional("$int")) {
      const char* text = i->asString().c_str();
      char* end = nullptr;
      // strtoll reports overflow through errno but never clears it, so it is zeroed first. "12x"
      // leaves end at the x and is refused.
      errno = 0;
      long long v = strtoll(text, &end, 10);
      if (errno || !end || *end) protocolError("rendezvous: bad integer \"%s\"", text);
      return CloudBed::integer(v);
    }
    // CloudBed gets no value for these two forms; without this test they would pass as ordinary
    // maps.
    if (o->find("$time") != o->members().end() || o->find("$unknown") != o->members().end())
      protocolError("rendezvous: a time or unknown value where none is expected");
    CloudBed map;
    for (const plat::JsonMember& m : o->members()) map.set(m.name.c_str(), fromJson(*m.value));
    return map;
  }
  if (auto* a = dynamic_cast<plat::JsonArray*>(&value)) {
    CloudBed seq = CloudBed::sequence();
    for (const auto& e : a->elements()) seq.append(fromJson(*e));
    return seq;
  }
  if (auto* n = dynamic_cast<plat::JsonNumber*>(&value)) return CloudBed::integer(n->value());
  if (auto* b = dynamic_cast<plat::JsonBool*>(&value)) return CloudBed::boolean(b->value());
  if (auto* s = dynamic_cast<plat::JsonString*>(&value)) return CloudBed::string(s->c_str());
  protocolError("rendezvous: a null where a value is expected");
}

plat::SharedPtr<plat::JsonValue> CloudRendezvous::toJson(const CloudBed& value) {
  using Ptr = plat::SharedPtr<plat::JsonValue>;
  switch (value.type()) {
    case CloudBed::Type::Int: {
      int64_t v = value.asInt();
      // -5 goes out as a plain number, 2^60 as {"$int": "1152921504606846976"}.
      if (v >= -kExactJsonInt && v <= kExactJsonInt) return Ptr(new plat::JsonNumber(v));
      auto* o = new plat::JsonObject;
      o->setString("$int", std::to_string(v).c_str());
      return Ptr(o);
    }
    case CloudBed::Type::Bool:
      return Ptr(new plat::JsonBool(value.asBool()));
    case CloudBed::Type::String: {
      const std::string& s = value.asString();
      return Ptr(new plat::JsonString(s.data(), int(s.size())));
    }
    case CloudBed::Type::Opaque: {
      std::vector<uint8_t> b = value.asBytes();
      auto* o = new plat::JsonObject;
      o->setString("$bytes", plat::base64Encode(int(b.size()), b.data()).c_str());
      return Ptr(o);
    }
    case CloudBed::Type::Map: {
      auto* o = new plat::JsonObject;
      // Takes ownership before the children are converted, so the object is freed if toJson throws
      // for one of them.
      Ptr p(o);
      for (const auto& [key, child] : value.entries()) o->set(key.c_str(), toJson(child));
      return p;
    }
    case CloudBed::Type::Seq: {
      auto* a = new plat::JsonArray;
      Ptr p(a);
      for (const CloudBed& child : value.items()) a->append(toJson(child));
      return p;
    }
    case CloudBed::Type::Other:
      break;
  }
  protocolError("rendezvous: a value of another kind cannot be sent");
}

// Returns the parsed body, or a null pointer when the body is empty. Any status code is passed
// back through *status for the caller to judge, but a non-empty body that is not JSON throws
// whatever the status.
plat::SharedPtr<plat::JsonValue> CloudRendezvous::request(const char* method,
                                                          const std::string& path,
                                                          const std::string& body, int* status) {
  int fd = connectTcp(hostPort_, timeoutMs_);
  std::string reply;
  try {
    std::string head = std::string(method) + " " + prefix_ + path +
                       " HTTP/1.1\r\nHost: " + hostPort_ + "\r\nConnection: close\r\n";
    if (!body.empty())
      head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    std::string whole = head + "\r\n" + body;
    sendAll(fd, whole.data(), whole.size(), "rendezvous send");
    char buf[16384];
    // The reply ends where the server closes the connection.
    while (reply.size() < kMaxReply) {
      // timeoutMs_ bounds each wait for more data, not the whole reply. The service may hold back
      // an offer for waitMs, so offer() needs a waitMs below timeoutMs_.
      if (!plat::waitFdReady(fd, false, timeoutMs_))
        throw plat::Exception(0, "rendezvous %s %s: no reply in time", method, path.c_str());
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw plat::SystemException("recv", errno);
      if (n == 0) break;
      reply.append(buf, size_t(n));
    }
  } catch (...) {
    ::close(fd);
    // Rethrows the original exception with its type, now that the descriptor is closed.
    throw;
  }
  ::close(fd);
  size_t end = reply.find("\r\n\r\n");
  int code = 0;
  // %*d skips the minor version without counting as a result, so "HTTP/1.1 200 OK" gives one
  // result and code 200. The blank line must be found too, as the body is cut out relative to it.
  if (end == std::string::npos || std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &code) != 1)
    protocolError("rendezvous %s %s: not an HTTP reply", method, path.c_str());
  *status = code;
  std::string content = reply.substr(end + 4);
  if (content.empty()) return {};
  try {
    return plat::JsonValue::parse(content.data(), int(content.size()));
  } catch (plat::Exception& e) {
    protocolError("rendezvous %s %s: %s", method, path.c_str(), e.str());
  }
}

plat::SharedPtr<plat::JsonValue> CloudRendezvous::post(const std::string& path,
                                                       const plat::JsonValue& body) {
  int status = 0;
  plat::SharedPtr<plat::JsonValue> reply =
      request("POST", path, plat::JsonValue::toString(body).c_str(), &status);
  // Even with status 200 the reply is null when the body was empty. connect() tests for that;
  // answer() and relay() ignore the reply.
  if (status != 200)
    throw plat::Exception(0, "rendezvous POST %s: status %d", path.c_str(), status);
  return reply;
}

int64_t CloudRendezvous::connect(const std::string& server, bool turn, bool dataRelay) {
  plat::JsonObject msg;
  msg.setString("server", server.c_str());
  if (turn) msg.setBool("turn", true);
  if (dataRelay) msg.setBool("data_relay", true);
  plat::SharedPtr<plat::JsonValue> reply = post("/viewer/connect", msg);
  if (!reply) protocolError("rendezvous: empty answer to connect");
  return reply->asObject().get("id")->asNumber().value();
}

CloudBed CloudRendezvous::offer(int64_t id, int waitMs) {
  int status = 0;
  plat::SharedPtr<plat::JsonValue> reply =
      request("GET", "/viewer/offer/" + std::to_string(id) + "?wait_ms=" + std::to_string(waitMs),
              "", &status);
  // Tested before the general status check, so that a server that made no offer in time gets its
  // own message.
  if (status == 404) throw plat::Exception(0, "the server made no offer in %d ms", waitMs);
  if (status != 200 || !reply)
    throw plat::Exception(0, "rendezvous offer %lld: status %d", (long long)id, status);
  return fromJson(*reply->asObject().get("offer"));
}

void CloudRendezvous::addUser(plat::JsonObject& msg) const {
  if (!user_.name.empty() || !user_.email.empty()) {
    auto* user = new plat::JsonObject;
    if (!user_.name.empty()) user->setString("name", user_.name.c_str());
    if (!user_.email.empty()) user->setString("email", user_.email.c_str());
    msg.set("user", plat::SharedPtr<plat::JsonValue>(user));
  }
  // Independent of the user object: conditions are sent even when name and email are empty.
  if (!user_.conditions.empty()) {
    auto* conditions = new plat::JsonArray;
    for (const std::string& c : user_.conditions)
      conditions->append(new plat::JsonString(c.c_str()));
    msg.set("conditions", plat::SharedPtr<plat::JsonValue>(conditions));
  }
}

void CloudRendezvous::answer(int64_t id, const std::string& from, const CloudBed& answer) {
  plat::JsonObject msg;
  msg.setString("from", from.c_str());
  msg.set("offer", toJson(answer));
  addUser(msg);
  post("/viewer/answer/" + std::to_string(id), msg);
}

void CloudRendezvous::relay(int64_t id, const std::string& from, const CloudBed& channel,
                            const std::vector<uint8_t>& appData) {
  plat::JsonObject msg;
  msg.setString("from", from.c_str());
  msg.set("channel", toJson(channel));
  // Wrapped as an opaque value, so it travels as {"$bytes": base64} and may hold bytes that are
  // not text.
  msg.set("application_data", toJson(CloudBed::opaque(appData)));
  addUser(msg);
  post("/viewer/relay/" + std::to_string(id), msg);
}

}  // namespace refviewer
