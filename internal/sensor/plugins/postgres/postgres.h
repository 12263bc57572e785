// "postgres": connect time of a PostgreSQL server and, optionally, the time
// and numeric answer of a configured query. One connection per run, no pool;
// connect and queries are asynchronous and end with the check's context.
//
// The connection string comes from the sensor's configuration, so the
// agent's own client files are kept out of it: the password file is never
// read and a connection string that names a service is refused.
#pragma once

#include <memory>

#include "sensor/plugin.h"

namespace bc::plugins::postgres {

std::unique_ptr<sensor::Plugin> New();

}  // namespace bc::plugins::postgres
