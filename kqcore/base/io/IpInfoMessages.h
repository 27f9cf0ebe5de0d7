// The message catalogue of the io library: keys beginning with "io_" with
// German, English, Spanish, French and Portuguese texts.
#pragma once

namespace io {

// Adds the catalogue to the process message catalogue on the first call;
// later calls only count. Returns the number of calls so far. Every source
// file that shows or declares an io text calls it from a static initialiser.
int registerIoMessages();

}  // namespace io
