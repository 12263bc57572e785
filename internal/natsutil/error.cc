#include "natsutil/error.h"

#include <string>
#include <string_view>

namespace bc::natsutil {

Error NatsError(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text == nullptr || *text == '\0') return Error::New(natsStatus_GetText(s));
  std::string_view t = text;
  if (t.starts_with('(')) {
    if (auto end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return Error::New(std::string(t));
}

}  // namespace bc::natsutil
