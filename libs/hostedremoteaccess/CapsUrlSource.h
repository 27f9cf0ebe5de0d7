// Where the addresses of a capability service come from: the signed
// bootstrap configuration lists them under the capability key's name. A
// source hands them out one at a time, never one already tried, always from
// the event loop; the bootstrap information client is one, and
// CapsUrlList gives those of a fixed list.
#pragma once

#include <memory>

#include "kqcore/base/plat/String.h"
#include "kqcore/base/plat/Timer.h"
#include "libs/hosted/HostedException.h"

namespace hostedremoteaccess {

class CapsUrlSourceCallback {
 public:
  // The next address to use.
  virtual void bootstrapInfoReady(const char* url) = 0;
  // No (further) address now.
  virtual void bootstrapInfoFailed(const hosted::HostedException& error) = 0;
  virtual ~CapsUrlSourceCallback() = default;
};

class CapsUrlSource {
 public:
  virtual ~CapsUrlSource() = default;
  // After `delayMs`, exactly one of the callback's operations; `error` (may
  // be null) is what the last address failed with, reported when none is
  // left.
  virtual void fetch(const hosted::HostedException* error, int delayMs) = 0;
  // An address that is never to be handed out.
  virtual void addTried(const char* url) = 0;
  // The longest retry delay of the configuration the addresses came from.
  virtual int maxBackoffSecs() const = 0;
};

class CapsUrlSourceFactory {
 public:
  virtual ~CapsUrlSourceFactory() = default;
  virtual std::unique_ptr<CapsUrlSource> create(const char* keyName,
                                                CapsUrlSourceCallback* callback) = 0;
};

// The addresses of one ";"-separated list, as a configuration parameter
// gives them, in order; when they are used up the last error (else the
// "ConfigPkg" configuration error) is reported.
class CapsUrlList : public CapsUrlSource, private plat::Timer::Callback {
 public:
  CapsUrlList(const char* list, int maxBackoffSecs, CapsUrlSourceCallback* callback);
  ~CapsUrlList() override;

  void fetch(const hosted::HostedException* error, int delayMs) override;
  void addTried(const char* url) override;
  int maxBackoffSecs() const override { return maxBackoffSecs_; }

 private:
  bool handleTimeout(plat::Timer* timer) override;

  std::vector<plat::String> urls_;
  size_t next_ = 0;
  plat::StringSet tried_;
  int maxBackoffSecs_;
  CapsUrlSourceCallback* callback_;
  std::unique_ptr<hosted::HostedException> lastError_;
  plat::Timer timer_;
};

// Lists by key name, such as the parameters of a bootstrap configuration.
class CapsUrlListFactory : public CapsUrlSourceFactory {
 public:
  CapsUrlListFactory(plat::StringMap lists, int maxBackoffSecs)
      : lists_(std::move(lists)), maxBackoffSecs_(maxBackoffSecs) {}
  std::unique_ptr<CapsUrlSource> create(const char* keyName,
                                        CapsUrlSourceCallback* callback) override;
  void set(const char* keyName, const char* list) {
    lists_[plat::String(keyName)] = plat::String(list);
  }

 private:
  plat::StringMap lists_;
  int maxBackoffSecs_;
};

}  // namespace hostedremoteaccess
