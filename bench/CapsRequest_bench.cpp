// One capability request (a JSON body, Basic credentials, the connection
// kept alive) through hostedremoteaccess::CapsRequest, against the same
// request made directly with the HTTP client of the same cloud client, in
// the same run, both to one small HTTPS responder on loopback inside this
// program (threads serving TLS with mbedtls directly, one per connection).
#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AlternatingRuns.h"
#include "kqcore/base/http/HttpClient.h"
#include "kqcore/base/http/HttpRequest.h"
#include "kqcore/base/io/FdSelectManager.h"
#include "kqcore/base/os/AppInfo.h"
#include "kqcore/libs/ssl/SslTestUtil_test.h"
#include "kqcore/libs/ssl/SslTrustManager.h"
#include "libs/hosted/HostedClient.h"
#include "libs/hosted/HostedRequestContext.h"
#include "libs/hostedremoteaccess/CapsClient.h"
#include "libs/hostedremoteaccess/CapsRequest.h"
#include "libs/hostedremoteaccess/CapsUrlSource.h"

namespace {

// The body is exactly 27 bytes, which Content-Length has to match: the connection stays open after
// the answer, so that length alone tells the client where the answer ends. Change both together.
const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
    "Connection: keep-alive\r\n\r\n{\"serverId\":\"srv-1\",\"ok\":1}";

// Answers every request on a connection with kAnswer until the peer closes.
class Responder {
 public:
  // By the time this returns, the socket is listening and port_ is known, so url() can be used at
  // once. Any set-up failure aborts the program, since no benchmark could run without the
  // responder.
  Responder() {
    ssltest::Pki& pki = ssltest::Pki::instance();
    mbedtls_x509_crt_init(&cert_);
    mbedtls_pk_init(&key_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_ssl_config_init(&conf_);
    // Parsing a second file into cert_ appends to its chain, so san.pem stays first as the
    // server's own certificate and inter.pem follows as the issuer sent with it in the handshake.
    // Swapping the two would pair san.key with the wrong certificate.
    if (mbedtls_x509_crt_parse_file(&cert_, pki.path("san.pem").c_str()) != 0 ||
        mbedtls_x509_crt_parse_file(&cert_, pki.path("inter.pem").c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key_, pki.path("san.key").c_str(), nullptr) != 0 ||
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
      abort();
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    if (mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) != 0) abort();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // reads the chosen port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
    // Started last, because acceptLoop uses listenFd_ and the serving threads it makes use conf_
    // with its certificate, key and generator.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Responder() {
    // Set before the shutdown below wakes accept4, so that a connection accepted in the meantime
    // is closed by acceptLoop instead of getting a thread.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, nothing adds to fds_ or connections_ any more, which is why the
    // threads can be joined further down without holding mutex_.
    acceptor_.join();
    ::close(listenFd_);
    {
      std::lock_guard<std::mutex> l(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    // Freed only after every serving thread is joined, as their TLS contexts point to conf_, and
    // conf_ in turn points to the generator, the key and the certificate chain.
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crt_free(&cert_);
  }
  std::string url(const char* path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Runs until accept4 fails, which the destructor brings about by shutting the listening
      // socket down; any other accept error ends the loop too.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Held over both additions, so the descriptor and the thread that owns it are recorded
      // together.
      std::lock_guard<std::mutex> l(mutex_);
      fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Runs on its own thread with a blocking socket and closes fd itself at the end. Each pass of
  // the main loop either answers one complete request already in the buffer or reads more bytes.
  void serve(int fd) {
    mbedtls_net_context net;
    net.fd = fd;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    if (mbedtls_ssl_setup(&ssl, &conf_) == 0) {
      mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
      int r;
      while ((r = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ ||
             r == MBEDTLS_ERR_SSL_WANT_WRITE) {
      }
      std::string buffer;
      unsigned char chunk[4096];
      // r still holds the handshake result here, so a failed handshake skips the loop and goes
      // straight to the clean-up.
      while (r == 0) {
        size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t want = end + 4;
          const char* cl = strcasestr(buffer.c_str(), "\r\nContent-Length:");
          // 17 is the length of the searched text, line break included, so atoi starts at the
          // value and skips the space. A match past the end of the headers lies in the body and is
          // ignored. With the blank line found at offset 200 and a 68-byte body, want is 204 + 68
          // = 272.
          if (cl && size_t(cl - buffer.c_str()) < end) want += size_t(std::atoi(cl + 17));
          if (buffer.size() >= want) {
            // Only the answered request is removed; bytes of a following one stay for the next
            // pass.
            buffer.erase(0, want);
            if (mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(kAnswer),
                                  sizeof kAnswer - 1) != int(sizeof kAnswer - 1))
              break;
            // Looks at the buffer again before reading, since a blocking read could wait for ever
            // if the next request had already arrived whole.
            continue;
          }
        }
        // The thread waits here between requests. A closing peer, an error or the destructor's
        // shutdown gives zero or less and ends the connection.
        int n = mbedtls_ssl_read(&ssl, chunk, sizeof chunk);
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (n <= 0) break;
        buffer.append(reinterpret_cast<char*>(chunk), size_t(n));
      }
    }
    mbedtls_ssl_free(&ssl);
    ::close(fd);
  }

  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_ssl_config conf_;
  int listenFd_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the acceptor reads it without the lock.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> connections_;
};

// Supplies the cloud client with a fixed operation id and a trust manager built from the test root
// alone, which is what the responder's chain has to lead up to.
class BenchContext : public hosted::HostedRequestContext {
 public:
  BenchContext()
      : trust_(ssl::SslTrustManager::create(ssltest::Pki::instance().lookup({"root"}))) {}
  Credentials requestCredentials() const override {
    Credentials c;
    c.businessOperationId = "5a0c9b51-1d1e-4f7c-9d55-7f7c3c2f0b10";
    return c;
  }
  ssl::SslTrustManager* vendorTrustManager() const override { return trust_.get(); }
  // The getters return references, so the empty buffer is a member that lives as long as the
  // context.
  const plat::MBuf<unsigned char>& tlsClientCertificate() const override { return none_; }
  const plat::MBuf<unsigned char>& tlsClientKey() const override { return none_; }

 private:
  std::unique_ptr<ssl::SslTrustManager> trust_;
  plat::MBuf<unsigned char> none_;
};

// One completion flag for both kinds of request; the overloads differ in the type of the request
// pointer. Success sets done, which ends the wait in the benchmark, and failure aborts, so a
// broken request neither hangs the loop nor yields a figure.
struct Done : http::HttpCallback, hostedremoteaccess::CapsRequestCallback {
  bool acceptStatus(http::HttpRequest*, int status) override { return status == 200; }
  void requestComplete(http::HttpRequest*) override { done = true; }
  void requestFailed(http::HttpRequest*, const plat::Exception& e) override { fail(e); }
  void requestComplete(hostedremoteaccess::CapsRequest*, plat::MBuf<unsigned char>&&,
                       const char*) override {
    done = true;
  }
  void requestFailed(hostedremoteaccess::CapsRequest*, const hosted::HostedException& e) override {
    fail(e);
  }
  bool acceptStatus(hostedremoteaccess::CapsRequest*, int status) override { return status == 200; }
  void requestRetrying(int) override {}
  static void fail(const plat::Exception& e) {
    fprintf(stderr, "request failed: %s\n", e.str());
    abort();
  }
  bool done = false;
};

void BM_CapsRequest(benchmark::State& state) {
  os::AppInfo::setApp("capsbench");
  // Declared before the loop and the clients, hence destroyed after them, when they no longer need
  // the server.
  Responder responder;
  io::FdSelectManager loop;
  hosted::HostedClient client(plat::SharedPtr<hosted::HostedRequestContext>(new BenchContext),
                              nullptr);
  plat::StringMap lists;
  // The listed address has no path, because CapsRequest is given the path separately, whereas the
  // direct request takes the full URL.
  lists[plat::String(hostedremoteaccess::CapsClient::keyName(
      hostedremoteaccess::CapsClient::kDirectoryKey))] = plat::String(responder.url("").c_str());
  hostedremoteaccess::CapsUrlListFactory sources(lists, 600);
  hostedremoteaccess::CapsClient caps(client, sources, 600);

  const char* json = R"({"name": "box", "groupNames": ["A", "B"], "refreshPrincipal": false})";
  plat::MBuf<unsigned char> body(reinterpret_cast<const unsigned char*>(json),
                                 int(std::strlen(json)));
  const std::string url = responder.url("/directory/1.0/servers/srv-1");
  auto run = [&](Done& d) {
    while (!d.done) loop.processEvents(1000);
  };
  // Must send the same method, path, credentials and body as viaCaps below, or the ratio compares
  // different work. The callback and the request both live until run() has seen the completion.
  auto direct = [&] {
    Done d;
    std::unique_ptr<http::HttpRequest> r(client.httpClient().createRequest("POST", url.c_str()));
    r->setBasicAuth("srv-1", "secret");
    r->setBody("application/json", body);
    r->start(&d);
    run(d);
  };
  auto viaCaps = [&] {
    Done d;
    hostedremoteaccess::CapsRequest r(caps, hostedremoteaccess::CapsClient::kDirectoryKey,
                                      "/directory/1.0/servers/srv-1", &d, "POST", body);
    r.setBasicCredentials("srv-1", "secret");
    r.start();
    run(d);
  };
  // The connection made and the address recorded before timing.
  direct();
  viaCaps();
  // viaCaps is passed first and direct second, and the counters below rely on that order:
  // firstSeconds() belongs to the caps requests.
  AlternatingTimes t = runAlternating(
      state, [] {}, viaCaps, direct);
  state.counters["caps us/request"] = t.firstSeconds() * 1e6 / double(state.iterations());
  state.counters["direct us/request"] = t.secondSeconds() * 1e6 / double(state.iterations());
  // Above 1 means the caps path is slower: 300 us against 250 us gives 1.2.
  state.counters["caps/direct"] = t.firstSeconds() / t.secondSeconds();
}

}  // namespace

BENCHMARK(BM_CapsRequest)->Unit(benchmark::kMicrosecond);
