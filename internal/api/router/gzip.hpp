#pragma once
// gzip for API answers: a whole body at once, or a streamed body chunk by chunk (each chunk
// is flushed, so the client can decode every row sent so far).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/router/http.hpp"

namespace vyr::api {

class GzipEncoder {
 public:
  GzipEncoder();
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // The compressed bytes of `chunk` (the gzip header before the first).
  std::string Add(std::string_view chunk);
  // The last bytes: the end of the stream and its trailer.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `body` compressed whole, as CompressAnswer sends it.
std::string Gzip(std::string_view body);

// Whether Accept-Encoding names gzip (or "*") with a weight above zero.
bool AcceptsGzip(const Request& req);

// A JSON answer whose answer to the same request may be compressed tells caches that it
// varies with Accept-Encoding; it is compressed when the client accepts gzip and the body
// has at least `minBytes` (a shared body goes as compressed ahead). Other answers (console
// files) are left as they are.
void CompressAnswer(const Request& req, Response& resp, std::size_t minBytes);

// The same choice for a streamed answer, whose length is not known before it is sent: an
// encoder for its pieces, with Content-Encoding set, when it is JSON and the client accepts
// gzip; else null (Vary set on JSON all the same).
std::unique_ptr<GzipEncoder> CompressStream(const Request& req, Response& resp);

}  // namespace vyr::api
