// Start-up and shutdown of the sensor agent: it learns its checks from the
// control server or the shared database, runs them on their intervals and
// delivers every result over NATS, the control server's HTTP ingest or
// straight into the database. cmd/sensor/main.cc only calls Run.
//
// Start-up reads the environment once, picks one metric transport and at
// most one check source, starts configuration sync, the optional gossip
// node and the scheduler, then waits for SIGINT or SIGTERM. Everything that
// runs hangs off one root context; the first signal cancels it, and shutdown
// stops the scheduler (waiting for its check tasks), waits for the sync and
// gossip threads, and closes the publisher, the legacy buffer and the
// database pool, in that order. A signal during start-up ends its waits (the
// database, a buffer file that another process holds: logged once) and the
// program closes what it opened and ends as after any shutdown.
#pragma once

namespace bc::sensorapp {

// Runs the program; gives the exit status: 0 after an orderly shutdown (or
// -version, -help), 2 for a bad command line. Start-up faults end the
// process at once with status 1.
int Run(int argc, char** argv);

}  // namespace bc::sensorapp
