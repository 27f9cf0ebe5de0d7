/*
 * Carries one HTTP/1.1 request over a pooled connection, driven by the event loop. start() obtains
 * a connector from the client's pool, connected() takes over its connection and sends the headers
 * and as much of the body as fits, and ioWritable() sends the rest. ioReadable() runs the step
 * held in reader.stateFn, headers first, then a fixed or chunked body, until no step is left.
 * Errors on the way go through fail(), which leaves the report to the timer, while connectFailed()
 * reports at once. The callback pointer is cleared before it is called, so one start gives one
 * outcome.
 */
#include "kqcore/base/http/native/NativeHttpRequest.h"

#include <cstring>
#include <memory>

#include "kqcore/base/http/HttpError.h"
#include "kqcore/base/http/UserAgent.h"
#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/base/plat/Base64.h"
#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/LogSrc.h"
#include "kqcore/base/plat/NumParse.h"
#include "kqcore/base/plat/TypedParameters.h"

namespace http {

namespace {

plat::LogSrc logSrc("HttpRequest");

// Read when a request is constructed, so a change affects only later requests;
// setMaxResponseSize() overrides it for a single one.
plat::IntParameter maxResourceSize("_HttpMaxResourceSize",
                                   "Largest response body an HTTP request accepts, in bytes",
                                   1073741824, false, nullptr, 0, 2147483647);

// Headers the request writes itself: a caller's value would change how the
// body is framed, or hand proxy credentials to the origin server.
bool isManagedHeader(const char* name) {
  return strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Transfer-Encoding") == 0 ||
         strcasecmp(name, "Proxy-Authorization") == 0;
}

}  // namespace

NativeHttpRequest::NativeHttpRequest(NativeHttpClient* client_, const char* url,
                                     const char* hostText, const char* poolKey, const char* path,
                                     const char* query, const char* method)
    : client(client_),
      url_(url),
      poolKey_(poolKey),
      path_(path),
      query_(query),
      method_(method),
      timer(this),
      maxResponseSize(maxResourceSize),
      responseParser(nullptr),
      responseBuffer(0, maxResponseSize) {
  requestHeaders_[plat::String("Host")] = plat::String(hostText);
  requestHeaders_[plat::String("User-Agent")] = userAgent();
  reader.stateFn = &NativeHttpRequest::readHeaders;
}

// Abandons whatever is in progress without calling the callback.
NativeHttpRequest::~NativeHttpRequest() {
  dropIo("request aborted");
  delete error;
}

// Time already used counts against the new limit: with 1000 ms set, 400 left and 3000 asked for,
// 3000 - 1000 + 400 = 2400 ms remain. A negative result fires at once. When `error` is set, the
// timer is already due to report that failure and must not be moved.
void NativeHttpRequest::setTimeout(int ms) {
  if (ms < 0) {
    timer.stop();
  } else if (timer.isArmed() && !error) {
    plat::Time leftMs = timer.getRemaining() / plat::kTimeUnitsPerMs;
    plat::Time next = plat::Time(ms) - timeoutMs + leftMs;
    timer.start(next < 0 ? 0 : int(next));
  }
  timeoutMs = ms;
}

// A null user removes the header; a null password counts as empty.
void NativeHttpRequest::setBasicAuth(const char* user, const char* password) {
  if (!user) {
    auto it = requestHeaders_.find("Authorization");
    if (it != requestHeaders_.end()) requestHeaders_.erase(it);
    return;
  }
  plat::SecureString joined(plat::String::format("%s:%s", user, password ? password : ""));
  plat::SecureString encoded(
      plat::base64Encode(joined.length(), reinterpret_cast<const unsigned char*>(joined.c_str())));
  plat::SecureString value(plat::String::format("Basic %s", encoded.c_str()));
  checkText(isFieldValue(value), "header value");
  requestHeaders_[plat::String("Authorization")] = value;
}

void NativeHttpRequest::setMaxResponseSize(int bytes) {
  maxResponseSize = bytes;
  int buffered = responseBuffer.length();
  // The buffer's limit never falls below what it already holds. With 500 bytes buffered and a new
  // limit of 100 it stays at 500, and the next checkSize() rejects the response.
  responseBuffer.setMaxSize(bytes > buffered ? bytes : buffered);
}

void NativeHttpRequest::setHeader(const char* name, const char* value) {
  checkText(isToken(name), "header name");
  checkText(isFieldValue(value), "header value");
  checkText(!isManagedHeader(name), "header name");
  requestHeaders_[plat::String(name)] = plat::String(value);
}

void NativeHttpRequest::setBody(const char* contentType, const plat::MBuf<unsigned char>& body) {
  checkText(isFieldValue(contentType), "header value");
  requestHeaders_[plat::String("Content-Type")] = plat::String(contentType);
  // Written straight into the map, because setHeader() refuses Content-Length; it must always
  // match the body stored here.
  requestHeaders_[plat::String("Content-Length")] = plat::String::format("%d", body.length());
  body_ = body;
  bodyPos = 0;
}

void NativeHttpRequest::start(HttpCallback* cb) {
  // A request can be started once only, as the state never returns to kCreated.
  PLAT_ASSERT(!callback && cb && state_ == kCreated);
  callback = cb;
  if (timeoutMs >= 0) timer.start(timeoutMs);
  startTime_ = plat::getMonoTime();
  state_ = kConnecting;
  // An origin server's password never crosses the network in the clear.
  const char* auth = findHeader(requestHeaders_, "Authorization");
  if (auth && plat::strStartsWithNoCase(auth, "Basic") && plat::strStartsWith(poolKey_, "http:")) {
    // fail() only arms the timer, so the owner hears of this from the event loop and not from
    // inside start().
    fail(plat::Exception("Refusing to send Basic credentials over plain HTTP"));
    return;
  }
  connector = client->pool().makeConnector(poolKey_, kPoolWaitMs);
  connector->start(this);
}

int NativeHttpRequest::status() const {
  int st = responseParser.status;
  // Valid only once a response's status line has been parsed.
  PLAT_ASSERT(st > 0);
  return st;
}

int NativeHttpRequest::progress(int* total) const {
  if (total) *total = contentLength;
  // On completion the buffer's content moves to responseBody_, so the count must come from there.
  if (responseBody_) return responseBody_->length();
  return responseBuffer.length();
}

// Path "a" and query "x=1" give "/a?x=1"; an empty query adds no "?". For OPTIONS the path "*"
// stands for the whole server and loses its slash.
plat::String NativeHttpRequest::target() const {
  plat::String t = plat::String::format("/%s", encodeTargetPart(path_, false).c_str());
  if (!query_.empty())
    t = plat::String::format("%s?%s", t.c_str(), encodeTargetPart(query_, true).c_str());
  if (method_ == plat::String("OPTIONS") && t == plat::String("/*")) t = plat::String("*");
  return t;
}

void NativeHttpRequest::connected(io::IoConnector* c, io::Io* newIo) {
  // Must be read before the connector is deleted below. Without a start time of at least 1,
  // connectTime_ becomes -1 and closeIfNew has no effect.
  plat::Time began = io::IoPool::connectorStartTime(c);
  connectTime_ = began >= 1 ? began : -1;
  if (connectTime_ >= 1 && closeIfNew)
    requestHeaders_[plat::String("Connection")] = plat::String("close");
  delete connector;
  connector = nullptr;
  io = newIo;
  io->setHandler(this, true);
  responseParser.setInput(io->in);
  state_ = kSending;
  send();
}

void NativeHttpRequest::send() {
  plat::String t = target();
  logSrc.debug("Issuing request \"%s %s HTTP/1.1\" to %s [%p]", method_.c_str(), t.c_str(),
               poolKey_.c_str(), static_cast<void*>(this));
  // Restarts the timeout, so connecting and the exchange each get the full time.
  if (timeoutMs >= 0) timer.start(timeoutMs);
  try {
    plat::DString block("%s %s HTTP/1.1\r\n", method_.c_str(), t.c_str());
    for (auto& h : requestHeaders_) block.appendf("%s: %s\r\n", h.first.c_str(), h.second.c_str());
    block.append("\r\n");
    sendTime_ = plat::getMonoTime();
    int len = block.length();
    // The header block goes out whole or not at all: one larger than the free output space fails
    // the request before a byte of it is written.
    bool tooLarge = len > io->out->spaceAvailable();
    if (!tooLarge) io->out->writeBytes(block.c_str(), len);
    // The block may hold credentials.
    plat::secureZero(block.data(), size_t(len));
    if (tooLarge) {
      fail(plat::Exception("Headers too large"));
      return;
    }
    writeBody();
  } catch (plat::Exception& e) {
    fail(e);
  }
}

// Writes what fits and remembers the position. With a body of 100 bytes and room for 60, bodyPos
// stops at 60 and bodyPending makes ioWritable() continue with the other 40.
void NativeHttpRequest::writeBody() {
  while (bodyPos < body_.length()) {
    int space = io->out->spaceAvailable();
    if (space <= 0) break;
    int n = body_.length() - bodyPos;
    if (n > space) n = space;
    io->out->writeBytes(body_.data() + bodyPos, n);
    bodyPos += n;
  }
  bodyPending = bodyPos < body_.length();
  io->out->flush();
}

void NativeHttpRequest::ioWritable(io::Io*) {
  if (!bodyPending) return;
  try {
    writeBody();
  } catch (plat::Exception& e) {
    fail(e);
  }
}

void NativeHttpRequest::ioReadable(io::Io*) {
  if (!io || state_ == kFailed || state_ == kRefused) return;
  bool requestClose, responseClose;
  try {
    requestClose = listHasToken(findHeader(requestHeaders_, "Connection"), "close");
    while (reader.stateFn) {
      // False means that more input is needed; stateFn stays set, so the next call resumes with
      // the same step.
      if (!reader.step(this, io->in)) return;
      if (state_ == kFailed || state_ == kRefused) return;
    }
    responseClose = listHasToken(responseParser.getHeader("Connection"), "close");
  } catch (plat::Exception& e) {
    plat::Exception wrapped(0, "Error reading response: %s", e.str());
    // The type is carried over so that the owner can still tell the kind of error under the new
    // text.
    wrapped.setType(e.type());
    fail(wrapped);
    return;
  }
  // A server may answer before the whole body was sent. Such a connection cannot be reused, since
  // its next request would be taken for the rest of this body.
  if (!requestClose && !responseClose && !bodyPending) {
    io::Io* done = io;
    // Cleared before the release, as the pool may give the connection to another request.
    io = nullptr;
    client->pool().releaseIo(poolKey_, done);
  } else {
    dropIo(bodyPending ? "request not fully sent" : "connection closed");
  }
  timer.stop();
  state_ = kComplete;
  endTime_ = plat::getMonoTime();
  responseBody_ = plat::SharedPtr<plat::MBuf<unsigned char>>(new plat::MBuf<unsigned char>);
  responseBuffer.takeBuffer(*responseBody_);
  client->logRequest(this);
  logSrc.debug("Request succeeded: %d [%p]", responseParser.status, static_cast<void*>(this));
  HttpCallback* cb = callback;
  // The callback comes last and no member is used after it, in case the owner deletes the request
  // there.
  callback = nullptr;
  cb->requestComplete(this);
}

bool NativeHttpRequest::readHeaders() {
  responseParser.parse();
  // For other versions the connection is not reused, whatever their own Connection header says.
  if (strcasecmp(responseParser.version, "HTTP/1.1") != 0)
    responseParser.headers[plat::String("Connection")] = plat::String("close");
  state_ = kHeadersReceived;
  int st = responseParser.status;
  if (!callback->acceptStatus(this, st)) {
    fail(HttpError(st));
    // fail() has set kFailed; this replaces it, and handleTimeout() keeps kRefused when it
    // delivers the HttpError.
    state_ = kRefused;
    reader.stateFn = nullptr;
    return false;
  }
  // These answers have no body, even when a HEAD response announces a Content-Length, so reading
  // ends with the headers.
  if ((st >= 100 && st <= 199) || st == 204 || st == 304 || method_ == plat::String("HEAD")) {
    reader.stateFn = nullptr;
    return true;
  }
  // Tested before Content-Length, because chunked framing takes precedence when both are present.
  if (const char* te = responseParser.getHeader("Transfer-Encoding")) {
    if (strcasecmp(trimmed(te), "chunked") != 0)
      throw plat::ExceptionFmt("Unsupported Transfer-Encoding: %s", te);
    reader.stateFn = &NativeHttpRequest::readChunkSize;
    return true;
  }
  if (const char* cl = responseParser.getHeader("Content-Length")) {
    // Stays -1 when the number is malformed or out of range, which leads to the "no length" error
    // below. A body ended only by closing the connection is not accepted either.
    int n = -1;
    try {
      n = plat::parseInt(trimmed(cl), 10, nullptr, 0, INT_MAX);
    } catch (plat::BadNum&) {
    }
    if (n >= 0) {
      checkSize(n);
      contentLength = remaining = n;
      reader.stateFn = &NativeHttpRequest::readFixedBody;
      return true;
    }
  }
  throw plat::Exception("Unsupported response: no length");
}

void NativeHttpRequest::checkSize(int announced) {
  // Only a check: the buffer grows as the bytes arrive, so an announcement
  // alone reserves nothing.
  if (int64_t(responseBuffer.length()) + announced > maxResponseSize)
    throw plat::ExceptionFmt("Maximum body size of %d bytes exceeded", maxResponseSize);
}

// Progress is kept in `remaining`, so the copy survives pauses: if 4 of 10 bytes have arrived they
// are stored, 6 remain, and false asks to be called again.
bool NativeHttpRequest::copyBody() {
  rdr::InStream* in = io->in;
  while (remaining > 0) {
    if (in->nUnread() == 0 && !in->check(false, 1)) return false;
    int n = in->nUnread();
    if (n > remaining) n = remaining;
    responseBuffer.writeBytes(in->getPtr(), n);
    in->skip(n);
    remaining -= n;
    // Moves the checkpoint along with `remaining`, so that bytes already copied are not read a
    // second time.
    in->setCheckpoint();
  }
  return true;
}

bool NativeHttpRequest::readFixedBody() {
  if (!copyBody()) return false;
  reader.stateFn = nullptr;
  return true;
}

bool NativeHttpRequest::readChunkSize() {
  plat::DString line;
  bool hadNul = false;
  try {
    io->in->readLine(line, kMaxChunkLine, &hadNul, false);
  } catch (rdr::StringTooLongException&) {
    throw plat::Exception("Chunk size too long");
  }
  if (hadNul) throw plat::Exception("Chunk size has embedded nul");
  int size;
  try {
    // Chunk sizes are hexadecimal: "1A" announces 26 bytes.
    size = plat::parseInt(line.c_str(), 16, nullptr, 0, INT_MAX);
  } catch (plat::BadNum&) {
    throw plat::Exception("Unsupported chunk size");
  }
  // Counts what earlier chunks have buffered, so the limit holds for the whole body and not per
  // chunk.
  checkSize(size);
  if (size == 0) {
    reader.stateFn = &NativeHttpRequest::readTrailer;
  } else {
    remaining = size;
    reader.stateFn = &NativeHttpRequest::readChunkData;
  }
  return true;
}

bool NativeHttpRequest::readChunkData() {
  if (!copyBody()) return false;
  // Each chunk's data is followed by CR LF, which is not part of the body. If the step is repeated
  // while waiting for them, copyBody() has nothing left to copy.
  uint8_t cr = io->in->readU8();
  uint8_t lf = io->in->readU8();
  if (cr != '\r' || lf != '\n') throw plat::Exception("Invalid chunked encoding");
  reader.stateFn = &NativeHttpRequest::readChunkSize;
  return true;
}

bool NativeHttpRequest::readTrailer() {
  responseParser.parse();
  reader.stateFn = nullptr;
  return true;
}

void NativeHttpRequest::dropIo(const char* reason) {
  delete connector;
  connector = nullptr;
  if (!io) return;
  io::Io* gone = io;
  // Cleared before the pool and the transport are called, so nothing that calls back into the
  // request can drop the same connection twice.
  io = nullptr;
  client->pool().discardIo(gone, reason);
  gone->shutdown(false, false);
}

void NativeHttpRequest::fail(const plat::Exception& e) {
  delete error;
  error = new plat::Exception(e);
  state_ = kFailed;
  bodyPending = false;
  reader.stateFn = nullptr;
  dropIo(e.str());
  // A zero timeout makes handleTimeout() deliver the stored error from the event loop, so callers
  // of fail() can finish without the owner acting in the middle.
  timer.start(0);
}

bool NativeHttpRequest::handleTimeout(plat::Timer*) {
  // Serves both real timeouts and failures stored by fail(); only without a stored error is this a
  // timeout.
  if (!error) error = new plat::Exception("Timed out fetching resource");
  logSrc.debug("Request failed: %s [%p]", error->str(), static_cast<void*>(this));
  dropIo(error->str());
  if (state_ != kRefused) state_ = kFailed;
  endTime_ = plat::getMonoTime();
  HttpCallback* cb = callback;
  plat::Exception* e = error;
  callback = nullptr;
  error = nullptr;
  // Keeps the exception alive during the callback, independently of the request's own members.
  std::unique_ptr<plat::Exception> keep(e);
  if (cb) cb->requestFailed(this, *e);
  return false;
}

void NativeHttpRequest::connectFailed(io::IoConnector*, const plat::Exception& e) {
  // `e` may belong to the connector: copied before the connector goes.
  plat::Exception wrapped(e);
  wrapped.setText(plat::String::format("Error connecting: %s", e.str()));
  state_ = kFailed;
  delete connector;
  connector = nullptr;
  // This failure is reported directly below, so the timer must not report a second one.
  timer.stop();
  logSrc.debug("Request failed: %s [%p]", wrapped.str(), static_cast<void*>(this));
  HttpCallback* cb = callback;
  callback = nullptr;
  if (cb) cb->requestFailed(this, wrapped);
}

void NativeHttpRequest::ioShutdown(io::Io* gone) {
  // The transport deletes itself after this call.
  if (gone == io) {
    // Cleared first so that dropIo(), called by fail(), does not shut down a transport that is
    // already going away.
    io = nullptr;
    client->pool().discardIo(gone, "Io shutdown unexpectedly");
  }
  fail(plat::Exception("Io shutdown unexpectedly"));
}

}  // namespace http
