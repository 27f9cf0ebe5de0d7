// The answers of the second-factor back ends. With the first byte's bit 0
// clear: a RADIUS answer to an Access-Request the target built, the rest of
// the input being the answer's code and attributes; with bit 1 set the
// target gives it the right length and Response Authenticator, else the
// input is the whole datagram. With bit 0 set: the second-factor service's
// HTTP answer (the rest is the JSON body) and the methods offered for its
// "devices" (bit 1: every device, else the best one per factor).
//
// Beside the sanitizers: a signed RADIUS answer of a valid code whose
// attributes are well formed (and carry no Message-Authenticator) is
// accepted, with its Reply-Messages joined and its first State; one the
// target did not sign never is. The offered methods are parallel lists of
// push, text message and phone, one per factor for the best device.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzInput.h"
#include "kqcore/base/crypto/Sha.h"
#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/io/IpInfo.h"
#include "kqcore/base/plat/JsonValue.h"
#include "kqcore/base/plat/Utf8.h"
#include "libs/intText/duo/DuoApi.h"
#include "libs/intText/duo/DuoMethods.h"
#include "libs/intText/radius/RadiusPacket.h"

namespace {

namespace radius = intText::radius;

plat::MBuf<unsigned char> bytes(const std::string& s) {
  return plat::MBuf<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
}

// What checkRadiusAnswer must make of well-formed attributes: false when
// they are not, or hold a Message-Authenticator.
bool expectedAttributes(const std::string& attrs, std::string& reply, bool& hasReply,
                        std::string& state) {
  bool haveState = false;
  hasReply = false;
  for (size_t at = 0; at < attrs.size();) {
    if (attrs.size() - at < 2) return false;
    int type = uint8_t(attrs[at]), length = uint8_t(attrs[at + 1]);
    if (length < 2 || at + size_t(length) > attrs.size()) return false;
    std::string value = attrs.substr(at + 2, size_t(length - 2));
    if (type == radius::kAttrMessageAuthenticator) return false;
    if (type == radius::kAttrReplyMessage) {
      if (hasReply) reply += ' ';
      reply += value;
      hasReply = true;
    }
    if (type == radius::kAttrState && !haveState) {
      state = value;
      haveState = true;
    }
    at += size_t(length);
  }
  return true;
}

void radiusAnswer(bool sign, const std::string& input) {
  const plat::MBuf<unsigned char> secret = bytes("radius secret");
  io::IpInfo nas("127.0.0.1", 0);
  intText::RadiusRequestFields fields;
  fields.identifier = 42;
  fields.nasAddress = &nas;
  fields.userName = "bob";
  fields.password = "pw";
  plat::MBuf<unsigned char> request;
  intText::buildAccessRequest(fields, secret, request);
  std::string packet = input;
  std::string attrs;
  if (sign) {
    if (input.empty()) return;
    attrs = input.substr(1);
    // A signed answer ends with its Message-Authenticator, over the packet
    // with the request's authenticator and the attribute's value zeroed.
    const std::string body =
        attrs + char(radius::kAttrMessageAuthenticator) + char(18) + std::string(16, '\0');
    if (body.size() + radius::kHeaderSize > radius::kMaxPacketSize) return;
    size_t length = body.size() + radius::kHeaderSize;
    packet = std::string(1, input[0]) + char(42) + char(length >> 8) + char(length & 0xff) +
             std::string(reinterpret_cast<const char*>(request.data() + 4), 16) + body;
    crypto::HmacMd5 mac(secret.length(), secret.data());
    mac.update(int(packet.size()), packet.data());
    unsigned char messageAuthenticator[16];
    mac.final(messageAuthenticator, sizeof messageAuthenticator);
    packet.replace(packet.size() - 16, 16, reinterpret_cast<const char*>(messageAuthenticator), 16);
    crypto::Md5 md5;
    md5.update(int(packet.size()), packet.data());
    md5.update(secret.length(), secret.data());
    unsigned char digest[16];
    md5.final(digest, sizeof digest);
    packet.replace(4, 16, reinterpret_cast<const char*>(digest), 16);
  }
  intText::RadiusAnswer answer;
  bool ok = intText::checkRadiusAnswer(reinterpret_cast<const unsigned char*>(packet.data()),
                                       int(packet.size()), request, secret, &answer);
  if (!sign) {
    if (ok) abort();
    return;
  }
  int code = uint8_t(input[0]);
  bool validCode = code == radius::kAccessAccept || code == radius::kAccessReject ||
                   code == radius::kAccessChallenge;
  std::string reply, state;
  bool hasReply;
  if (!validCode || !expectedAttributes(attrs, reply, hasReply, state)) return;
  if (!ok || answer.code != code) abort();
  if (hasReply) {
    // A text that is not UTF-8 is repaired for the viewer; one with a NUL
    // ends there.
    if (answer.replyMessage.isNull()) abort();
    if (plat::isValidUtf8(reply.data(), reply.data() + reply.size()) &&
        reply.find('\0') == std::string::npos && reply != answer.replyMessage.c_str())
      abort();
  } else if (!answer.replyMessage.isNull()) {
    abort();
  }
  if (std::string(reinterpret_cast<const char*>(answer.state.data()),
                  size_t(answer.state.length())) != state)
    abort();
}

// A finished request with a JSON answer.
class Answered : public http::HttpRequest {
 public:
  explicit Answered(const std::string& body) : body_(new plat::MBuf<unsigned char>(bytes(body))) {
    headers_[plat::String("Content-Type")] = plat::String("application/json");
  }
  void setTimeout(int) override {}
  void setBasicAuth(const char*, const char*) override {}
  void setMaxResponseSize(int) override {}
  void setHeader(const char*, const char*) override {}
  void setBody(const char*, const plat::MBuf<unsigned char>&) override {}
  void closeIfNewConnection() override {}
  void start(http::HttpCallback*) override {}
  unsigned state() const override { return kComplete; }
  const char* url() const override { return "https://api.test/auth/v2/preauth"; }
  const char* method() const override { return "POST"; }
  const plat::MBuf<unsigned char>& requestBody() const override { return empty_; }
  const http::HttpHeaderMap& requestHeaders() const override { return none_; }
  plat::Time startTime() const override { return -1; }
  plat::Time connectTime() const override { return -1; }
  plat::Time sendTime() const override { return -1; }
  plat::Time endTime() const override { return -1; }
  int status() const override { return 200; }
  const http::HttpHeaderMap& responseHeaders() const override { return headers_; }
  plat::SharedPtr<plat::MBuf<unsigned char>> responseBody() const override { return body_; }
  int progress(int* total) const override {
    *total = body_->length();
    return body_->length();
  }

 private:
  plat::SharedPtr<plat::MBuf<unsigned char>> body_;
  plat::MBuf<unsigned char> empty_;
  http::HttpHeaderMap headers_, none_;
};

void duoAnswer(bool allDevices, const std::string& body) {
  Answered request(body);
  fuzz::refusalIsFine([&] {
    plat::SharedPtr<plat::JsonObject> response = intText::duoAnswer(request);
    intText::duoOptionalText(*response, "result");
    intText::duoOptionalText(*response, "status_msg");
    intText::DuoMethods m =
        intText::duoMethodsFor(response->getOptionalArray("devices"),
                               allDevices ? intText::kDuoAllDevices : intText::kDuoBestDevice);
    if (m.devices.size() != m.factors.size() || m.texts.size() != m.factors.size()) abort();
    unsigned seen = 0;
    for (uint32_t f : m.factors) {
      if (f > intText::kDuoPhone) abort();
      if (!allDevices && (seen & (1u << f))) abort();
      seen |= 1u << f;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    duoAnswer(data[0] & 2, rest);
  else
    radiusAnswer(data[0] & 2, rest);
  return 0;
}
