// HTTP from the other end: the first byte chooses the reader. 0: a response
// head (and a trailer after it); 1: a request head; 2: the answer to a GET
// of the client, heads and bodies (Content-Length, chunked, to the end),
// arriving from its connection; 3: a proxy's answer to CONNECT.
#include <memory>
#include <string>

#include "fuzz/FuzzConn.h"
#include "fuzz/FuzzInput.h"
#include "kqcore/base/http/HttpConnectConnector.h"
#include "kqcore/base/http/HttpHeaderParser.h"
#include "kqcore/base/http/native/NativeHttpClient.h"
#include "kqcore/base/io/FdIo.h"
#include "kqcore/base/io/IoConnector.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/base/rdr/MemInStream.h"

namespace {

// Drives the HTTP readers either straight from memory or over a socket pair. For the connection
// cases, Client or HttpConnectConnector takes the near end, run() plays the remote end by sending
// the input, and Outcome records through its `done` flag that the exchange has finished, which
// stops the loop.
class Client : public http::NativeHttpClient {
 public:
  Client() : NativeHttpClient(nullptr) {}
  // The descriptor is handed out once. A second connection within the same run gets -1 instead of
  // a descriptor that another connector already owns.
  io::IoConnector* makeConnector(const char*, int) override {
    int taken = fd;
    fd = -1;
    return new fuzz::PairConnector(taken);
  }
  int fd = -1;
};

struct Outcome : http::HttpCallback, io::IoConnected {
  // Error statuses are accepted too, so their bodies are read like those of a success.
  bool acceptStatus(http::HttpRequest*, int) override { return true; }
  void requestComplete(http::HttpRequest* r) override {
    done = true;
    r->responseBody();
    r->progress(nullptr);
  }
  void requestFailed(http::HttpRequest*, const plat::Exception&) override { done = true; }
  void connected(io::IoConnector*, io::Io* io) override {
    done = true;
    io->shutdown(false, false);
  }
  void connectFailed(io::IoConnector*, const plat::Exception&) override { done = true; }
  bool done = false;
};

void run(io::FdSelectManager& mgr, fuzz::Pair& pair, const std::string& bytes, Outcome& outcome) {
  pair.feed(mgr, bytes);
  // Closing the sending side gives the reader an end of stream, without which a body that runs to
  // the end of the connection could not complete.
  pair.shutdownWrite();
  // The pass limit ends the run even if no callback ever sets `done`. Each pass also drains what
  // the client sent, so its writes don't stall on a full socket.
  for (int pass = 0; pass < 64 && !outcome.done; pass++) {
    mgr.processEvents(0);
    std::string sink;
    pair.readAvailable(sink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static io::FdSelectManager* mgr = [] {
    os::AppInfo::setApp("httpfuzz");
    return new io::FdSelectManager;
  }();
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  rdr::MemInStream in(bytes.data(), int(bytes.size()));
  switch (data[0] % 4) {
    case 0:
      fuzz::refusalIsFine([&] {
        http::HttpResponseHeaderParser p(&in);
        p.parse();
        p.getHeader("Content-Length");
        // Continues in the same stream where the head stopped, which is how the trailer gets read.
        p.parse();
      });
      break;
    case 1:
      fuzz::refusalIsFine([&] {
        http::HttpRequestHeaderParser p(&in);
        p.parse();
        p.getHeader("Host");
      });
      break;
    case 2: {
      fuzz::Pair pair;
      Outcome outcome;
      Client client;
      // Must be set before the request starts, since makeConnector takes the descriptor from here.
      client.fd = pair.near();
      {
        // The inner scope destroys the request before the client's idle connections are closed,
        // while `outcome`, declared outside it, outlives the request that calls it.
        std::unique_ptr<http::HttpRequest> request(
            client.createRequest("GET", "http://fuzz.test/x?y=1"));
        request->setMaxResponseSize(1 << 20);
        request->start(&outcome);
        run(*mgr, pair, bytes, outcome);
      }
      client.closeIdleConnections();
      fuzz::settle(*mgr);
      break;
    }
    default: {
      fuzz::Pair pair;
      Outcome outcome;
      {
        http::HttpConnectConnector c("target.test", 5900, "127.0.0.1::1",
                                     new io::FdIo(pair.near(), true, false), nullptr);
        c.start(&outcome);
        run(*mgr, pair, bytes, outcome);
      }
      fuzz::settle(*mgr);
      break;
    }
  }
  return 0;
}
