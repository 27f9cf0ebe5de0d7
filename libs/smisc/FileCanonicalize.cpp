#include "libs/smisc/FileCanonicalize.h"

#include "kqcore/base/kqutil/FileConfig.h"
#include "kqcore/base/plat/Exception.h"
#include "kqcore/base/plat/LogSrc.h"

namespace smisc {

namespace {

plat::LogSrc vlog("FileCanonicalize");

}  // namespace

FileCanonicalize::FileCanonicalize(const char* path) : path_(path) {
  // Alias names stay as they are: moving them is the point.
  kqutil::FileConfig::readFile(path, values_, nullptr);
}

FileCanonicalize::~FileCanonicalize() {
  if (!modified_) return;
  try {
    kqutil::FileConfig::writeFile(path_, values_, 0);
  } catch (plat::Exception& e) {
    vlog.error("Cannot rewrite %s: %s", path_.c_str(), e.str());
  }
}

bool FileCanonicalize::getValue(const char* name, plat::String* out) {
  auto it = values_.find(plat::String(name));
  if (it == values_.end()) return false;
  *out = it->second;
  return true;
}

void FileCanonicalize::setValue(const char* name, const char* value) {
  values_[plat::String(name)] = plat::String(value);
  modified_ = true;
}

void FileCanonicalize::removeValue(const char* name) {
  // The map compares names ignoring case, so one erase takes every spelling.
  if (values_.erase(plat::String(name))) modified_ = true;
}

void canonicalizePreferenceFile(const char* path) {
  try {
    FileCanonicalize file(path);
    plat::Configuration::global().canonicalize(file);
  } catch (plat::Exception&) {
    // No file, or one that cannot be read: nothing to rewrite.
  }
}

}  // namespace smisc
