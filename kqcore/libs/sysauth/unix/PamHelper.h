// The helper program's side of the PAM check messages: one request read
// from the descriptor given on the command line, answered after running
// PAM in this process.
#pragma once

namespace sysauth {

// argv: program, descriptor number, "-mode=Upc" or "-mode=Uac". Returns the
// exit status: 0 when a request was answered, 1 on bad arguments or a
// broken channel.
int runPamHelper(int argc, char** argv);

}  // namespace sysauth
