// The local CUPS server, reached through the CUPS client library bound at run
// time: a machine without it runs the server without printing. Every call
// blocks while CUPS answers; main event loop only.
#pragma once

#include <optional>
#include <string>

#include "kqcore/base/plat/Exception.h"

namespace cups {

// Printf-formatted text (at most 256 bytes), type "PrintFailed".
class PrintFailed : public plat::ExceptionFmt {
 public:
  explicit PrintFailed(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace cups

namespace print {

// The library's own structures, only as far as the server reads them.
struct CupsOption {
  char* name;
  char* value;
};
struct CupsDest {
  char* name;
  char* instance;
  int isDefault;
  int numOptions;
  CupsOption* options;
};

// Once per process: every password prompt of the library is answered at once
// with the empty password. Throws plat::DynamicFnLoadFailed without CUPS.
void cupsInit();
// True when the library can be bound.
bool cupsAvailable();

// The queue name CUPS gets for a printer name: it becomes part of an IPP URI,
// so only [A-Za-z0-9_.-] are kept and every other byte becomes "_".
std::string cupsQueueName(const char* name);

// Each returns true when CUPS answered; the IPP status is cupsLastError().
// An empty or null allowed user lets no user print to the queue.
bool cupsAddPrinter(const char* queue, const char* description, const char* ppdPath,
                    const char* deviceId, const char* allowedUser, const char* format);
bool cupsDeletePrinter(const char* queue);
bool cupsSetAllowedUsers(const char* queue, const char* user);
// None when CUPS did not answer or has no such queue.
std::optional<std::string> cupsGetDeviceUri(const char* queue);

int cupsLastError();
const char* ippErrorString(int status);

// The destination list; every list taken is freed with cupsFreeDests.
int cupsGetDests(CupsDest** dests);
void cupsFreeDests(int count, CupsDest* dests);

// Prints a file to a queue with the queue's own options. Throws
// cups::PrintFailed for an unknown queue or a refused job.
void printFile(const char* queue, const char* path, const char* title, const char* format,
               bool fitToPage);

// A destination list held for its lifetime.
class CupsDests {
 public:
  CupsDests();
  ~CupsDests();
  CupsDests(const CupsDests&) = delete;
  CupsDests& operator=(const CupsDests&) = delete;

  int count() const noexcept { return count_; }
  // The default destination's name, else the first one's; empty without any.
  std::string defaultName() const;
  const CupsDest* find(const char* name) const;
  const CupsDest* at(int index) const;
  // Marks `name` (any case) as the default and every other as not.
  void setDefault(const char* name);
  // Writes the list as the calling user's own destinations (root: the
  // system's). Throws cups::PrintFailed when it cannot be written.
  void save() const;

 private:
  int count_ = 0;
  CupsDest* dests_ = nullptr;
};

// An option list, freed with the object.
class CupsOptions {
 public:
  CupsOptions() = default;
  ~CupsOptions();
  CupsOptions(const CupsOptions&) = delete;
  CupsOptions& operator=(const CupsOptions&) = delete;

  void add(const char* name, const char* value);
  void addAll(const CupsDest& dest);
  // Null when the option is not set.
  const char* get(const char* name) const;
  int count() const noexcept { return count_; }
  CupsOption* options() const noexcept { return options_; }

 private:
  int count_ = 0;
  CupsOption* options_ = nullptr;
};

// A queue's PPD fetched from CUPS and opened; closed and its file deleted
// with the object. Throws cups::PrintFailed when it cannot be had.
class CupsPpd {
 public:
  explicit CupsPpd(const char* queue);
  ~CupsPpd();
  CupsPpd(const CupsPpd&) = delete;
  CupsPpd& operator=(const CupsPpd&) = delete;

  // A page size's length and width in points.
  float pageLength(const char* size) const;
  float pageWidth(const char* size) const;

 private:
  std::string file_;
  void* ppd_ = nullptr;
};

}  // namespace print
