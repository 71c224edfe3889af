#include "platform/main_thread.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace {

// The sending end of the reply: answers once, on the caller's executor; dropped
// unanswered (the main loop ended with the work still queued), it answers the
// closed-channel text so that the caller never waits forever.
template <class Handler>
class ReplyOnce {
 public:
  explicit ReplyOnce(Handler h) : handler_(std::move(h)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ~ReplyOnce() {
    if (handler_) send(util::err(std::string(kClosedChannelText)));
  }
  void send(util::Status status) {
    if (!handler_) return;
    auto ex = net::get_associated_executor(*handler_);
    net::post(ex,
              [h = std::move(*handler_), status = std::move(status)]() mutable { std::move(h)(std::move(status)); });
    handler_.reset();
  }

 private:
  std::optional<Handler> handler_;
};

}  // namespace

net::awaitable<util::Status> invoke_main(Shell& shell, std::function<util::Status()> work) {
  auto initiate = [&shell, work = std::move(work)](auto handler) mutable {
    // post_main wants a copyable function, hence the shared reply.
    auto reply = std::make_shared<ReplyOnce<decltype(handler)>>(std::move(handler));
    shell.post_main([reply, work = std::move(work)] { reply->send(work()); });
  };
  util::Status status = co_await net::async_initiate<decltype(net::use_awaitable), void(util::Status)>(
      std::move(initiate), net::use_awaitable);
  co_return status;
}

}  // namespace platform
