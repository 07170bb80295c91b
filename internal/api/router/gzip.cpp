/*
 * Compresses answers with zlib, either whole or piece by piece. A GzipEncoder owns one deflate
 * stream: Add may be called many times, then Finish ends it. CompressAnswer and CompressStream
 * make the same choice through MayCompress; the first replaces the body itself, the second hands
 * the caller an encoder to feed and finish.
 */
#include "internal/api/router/gzip.hpp"

#include <strings.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace vyr::api {

// Kept on the heap because zlib's internal state points back at its z_stream, which therefore must
// not change its address.
struct GzipEncoder::State {
  z_stream z{};
  bool open = false;
};

GzipEncoder::GzipEncoder() : state_(std::make_unique<State>()) {
  // 15 + 16: a gzip wrapper around the deflate stream; level 6 is zlib's usual trade.
  if (deflateInit2(&state_->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot start the encoder");
  }
  state_->open = true;
}

GzipEncoder::~GzipEncoder() {
  if (state_->open) deflateEnd(&state_->z);
}

namespace {

// Feeds `in` to deflate and collects the output through a fixed buffer. A full buffer may mean
// that more output is pending, so the loop goes on until a call leaves room; with Z_FINISH it must
// also see Z_STREAM_END.
std::string run(z_stream& z, std::string_view in, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only says that a call could make no progress, and the stream
    // stays usable.
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: encoder failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  return out;
}

}  // namespace

std::string GzipEncoder::Add(std::string_view chunk) {
  // Without this, an empty chunk could still put out the bytes of a flush marker.
  if (chunk.empty()) return {};
  return run(state_->z, chunk, Z_SYNC_FLUSH);
}

// Ends the stream for good: an Add of more bytes afterwards makes deflate report Z_STREAM_ERROR,
// and run throws.
std::string GzipEncoder::Finish() { return run(state_->z, {}, Z_FINISH); }

std::string Gzip(std::string_view body) {
  GzipEncoder gz;
  std::string out = gz.Add(body);
  out += gz.Finish();
  return out;
}

// Checks the list item by item. For "br, gzip; q=0.5", "br" is skipped, " gzip" is trimmed and
// matches, and the weight 0.5 is above zero, so the result is true.
bool AcceptsGzip(const Request& req) {
  auto value = req.header("Accept-Encoding");
  if (!value) return false;
  std::string_view rest(*value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    const std::string name(coding);
    if (::strcasecmp(name.c_str(), "gzip") != 0 && ::strcasecmp(name.c_str(), "x-gzip") != 0 && name != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    auto q = params.find("q=");
    if (q == std::string_view::npos) q = params.find("Q=");
    if (q == std::string_view::npos) return true;
    const std::string weight(params.substr(q + 2));
    // strtod stops at the first character that is not part of the number and gives 0 when there is
    // none, so an unreadable weight counts as a refusal.
    return std::strtod(weight.c_str(), nullptr) > 0;
  }
  return false;
}

namespace {

// Sets Vary on a JSON answer of our own; true when it is one and the client accepts gzip.
bool MayCompress(const Request& req, Response& resp) {
  auto type = resp.header("Content-Type");
  if (!type || type->rfind("application/json", 0) != 0) return false;
  // An answer that already carries an encoding must not be encoded a second time.
  if (resp.header("Content-Encoding")) return false;
  // Set before the client's wishes are looked at, because a cache must also know that the
  // uncompressed form is just one of two.
  resp.set("Vary", "Accept-Encoding");
  return AcceptsGzip(req);
}

}  // namespace

void CompressAnswer(const Request& req, Response& resp, std::size_t minBytes) {
  // MayCompress has to run first: a body below the limit still needs its Vary header.
  if (!MayCompress(req, resp) || resp.sentBody().size() < minBytes) return;
  resp.body = resp.shared ? resp.shared->gzipped : Gzip(resp.body);
  // sentBody prefers `shared`, so leaving it set would send the plain bytes under a gzip header.
  resp.shared.reset();
  resp.set("Content-Encoding", "gzip");
}

std::unique_ptr<GzipEncoder> CompressStream(const Request& req, Response& resp) {
  if (!MayCompress(req, resp)) return nullptr;
  auto gz = std::make_unique<GzipEncoder>();
  resp.set("Content-Encoding", "gzip");
  return gz;
}

}  // namespace vyr::api
