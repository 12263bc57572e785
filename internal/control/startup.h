// Start-up and shutdown of the control program: settings from the
// environment, the store, the Server, sign-on, the metric consumer, the RPC
// service and gossip; then the wait for a signal or a server failure and the
// ordered shutdown. cmd/control/main.cc only calls Run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bc::control {

// The program's version text.
std::string_view Version();

// A bare whole number stands for ":" followed by it; anything else is used
// trimmed (an empty text stays empty).
std::string NormalizeListenAddr(std::string_view s);

// LDAP_PORT as a whole number, else 636 with TLS and 389 without.
int LDAPPort(std::string_view value, bool use_tls);

// A comma list of addresses, items trimmed, empty items dropped.
std::vector<std::string> ParseSeeds(std::string_view s);

// The allocator settings of the server process, set once at its start
// before any thread: answers of lists build results and bodies of hundreds of
// kilobytes on each worker thread, and by default the allocator hands the
// top of a thread's heap back to the system whenever such a request frees it
// and takes blocks of that size from the system anew, so every request paid
// page faults for memory it had a moment before (a fifth of the server's
// time on the 10,000-device tree). Up to 8 MiB stay with each heap; blocks
// from 4 MiB up still come from and go back to the system directly.
void TuneAllocator();

// Runs the program; gives the exit status. Start-up faults end the process
// at once with status 1, a bad command line with status 2.
int Run(int argc, char** argv);

}  // namespace bc::control
