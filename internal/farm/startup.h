// The farm program's start-up and shutdown: options, configuration file and
// environment, the serving task, and the wait for SIGINT or SIGTERM.
//
// Exit status: 0 after an orderly shutdown (or -version, -help), 1 when the
// configuration cannot be loaded or serving fails (the port is taken), 2 for
// a bad command line. Every log line begins with "farm: ".
#pragma once

namespace bc::farm {

int Run(int argc, char** argv);

}  // namespace bc::farm
