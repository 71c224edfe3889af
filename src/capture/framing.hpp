#pragma once
// Where an HTTP/1 message body ends, told from its head and the body's own bytes: by
// its Content-Length, by its chunked coding, or only by the connection's close. The
// plain engine relays bytes as they come and keeps none; this tells it when one
// message is over, so that the next request on the connection (pipelined or kept
// alive) is never taken for a body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace capture {

class BodyFraming {
 public:
  enum class Kind { kNone, kLength, kChunked, kUntilClose };

  // A request's body: chunked when Transfer-Encoding says so, else Content-Length
  // bytes, else none.
  static BodyFraming for_request(std::string_view head);
  // A response's body to a request with `method`: none for HEAD and for 1xx, 204 and
  // 304; chunked or Content-Length as for a request; otherwise until the close.
  static BodyFraming for_response(std::string_view head, std::string_view method, std::uint16_t status);

  // Takes the start of `bytes` that still belongs to the body and answers its length;
  // what follows belongs to the next message.
  std::size_t take(std::string_view bytes);
  bool done() const { return state_ == State::kDone; }
  Kind kind() const { return kind_; }
  // The body ends by itself, not by the connection's close.
  bool delimited() const { return kind_ != Kind::kUntilClose; }

 private:
  enum class State { kData, kSizeLine, kDataEnd, kTrailer, kDone };
  explicit BodyFraming(Kind kind, std::uint64_t length = 0);

  Kind kind_;
  State state_;
  std::uint64_t left_ = 0;  // bytes of the current length or chunk still to come
  std::string line_;        // the chunk-size or trailer line read so far
};

// True when a head's Transfer-Encoding names the chunked coding.
bool is_chunked(std::string_view head);

// True when the client asked to keep its connection after this exchange: HTTP/1.1
// without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
bool client_keeps_connection(std::string_view head);

}  // namespace capture
