#include "net/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/body_pace.h"

namespace bc::net::httpclient_internal {

using Next = std::function<bool(std::string_view)>;

namespace {

// Decoded bytes handed on at a time. The stages keep their buffers: they
// live on the heap, and the exchanges may run on fibers with small stacks.
constexpr size_t kPiece = 16384;

std::string Unencoding(std::string_view detail) {
  return fmt::format("Error while processing content unencoding: {}", detail);
}

}  // namespace

class BodyDecoder::Stage {
 public:
  explicit Stage(std::string name) : name_(std::move(name)) {}
  virtual ~Stage() = default;

  // Decodes `in` and hands the result to `next`. False once `next` returned
  // false, or on a fault (then `error` is set).
  virtual bool Feed(std::string_view in, const Next& next, std::string& error) = 0;
  // The stream reached its end.
  virtual bool Ended() const = 0;

  const std::string& name() const { return name_; }
  bool received = false;  // Feed has had bytes

 protected:
  std::string AfterEnd() const { return Unencoding(fmt::format("data after the end of the {} stream", name_)); }

 private:
  std::string name_;
};

namespace {

// gzip (a gzip or a zlib stream, told apart by its header) and deflate (a
// zlib stream; when its first bytes are no zlib header, a bare deflate
// stream, after which up to 4 bytes are let pass).
class ZlibStage final : public BodyDecoder::Stage {
 public:
  ZlibStage(std::string name, bool gzip) : Stage(std::move(name)), may_be_bare_(!gzip) {
    ok_ = inflateInit2(&z_, gzip ? MAX_WBITS + 32 : MAX_WBITS) == Z_OK;
  }
  ~ZlibStage() override {
    if (ok_) inflateEnd(&z_);
  }

  bool Feed(std::string_view in, const Next& next, std::string& error) override {
    if (in.empty()) return true;
    received = true;
    if (ended_) return Trailer(in, error);
    if (!ok_) return Fault(error);
    char* buf = buf_;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = kPiece;
      const int rc = inflate(&z_, Z_SYNC_FLUSH);
      const size_t got = kPiece - z_.avail_out;
      if (rc == Z_DATA_ERROR && may_be_bare_ && z_.total_out == 0) {
        may_be_bare_ = false;
        inflateEnd(&z_);
        z_ = z_stream{};
        ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        if (!ok_) return Fault(error);
        trailer_room_ = 4;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        continue;
      }
      // What was decoded before a fault is part of the body read.
      if (got > 0 && !next(std::string_view(buf, got))) return false;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fault(error);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return Trailer(std::string_view(reinterpret_cast<const char*>(z_.next_in), z_.avail_in), error);
      }
      if (got == 0 && rc == Z_BUF_ERROR) return true;  // wants more input
      if (z_.avail_in == 0 && z_.avail_out > 0) return true;  // all taken, all handed on
    }
  }
  bool Ended() const override { return ended_; }

 private:
  bool Fault(std::string& error) const {
    error = Unencoding(z_.msg != nullptr ? z_.msg : "Unknown failure within decompression software.");
    return false;
  }
  bool Trailer(std::string_view rest, std::string& error) {
    if (rest.size() <= trailer_room_) {
      trailer_room_ -= rest.size();
      return true;
    }
    error = AfterEnd();
    return false;
  }

  z_stream z_{};
  char buf_[kPiece];
  bool ok_ = false;
  bool may_be_bare_;
  bool ended_ = false;
  size_t trailer_room_ = 0;
};

class BrotliStage final : public BodyDecoder::Stage {
 public:
  explicit BrotliStage(std::string name)
      : Stage(std::move(name)), st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override {
    if (st_ != nullptr) BrotliDecoderDestroyInstance(st_);
  }

  bool Feed(std::string_view in, const Next& next, std::string& error) override {
    if (in.empty()) return true;
    received = true;
    if (ended_) {
      error = AfterEnd();
      return false;
    }
    if (st_ == nullptr) {
      error = Unencoding("out of memory");
      return false;
    }
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    size_t avail_in = in.size();
    for (;;) {
      uint8_t* next_out = buf_;
      size_t avail_out = kPiece;
      auto r = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const size_t got = kPiece - avail_out;
      if (got > 0 && !next(std::string_view(reinterpret_cast<const char*>(buf_), got))) return false;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        // "_ERROR_FORMAT_PADDING_1" and the like.
        std::string_view code = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_));
        while (code.starts_with("_")) code.remove_prefix(1);
        if (code.starts_with("ERROR_")) code.remove_prefix(6);
        error = Unencoding(fmt::format("broken br stream ({})", code));
        return false;
      }
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        if (avail_in == 0) return true;
        error = AfterEnd();
        return false;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }
  bool Ended() const override { return ended_; }

 private:
  BrotliDecoderState* st_;
  uint8_t buf_[kPiece];
  bool ended_ = false;
};

// A zstd body may hold several frames; it ends with the end of a frame.
class ZstdStage final : public BodyDecoder::Stage {
 public:
  explicit ZstdStage(std::string name) : Stage(std::move(name)), ds_(ZSTD_createDStream()) {
    if (ds_ != nullptr) ZSTD_initDStream(ds_);
  }
  ~ZstdStage() override { ZSTD_freeDStream(ds_); }

  bool Feed(std::string_view in, const Next& next, std::string& error) override {
    if (in.empty()) return true;
    received = true;
    if (ds_ == nullptr) {
      error = Unencoding("out of memory");
      return false;
    }
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{buf_, kPiece, 0};
      const size_t r = ZSTD_decompressStream(ds_, &ob, &ib);
      if (ZSTD_isError(r)) {
        error = Unencoding(ZSTD_getErrorName(r));
        return false;
      }
      frame_done_ = r == 0;
      if (ob.pos > 0 && !next(std::string_view(buf_, ob.pos))) return false;
      if (ib.pos == ib.size && ob.pos < ob.size) return true;
    }
  }
  bool Ended() const override { return frame_done_; }

 private:
  ZSTD_DStream* ds_;
  char buf_[kPiece];
  bool frame_done_ = false;
};

class UnknownStage final : public BodyDecoder::Stage {
 public:
  explicit UnknownStage(std::string name) : Stage(std::move(name)) {}
  bool Feed(std::string_view in, const Next&, std::string& error) override {
    if (in.empty()) return true;
    received = true;
    error = "Unrecognized content encoding type; deflate, gzip, br and zstd are understood";
    return false;
  }
  bool Ended() const override { return true; }
};

}  // namespace

BodyDecoder::BodyDecoder() = default;
BodyDecoder::~BodyDecoder() = default;
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;

void BodyDecoder::AddCodings(std::string_view value) {
  size_t from = 0;
  while (from <= value.size()) {
    size_t comma = value.find(',', from);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = TrimSpace(value.substr(from, comma - from));
    from = comma + 1;
    if (item.empty()) continue;
    if (++count_ > kMaxCodings) return;
    std::string name(item);
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name == "identity" || name == "none") continue;
    if (name == "gzip" || name == "x-gzip") {
      stages_.push_back(std::make_unique<ZlibStage>(name, true));
    } else if (name == "deflate") {
      stages_.push_back(std::make_unique<ZlibStage>(name, false));
    } else if (name == "br") {
      stages_.push_back(std::make_unique<BrotliStage>(name));
    } else if (name == "zstd") {
      stages_.push_back(std::make_unique<ZstdStage>(name));
    } else {
      stages_.push_back(std::make_unique<UnknownStage>("unknown"));
    }
  }
}

bool BodyDecoder::Feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  return FeedDown(stages_.size(), in, out);
}

bool BodyDecoder::FeedDown(size_t n, std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (n == 0) return out(in);
  // Each piece handed on is at most kPiece bytes, whatever it decodes to.
  auto next = [&](std::string_view piece) {
    if (pace_ != nullptr && !pace_->Step()) return false;
    return FeedDown(n - 1, piece, out);
  };
  return stages_[n - 1]->Feed(in, next, error_);
}

std::optional<std::string> BodyDecoder::Finish() const {
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    if ((*it)->received && !(*it)->Ended()) return fmt::format("compressed body ended early ({})", (*it)->name());
  }
  return std::nullopt;
}

}  // namespace bc::net::httpclient_internal
