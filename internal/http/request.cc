#include "http/request.h"

#include "base/json.h"
#include "base/strings.h"

namespace bc::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> UnescapeQuery(std::string_view s) { return Unescape(s, true); }

std::string Request::Header(std::string_view name) const {
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return std::string(it->value());
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = UnescapeQuery(item.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto val = UnescapeQuery(item.substr(eq + 1));
    if (!val) continue;
    return val;
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view name) const {
  return QueryValue(name).value_or(std::string());
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto it = msg.find(bhttp::field::cookie); it != msg.end() && it->name() == bhttp::field::cookie;
       ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view val = TrimSpace(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::Value(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return std::string(it->value());
}

void Response::JSONText(int code, std::string json) {
  status = code;
  headers.set(bhttp::field::content_type, kJSONContentType);
  body = std::move(json);
}

void Response::JSON(int code, const nlohmann::json& value) { JSONText(code, DumpJson(value)); }

void Response::Error(int code, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Str("error", message).EndObject();
  JSONText(code, w.Take());
}

void Response::Status(int code) {
  status = code;
  body.clear();
}

void Response::Text(int code, std::string_view content_type, std::string text) {
  status = code;
  headers.set(bhttp::field::content_type, content_type);
  body = std::move(text);
}

bool Response::BeginStream() {
  if (!stream_ || stream_begun_ || stream_aborted_) return false;
  if (status == 0) status = 200;
  stream_begun_ = true;
  if (stream_->Begin(*this)) return true;
  stream_aborted_ = true;
  return false;
}

bool Response::WriteStream(std::string_view data) {
  if (!stream_begun_ || stream_aborted_) return false;
  if (data.empty() || stream_->Write(data)) return true;
  stream_aborted_ = true;
  return false;
}

bool Response::WriteStream(std::shared_ptr<const std::string> data) {
  if (!stream_begun_ || stream_aborted_) return false;
  if (data->empty() || stream_->Write(std::move(data))) return true;
  stream_aborted_ = true;
  return false;
}

void Response::Reset(int code) {
  status = code;
  body.clear();
  headers.erase(bhttp::field::content_type);
  take_over_ = nullptr;
}

bool BindOptionalJSON(Request& req, Response& res, nlohmann::json& out) {
  out = nullptr;
  auto parsed = ParseJson(req.Body());
  if (!parsed) {
    if (!parsed.error().Is(ErrJsonTooDeep())) return true;
    res.Error(400, "invalid request body: " + parsed.error().Message());
    return false;
  }
  if (parsed->is_object()) out = std::move(*parsed);
  return true;
}

bool BindJSON(Request& req, Response& res, nlohmann::json& out,
              std::initializer_list<std::string_view> required) {
  const std::string& body = req.Body();
  if (TrimSpace(body).empty()) {
    res.Error(400, "invalid request body: EOF");
    return false;
  }
  auto parsed = ParseJson(body);
  if (!parsed) {
    res.Error(400, parsed.error().Is(ErrJsonTooDeep())
                       ? "invalid request body: " + parsed.error().Message()
                       : std::string("invalid request body: malformed JSON"));
    return false;
  }
  nlohmann::json& doc = *parsed;
  if (!doc.is_object()) {
    res.Error(400, "invalid request body: expected a JSON object");
    return false;
  }
  for (std::string_view key : required) {
    auto it = doc.find(key);
    bool missing = it == doc.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
    if (missing) {
      res.Error(400, "invalid request body: " + std::string(key) + " is required");
      return false;
    }
  }
  out = std::move(doc);
  return true;
}

}  // namespace bc::http
