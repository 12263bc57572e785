// The readers of the WS-Management answers of the remote shell (SOAP
// envelopes): the envelope itself with its fault, the ids of a new shell and
// command, and the output streams and state of a Receive. The client
// (client.h) sends the requests and hands each answer's status and body
// here.
//
// Answers come from the remote host: every walk of a document is iterative,
// however deep its elements nest.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.h"
#include "sensor/plugins/winrm/client.h"

namespace bc::plugins::winrm {

// Most output a command may give (stdout and stderr together).
inline constexpr size_t kMaxOutput = 1 << 20;

// The long poll of a Receive ended without output; ask again.
const Error& ErrOperationTimeout();

// The envelope of an answer with HTTP status `status`. Errors: "http error
// 401: Unauthorized", the fault's text ("http error 500: <text>") or
// ErrOperationTimeout for an answer other than 200, "the response is not
// XML".
StatusOr<std::unique_ptr<pugi::xml_document>> ReadEnvelope(long status, std::string_view body);

// The id of the shell that a Create made ("no shell id in the response").
StatusOr<std::string> ReadShellId(const pugi::xml_document& doc);
// The id of the command that a Command started ("no command id in the
// response").
StatusOr<std::string> ReadCommandId(const pugi::xml_document& doc);

// Appends the streams of a Receive's answer to `out`; true once the command
// is done (its exit code then set). Fails when the output grows past
// kMaxOutput.
StatusOr<bool> ReadReceive(const pugi::xml_document& doc, Output& out);

}  // namespace bc::plugins::winrm
