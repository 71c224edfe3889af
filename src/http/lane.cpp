#include "http/lane.hpp"

#include <poll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_map>
#include <vector>

#include "http/curl.hpp"
#include "platform/runtime.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*);
int timer_callback(CURLM*, long timeout_ms, void* user);

}  // namespace

// libcurl calls back from inside curl_multi_* calls only, and every such call is made on
// the running transfer's executor, so nothing here needs a lock. libcurl must not be
// re-entered from its own callbacks: they only record what libcurl wants, and `drive`
// acts on it once libcurl has returned.
struct Lane::Impl : std::enable_shared_from_this<Impl> {
  // A socket libcurl wants watched.
  struct Watch {
    int want = 0;          // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    std::uint64_t id = 0;  // tells a late wait on an earlier socket of the same number apart
    // Registered with the reactor for the running transfer only: a lane outlives the
    // runtime a transfer ran on.
    std::optional<net::posix::stream_descriptor> fd;
    bool reading = false;  // a wait for reading is armed
    bool writing = false;
  };

  CurlMulti multi;
  std::unordered_map<curl_socket_t, Watch> watches;
  std::uint64_t watch_ids = 0;
  std::optional<Clock::time_point> due;  // libcurl's timer; nullopt: none wanted

  // The running transfer. A completion carries the number of the transfer it was armed
  // for and does nothing once that transfer has ended.
  CURL* easy = nullptr;
  std::uint64_t transfer = 0;
  std::optional<net::any_io_executor> ex;        // where libcurl is driven
  std::optional<net::any_io_executor> reply_to;  // the awaiting task's
  std::optional<net::steady_timer> timer;
  std::optional<Clock::time_point> armed_due;  // what `timer` waits for
  bool starting = false;                       // inside `start`: the task has not suspended yet
  // The awaiting task's completion handler, its type erased.
  struct Reply {
    virtual ~Reply() = default;
    virtual void send(TransferEnd end) = 0;
  };
  template <class Handler>
  struct ReplyTo final : Reply {
    explicit ReplyTo(Handler h) : handler(std::move(h)) {}
    void send(TransferEnd end) override { std::move(handler)(std::move(end)); }
    Handler handler;
  };
  std::unique_ptr<Reply> done;
  net::cancellation_slot slot;

  ~Impl() {
    for (auto& [s, w] : watches) {
      if (w.fd) (void)w.fd->release();
    }
  }

  bool current(std::uint64_t n) const { return easy && n == transfer; }

  template <class Handler>
  void start(Handler handler, CURL* e) {
    reply_to.emplace(net::get_associated_executor(handler));
    // The task's own executor, when it runs on one thread at a time (a worker of the
    // runtime, a strand), keeps the whole transfer on it; any other executor (several
    // threads may run it) gets a strand for the transfer.
    if (platform::runs_serially(*reply_to)) {
      ex = reply_to;
    } else {
      ex.emplace(net::make_strand(*reply_to));
    }
    slot = net::get_associated_cancellation_slot(handler);
    done = std::make_unique<ReplyTo<Handler>>(std::move(handler));
    easy = e;
    const std::uint64_t n = ++transfer;
    timer.emplace(*ex);
    if (slot.is_connected()) {
      slot.assign([self = shared_from_this(), n, where = *ex](net::cancellation_type type) {
        if (type == net::cancellation_type::none) return;
        // Posted: the slot's handler must not clear its own slot while it runs.
        net::post(where, [self, n] {
          if (!self->current(n)) return;
          TransferEnd end;
          end.cancelled = true;
          self->finish(std::move(end));
        });
      });
    }
    starting = true;
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      fail("failed to start the transfer");
    } else {
      drive();
    }
    starting = false;
  }

  void on_socket(curl_socket_t s, int what) {
    if (what == CURL_POLL_REMOVE) {
      auto it = watches.find(s);
      if (it == watches.end()) return;
      unwatch(it->second);
      watches.erase(it);
      return;
    }
    auto [it, added] = watches.try_emplace(s);
    if (added) it->second.id = ++watch_ids;
    it->second.want = what;
  }

  // One-shot: consumed when it is acted on.
  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      due.reset();
    } else {
      due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
  }

  // Does what libcurl asked for in its callbacks: acts on an expired timer or a socket
  // that is ready now, arms waits for the rest, and returns. Acting in place rather
  // than posting saves a round through the event loop for each step.
  // REQUIRES: on `ex`, outside libcurl's callbacks.
  void drive() {
    while (easy) {
      if (due && *due <= Clock::now()) {
        due.reset();
        if (!act(CURL_SOCKET_TIMEOUT, 0)) return;
        continue;
      }
      auto ready = arm_all();
      if (!easy) return;
      if (ready) {
        if (!act(ready->first, ready->second)) return;
        continue;
      }
      arm_timer();
      return;
    }
  }

  void arm_timer() {
    if (due == armed_due) return;
    armed_due = due;
    if (!due) {
      timer->cancel();
      return;
    }
    timer->expires_at(*due);
    timer->async_wait(net::bind_executor(*ex, [self = shared_from_this(), n = transfer](error_code ec) {
      if (ec || !self->current(n)) return;
      self->armed_due.reset();
      self->drive();
    }));
  }

  // Arms the waits libcurl wants on every socket and answers one that is ready for it
  // now, with libcurl's event mask. Ends the transfer when a socket cannot be watched.
  std::optional<std::pair<curl_socket_t, int>> arm_all() {
    std::optional<std::pair<curl_socket_t, int>> ready;
    for (auto& [s, w] : watches) {
      if (w.want == 0) continue;
      if (!w.fd) {
        w.fd.emplace(*ex);
        error_code ec;
        w.fd->assign(s, ec);
        if (ec) {
          w.fd.reset();
          fail("cannot watch a socket: " + ec.message());
          return std::nullopt;
        }
      }
      short events = 0;
      if ((w.want & CURL_POLL_IN) && !w.reading) {
        w.reading = true;
        events |= POLLIN;
        wait(s, w, net::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
      }
      if ((w.want & CURL_POLL_OUT) && !w.writing) {
        w.writing = true;
        events |= POLLOUT;
        wait(s, w, net::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
      }
      if (events == 0 || ready) continue;
      // The reactor watches edges: a socket that became ready before its wait was armed
      // (libcurl left data unread, or it arrived while libcurl was working) would never
      // wake it. A look at the socket now closes that gap.
      pollfd p{s, events, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      int mask = 0;
      if ((events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) mask |= CURL_CSELECT_IN;
      if ((events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) mask |= CURL_CSELECT_OUT;
      if (mask != 0) ready.emplace(s, mask);
    }
    return ready;
  }

  void wait(curl_socket_t s, Watch& w, net::posix::descriptor_base::wait_type type, int mask) {
    w.fd->async_wait(
        type, net::bind_executor(*ex, [self = shared_from_this(), n = transfer, s, id = w.id, mask](error_code ec) {
          if (!self->current(n)) return;
          auto it = self->watches.find(s);
          if (it == self->watches.end() || it->second.id != id) return;
          (mask == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
          if (ec == net::error::operation_aborted) return;
          // Any other failure of the wait is the socket's: libcurl finds out what.
          if (self->act(s, ec ? CURL_CSELECT_ERR : mask)) self->drive();
        }));
  }

  // One call into libcurl. False when the transfer has ended: the awaiting task may have
  // resumed and handed the lane on, so the caller must not touch it any more.
  bool act(curl_socket_t s, int mask) {
    int still_running = 0;
    const CURLMcode mc = curl_multi_socket_action(multi.get(), s, mask, &still_running);
    if (mc != CURLM_OK) {
      fail(curl_multi_strerror(mc));
      return false;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        TransferEnd end;
        end.result = msg->data.result;
        finish(std::move(end));
        return false;
      }
    }
    return true;
  }

  static void unwatch(Watch& w) {
    if (w.fd) {
      // Released, never closed: the socket is libcurl's.
      error_code ec;
      w.fd->cancel(ec);
      (void)w.fd->release();
      w.fd.reset();
    }
    w.reading = false;
    w.writing = false;
  }

  void fail(std::string text) {
    TransferEnd end;
    end.multi_error = std::move(text);
    finish(std::move(end));
  }

  void finish(TransferEnd end) {
    if (!easy) return;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &end.os_errno);
    CURL* e = std::exchange(easy, nullptr);
    // From here on the callbacks only record what libcurl wants (for the next transfer).
    curl_multi_remove_handle(multi.get(), e);
    timer.reset();
    armed_due.reset();
    for (auto& [s, w] : watches) unwatch(w);
    if (slot.is_connected()) slot.clear();
    slot = {};
    auto where = std::move(*reply_to);
    reply_to.reset();
    ex.reset();
    // Inside `start` the awaiting task is still suspending: it must resume later. Anywhere
    // else this runs on its executor, and it resumes in place.
    if (starting) {
      net::post(where, [reply = std::move(done), end = std::move(end)]() mutable { reply->send(std::move(end)); });
    } else {
      net::dispatch(where, [reply = std::move(done), end = std::move(end)]() mutable { reply->send(std::move(end)); });
    }
  }
};

namespace {

int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*) {
  static_cast<Lane::Impl*>(user)->on_socket(s, what);
  return 0;
}

int timer_callback(CURLM*, long timeout_ms, void* user) {
  static_cast<Lane::Impl*>(user)->on_timer(timeout_ms);
  return 0;
}

}  // namespace

std::unique_ptr<Lane> Lane::make(long max_connections) {
  auto impl = std::make_shared<Impl>();
  impl->multi = new_multi();
  if (!impl->multi) return nullptr;
  CURLM* m = impl->multi.get();
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_connections);
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &socket_callback);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &timer_callback);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, impl.get());
  return std::unique_ptr<Lane>(new Lane(std::move(impl)));
}

Lane::~Lane() {
  // The multi handle closes its connections first, telling the callbacks, while the
  // watches they touch are still there. A transfer still marked running here was
  // abandoned with its task (the runtime stopped): nothing may be armed for it any more.
  impl_->easy = nullptr;
  impl_->multi.reset();
}

net::awaitable<TransferEnd> Lane::run(CURL* easy) {
  return net::async_initiate<decltype(net::use_awaitable), void(TransferEnd)>(
      [impl = impl_](auto handler, CURL* e) { impl->start(std::move(handler), e); }, net::use_awaitable, easy);
}

}  // namespace http
