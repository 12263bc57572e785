// The decoding of an answer's body by the content codings its head names
// (Content-Encoding): gzip and x-gzip (a gzip or zlib stream), deflate (a
// zlib stream, or a bare deflate stream from servers that leave the zlib
// wrapping out), br, zstd, and identity or none, which change nothing. The
// HTTP client decodes bodies here itself rather than through libcurl, which
// takes a compressed stream that stops before its end for a whole body. (A
// transfer coding other than chunked, rare, is still libcurl's to decode.)
//
// A body is read whole only when every compressed stream in it ended, with
// nothing after that end: Finish names a stream that did not. A coding this
// file does not know fails on the first body byte; an empty body passes.
//
// Decoding is paced when a BodyPace is set (see body_pace.h): it is asked
// before each piece that a coding hands on, so the work of one Feed (a few
// hundred bytes may decode to gigabytes) ends with the exchange.
//
// Internal to the HTTP client; include httpclient.h elsewhere.
//
// Thread-safety: one decoder serves one body on one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::net::httpclient_internal {

class BodyPace;

class BodyDecoder {
 public:
  // More codings than this in one answer refuse the answer, as libcurl did.
  static constexpr size_t kMaxCodings = 5;
  // The text of that refusal.
  static constexpr std::string_view kTooManyCodings = "Reject response due to more than 5 content encodings";

  BodyDecoder();
  ~BodyDecoder();
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;

  // Adds the codings of one header value ("gzip, br": gzip applied first),
  // in the order of the head's lines. Empty items are passed over.
  void AddCodings(std::string_view header_value);
  // More than kMaxCodings codings were added; Feed must not run.
  bool TooMany() const { return count_ > kMaxCodings; }
  // No coding that changes the bytes: Feed hands them on as they come.
  bool PassesThrough() const { return stages_.empty(); }

  // Paces the decoding from now on (null: unbounded); not owned.
  void SetPace(BodyPace* pace) { pace_ = pace; }

  // Decodes the next piece of the body, handing the decoded pieces to `out`.
  // False once `out` returned false, the pace stopped the decoding or the
  // body cannot be decoded; error() is set for the last of these only.
  bool Feed(std::string_view in, const std::function<bool(std::string_view)>& out);
  // The failure's text once Feed failed on the body's bytes, else empty.
  const std::string& error() const { return error_; }

  // After the body's last byte: the text for a compressed stream that got
  // bytes but did not reach its end ("compressed body ended early (gzip)"),
  // or nothing.
  std::optional<std::string> Finish() const;

  // One decoding step of the chain (a coding).
  class Stage;

 private:
  // Decodes `in` through stages_[0, n) (from the back) and hands it on.
  bool FeedDown(size_t n, std::string_view in, const std::function<bool(std::string_view)>& out);

  std::vector<std::unique_ptr<Stage>> stages_;  // in the order applied; decoding starts at the back
  size_t count_ = 0;  // codings named, identity included
  std::string error_;
  BodyPace* pace_ = nullptr;
};

}  // namespace bc::net::httpclient_internal
