// The files of one finished job in the uid's spool directory: the job data
// and the job description that names it. They go again with the object
// unless they were handed to the server.
#pragma once

#include <string>
#include <vector>

#include "app/ktvqprintbackend/SpoolDir.h"

namespace backend {

// What the description says about the job.
struct JobInfo {
  std::string printer;  // the CUPS queue
  std::string title;
  int copies = 1;
  std::string format;  // "PDF", "ZRLE" or "PS"
};

// The description of a job whose data is in `dataPath`. Values lose their
// control characters (a line break would start a line of its own) and are
// cut to whole characters of at most 1024 bytes.
std::string jobDescription(const JobInfo& job, const std::string& dataPath);

class JobFiles {
 public:
  // The file names begin with the job id (only letters and digits kept) and
  // end with random hex.
  JobFiles(const SpoolDir& dir, const char* jobId);
  ~JobFiles();
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  // Copies everything readable on `from` into the data file until its end.
  // `cancelled` is asked whenever a read is interrupted.
  void writeData(int from, const JobInfo& job, bool (*cancelled)());
  // Writes the description; returns its path.
  std::string writeDescription(const JobInfo& job);
  // The server has the job: the files stay.
  void keep() noexcept { kept_ = true; }

 private:
  int create(const std::string& name);

  const SpoolDir& dir_;
  std::string base_;
  std::string dataPath_;
  std::vector<std::string> made_;
  bool kept_ = false;
};

}  // namespace backend
