// The HTTP/1.1 request exchange over a connection from the client's pool:
// writes the request line, headers and body, reads the answer (a body
// framed by Content-Length or chunked) into memory under a size limit,
// gives the connection back to the pool when it may be reused, and reports
// once to its owner. Failures are delivered from a 0 ms timer, never inside
// the call that found them (a connector failure excepted).
#pragma once

#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/http/HttpHeaderParser.h"
#include "kqcore/base/io/Io.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/plat/Timer.h"
#include "kqcore/base/rdr/MemOutStream.h"
#include "kqcore/base/rdr/StateMachine.h"

namespace http {

class NativeHttpClient;

class NativeHttpRequest : public HttpRequest,
                          public plat::Timer::Callback,
                          public io::IoHandler,
                          public io::IoConnected {
 public:
  static constexpr int kDefaultTimeoutMs = 15000;
  static constexpr int kPoolWaitMs = 2000;
  static constexpr int kMaxChunkLine = 124;

  // Made by NativeHttpClient::createRequest; texts already checked.
  NativeHttpRequest(NativeHttpClient* client, const char* url, const char* hostText,
                    const char* poolKey, const char* path, const char* query, const char* method);
  // Gives up a running request: its connection is closed, no callback.
  ~NativeHttpRequest() override;

  void setTimeout(int ms) override;
  void setBasicAuth(const char* user, const char* password) override;
  void setMaxResponseSize(int bytes) override;
  void setHeader(const char* name, const char* value) override;
  void setBody(const char* contentType, const plat::MBuf<unsigned char>& body) override;
  void closeIfNewConnection() override { closeIfNew = true; }
  void start(HttpCallback* callback) override;

  unsigned state() const override { return state_; }
  const char* url() const override { return url_.c_str(); }
  const char* method() const override { return method_.c_str(); }
  const plat::MBuf<unsigned char>& requestBody() const override { return body_; }
  const HttpHeaderMap& requestHeaders() const override { return requestHeaders_; }
  plat::Time startTime() const override { return startTime_; }
  plat::Time connectTime() const override { return connectTime_; }
  plat::Time sendTime() const override { return sendTime_; }
  plat::Time endTime() const override { return endTime_; }
  int status() const override;
  const HttpHeaderMap& responseHeaders() const override { return responseParser.headers; }
  plat::SharedPtr<plat::MBuf<unsigned char>> responseBody() const override { return responseBody_; }
  int progress(int* total) const override;

  const char* poolKey() const { return poolKey_.c_str(); }
  void setUrl(const char* url) { url_ = plat::String(url); }
  // The request target as sent ("/path?query").
  plat::String target() const;

 protected:
  bool handleTimeout(plat::Timer* timer) override;
  void connected(io::IoConnector* connector, io::Io* io) override;
  void connectFailed(io::IoConnector* connector, const plat::Exception& e) override;
  void ioReadable(io::Io* io) override;
  void ioWritable(io::Io* io) override;
  void ioShutdown(io::Io* io) override;

 private:
  void send();
  void writeBody();
  // Stores the error and reports it from the timer.
  void fail(const plat::Exception& e);
  // Drops the connection (the pool forgets it) and the connector.
  void dropIo(const char* reason);

  // Reader steps.
  bool readHeaders();
  bool readFixedBody();
  bool readChunkSize();
  bool readChunkData();
  bool readTrailer();
  // Refuses an announcement that would take the body past the limit.
  void checkSize(int announced);
  // Moves up to `remaining` available bytes into the body; true when done.
  bool copyBody();

  NativeHttpClient* client;
  plat::String url_, poolKey_, path_, query_, method_;
  HttpCallback* callback = nullptr;
  plat::Timer timer;
  int timeoutMs = kDefaultTimeoutMs;
  int maxResponseSize;
  plat::Time startTime_ = -1, connectTime_ = -1, sendTime_ = -1, endTime_ = -1;
  unsigned state_ = kCreated;
  io::Io* io = nullptr;
  io::IoConnector* connector = nullptr;
  plat::Exception* error = nullptr;
  HttpHeaderMap requestHeaders_;
  plat::MBuf<unsigned char> body_;
  int bodyPos = 0;
  HttpResponseHeaderParser responseParser;
  bool closeIfNew = false;
  bool bodyPending = false;
  // Mutable: its length is read by const progress().
  mutable rdr::MemOutStream responseBuffer;
  plat::SharedPtr<plat::MBuf<unsigned char>> responseBody_;
  rdr::StateMachine<NativeHttpRequest> reader;
  int remaining = 0;
  int contentLength = -1;
};

}  // namespace http
