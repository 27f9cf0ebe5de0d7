// Destinations, options, PPD files and printing a file, over the client library.
#include <strings.h>
#include <unistd.h>

#include "libs/print/CupsApi.h"
#include "libs/print/CupsBindings.h"

namespace print {

using namespace cupslib;

namespace {

const char* lastErrorText() {
  // The library's own text can carry the server's message; the fallback knows just the general
  // text for the status code.
  if (has_cupsLastErrorString()) return cupsLastErrorString()();
  // Qualified because the binding cupsLastError takes no arguments either, and a plain call would
  // be ambiguous.
  return print::ippErrorString(print::cupsLastError());
}

}  // namespace

int cupsGetDests(CupsDest** dests) {
  return cupslib::cupsGetDests()(dests);
}

void cupsFreeDests(int count, CupsDest* dests) {
  cupslib::cupsFreeDests()(count, dests);
}

CupsDests::CupsDests() {
  count_ = print::cupsGetDests(&dests_);
}

CupsDests::~CupsDests() {
  if (dests_) print::cupsFreeDests(count_, dests_);
}

std::string CupsDests::defaultName() const {
  // A null name asks the library for the entry marked as default.
  auto* d = static_cast<CupsDest*>(cupsGetDest()(nullptr, nullptr, count_, dests_));
  if (!d && count_ > 0) d = dests_;
  return d && d->name ? d->name : "";
}

const CupsDest* CupsDests::find(const char* name) const {
  // The result points into the list and dies with this object. The null instance selects the entry
  // without one.
  return static_cast<CupsDest*>(cupsGetDest()(name, nullptr, count_, dests_));
}

const CupsDest* CupsDests::at(int index) const {
  return index >= 0 && index < count_ ? dests_ + index : nullptr;
}

void CupsDests::setDefault(const char* name) {
  // Runs through the whole list even after a match, so that an earlier default is cleared. A null
  // or unknown name leaves no default at all.
  for (int i = 0; i < count_; i++) {
    CupsDest& d = dests_[i];
    bool want = name && d.name && strcasecmp(d.name, name) == 0;
    if (want && !d.isDefault) cupsLog().debug("set %s as default", d.name);
    if (!want && d.isDefault) cupsLog().debug("unset %s as default", d.name);
    d.isDefault = want;
  }
}

CupsOptions::~CupsOptions() {
  if (options_) cupsFreeOptions()(count_, options_);
}

void CupsOptions::add(const char* name, const char* value) {
  // The library may move the array when it grows, so pointer and count are both updated. A name
  // that is already set gets the new value instead of a second entry.
  count_ = cupsAddOption()(name, value, count_, &options_);
}

void CupsOptions::addAll(const CupsDest& dest) {
  for (int i = 0; i < dest.numOptions; i++) add(dest.options[i].name, dest.options[i].value);
}

const char* CupsOptions::get(const char* name) const {
  return cupsGetOption()(name, count_, options_);
}

CupsPpd::CupsPpd(const char* queue) {
  const char* file = cupsGetPPD()(queue);
  if (!file) throw cups::PrintFailed("Failed to get PPD file for printer '%s'", queue);
  // Copied because the library reuses its buffer for the name at the next cupsGetPPD call.
  file_ = file;
  ppd_ = ppdOpenFile()(file);
  if (!ppd_) {
    // The destructor does not run when a constructor throws, so the fetched file is deleted here.
    unlink(file_.c_str());
    throw cups::PrintFailed("Failed to open PPD file '%s' for printer '%s'", file_.c_str(), queue);
  }
}

CupsPpd::~CupsPpd() {
  ppdClose()(ppd_);
  unlink(file_.c_str());
}

float CupsPpd::pageLength(const char* size) const {
  // Gives 0 for a size the PPD does not have.
  return ppdPageLength()(ppd_, size);
}

float CupsPpd::pageWidth(const char* size) const {
  return ppdPageWidth()(ppd_, size);
}

void printFile(const char* queue, const char* path, const char* title, const char* format,
               bool fitToPage) {
  CupsDests dests;
  const CupsDest* dest = dests.find(queue);
  if (!dest) {
    cupsLog().error("printFile: unknown printer '%s'", queue);
    throw cups::PrintFailed("Failed to print '%s' to unknown printer '%s'", path, queue);
  }
  CupsOptions options;
  // The queue's options go in first so that the caller's format and fitting replace them: a stored
  // document-format loses to the one passed in.
  options.addAll(*dest);
  if (format) options.add("document-format", format);
  if (fitToPage) options.add("fitplot", "true");
  int job = cupsPrintFile()(queue, path, title, options.count(), options.options());
  // Job numbers start at 1; 0 means CUPS took no job, and the reason must be read before another
  // CUPS call changes it.
  if (job == 0)
    throw cups::PrintFailed("Failed to print '%s' to printer '%s': %s", path, queue,
                            lastErrorText());
}

}  // namespace print
