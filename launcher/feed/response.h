#pragma once

// The framing of HTTP/1.0 and HTTP/1.1 answers: the status line and header
// fields, chunks, and whether a connection stays open. Pure functions, with
// no sockets, beside the request head's parser.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/feed/head.h"

namespace kestru::feed::http {

// The standard text of a status code ("Not Found").
std::string_view StatusText(int status);

// Whether an answer with `status` may carry a body.
bool BodyAllowed(int status);

// Whether the comma-separated header value holds `token` (without regard to
// case); false for a missing value.
bool HasToken(const std::string* value, std::string_view token);

// Whether the connection may serve another request after answering this
// one: HTTP/1.1 without a body and without "Connection: close".
bool KeepAlive(const ParsedHead& parsed);

// `when` as an IMF-fixdate, the form HTTP dates take.
std::string HttpDate(std::time_t when);

// How an answer's body is delimited.
struct Framing {
  bool keepAlive = true;              // false: "Connection: close"
  bool chunked = false;               // "Transfer-Encoding: chunked"
  std::optional<std::size_t> length;  // "Content-Length"
};

// The status line and header fields of an answer, through the empty line
// that ends them. Sets the fields `framing` asks for in `headers`, and Date
// (to `date`) unless the handler set one.
std::string ResponseHead(int status, Headers& headers, const Framing& framing,
                         std::string_view date);

// The line that starts a chunk of `size` bytes ("1a\r\n").
std::string ChunkHeader(std::size_t size);

// `data` framed as one chunk; an empty text would end the body, so callers
// never frame one.
std::string Chunk(std::string_view data);

}  // namespace kestru::feed::http
