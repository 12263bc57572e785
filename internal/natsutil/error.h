// Errors of the NATS client library as this tree's error values.
#pragma once

#include <nats/nats.h>

#include "base/error.h"

namespace bc::natsutil {

// The error of a failed libnats call. The library keeps the detailed text,
// when there is one, in the calling thread's last error, behind a
// "(file.c:123): " source position, which is left out; without a detailed
// text, the status's own text.
Error NatsError(natsStatus s);

}  // namespace bc::natsutil
