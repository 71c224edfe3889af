#include "http/lane.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/curl.hpp"
#include "platform/runtime.hpp"
#include "platform/worker_loop.hpp"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

int socket_callback(CURL*, curl_socket_t s, int what, void* user, void*);
int timer_callback(CURLM*, long timeout_ms, void* user);
curl_socket_t open_socket_callback(void* user, curlsocktype purpose, curl_sockaddr* address);
int close_socket_callback(void* user, curl_socket_t s);

}  // namespace

// libcurl calls back from inside curl_multi_* calls only, and every such call is made on
// the running transfer's executor, so nothing here needs a lock. libcurl must not be
// re-entered from its own callbacks: they only record what libcurl wants, and `drive`
// acts on it once libcurl has returned.
//
// A completion armed for a transfer checks `running` before anything else: it may come
// after the transfer ended, on the thread the transfer ran on, while the lane already
// serves a transfer elsewhere.
struct Lane::Impl : std::enable_shared_from_this<Impl> {
  // A socket libcurl wants watched, or (want 0) a connection's socket that stays
  // registered with `home` while libcurl keeps the connection for a later transfer.
  struct Watch {
    // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT; 0 while parked.
    int want = 0;
    // Tells a late wait on an earlier socket of the same number apart.
    std::uint64_t id = 0;
    std::optional<net::posix::stream_descriptor> fd;  // registered with the reactor
    bool reading = false;                             // a wait for reading is armed
    bool writing = false;
    // Registered for writing too: the reactor then hears of every acknowledgement of
    // sent data, which would wake it for nothing while the connection is kept.
    bool wrote = false;
  };

  CurlMulti multi;
  CurlEasy own_easy;  // what `reset_easy` hands out
  std::unordered_map<curl_socket_t, Watch> watches;
  // Sockets libcurl opened through `open_socket` and has not closed yet: its
  // connections, which it closes through `close_socket`, so their registrations can
  // outlive a transfer. Sockets libcurl makes otherwise (a resolver's wake-up pair)
  // may be closed behind our back and are registered for one transfer only.
  std::unordered_set<curl_socket_t> connections;
  std::uint64_t watch_ids = 0;
  std::optional<Clock::time_point> due;  // libcurl's timer; nullopt: none wanted

  // The event loop the registrations kept between transfers belong to: that of the
  // last transfer, when one thread runs it; null otherwise (nothing is kept).
  net::execution_context* home = nullptr;
  std::optional<net::steady_timer> timer;      // on `home`, or on the running transfer's executor
  std::optional<Clock::time_point> armed_due;  // what `timer` waits for

  // The running transfer. A completion carries the number of the transfer it was armed
  // for and does nothing unless that transfer still runs.
  CURL* easy = nullptr;
  std::uint64_t transfer = 0;
  std::atomic<std::uint64_t> running{0};         // the running transfer's number; 0: none
  std::optional<net::any_io_executor> ex;        // where libcurl is driven
  std::optional<net::any_io_executor> reply_to;  // the awaiting task's
  bool starting = false;                         // inside `start`: the task has not suspended yet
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
    // Released, never closed: the sockets are libcurl's. (~Lane let go of them already
    // unless it never ran.)
    for (auto& [s, w] : watches) {
      if (w.fd) (void)w.fd->release();
    }
  }

  bool current(std::uint64_t n) const { return running.load(std::memory_order_acquire) == n; }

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
    net::execution_context* loop =
        platform::loop_has_one_thread(*ex) ? &net::query(*ex, net::execution::context) : nullptr;
    if (!loop || loop != home) {
      // Registrations on another loop are let go from here; that loop's late
      // completions find the lane's `running` changed and touch nothing.
      drop_watches();
      timer.reset();
      armed_due.reset();
      home = loop;
    }
    if (!timer) timer.emplace(*ex);
    slot = net::get_associated_cancellation_slot(handler);
    done = std::make_unique<ReplyTo<Handler>>(std::move(handler));
    easy = e;
    const std::uint64_t n = ++transfer;
    running.store(n, std::memory_order_release);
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
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_socket_callback);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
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
      if (home && connections.contains(s)) {
        // libcurl keeps the connection: its socket stays registered for the next
        // transfer, for reading only (registered anew when it was for writing too).
        if (it->second.wrote) {
          unwatch(it->second);
        } else {
          stop_waits(it->second);
        }
        it->second.want = 0;
        return;
      }
      unwatch(it->second);
      watches.erase(it);
      return;
    }
    auto [it, added] = watches.try_emplace(s);
    if (added) it->second.id = ++watch_ids;
    it->second.want = what;
  }

  curl_socket_t open_socket(curl_sockaddr* address) {
    curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s == CURL_SOCKET_BAD) return s;
    // A watch under this number belongs to a socket that was closed without a word to
    // us: its registration went with it.
    if (auto it = watches.find(s); it != watches.end()) {
      unwatch(it->second);
      watches.erase(it);
    }
    connections.insert(s);
    return s;
  }

  int close_socket(curl_socket_t s) {
    connections.erase(s);
    if (auto it = watches.find(s); it != watches.end()) {
      unwatch(it->second);
      watches.erase(it);
    }
    return ::close(s);
  }

  // One-shot: consumed when it is acted on.
  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      due.reset();
    } else {
      due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
  }

  // Does what libcurl asked for in its callbacks: acts on an expired timer at once and
  // arms waits for the rest. A wait is armed by re-registering the socket's events with
  // the reactor (EPOLL_CTL_MOD), which reports a socket that is ready already too, so no
  // look at the socket is needed first.
  // REQUIRES: on `ex`, outside libcurl's callbacks.
  void drive() {
    while (easy) {
      if (due && *due <= Clock::now()) {
        due.reset();
        if (!act(CURL_SOCKET_TIMEOUT, 0)) return;
        continue;
      }
      if (!arm_all()) return;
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

  // Arms the waits libcurl wants on every socket. False, with the transfer ended, when
  // a socket cannot be watched.
  bool arm_all() {
    for (auto& [s, w] : watches) {
      if (w.want == 0) continue;
      if (!w.fd) {
        w.fd.emplace(*ex);
        error_code ec;
        w.fd->assign(s, ec);
        if (ec) {
          w.fd.reset();
          fail("cannot watch a socket: " + ec.message());
          return false;
        }
      }
      if ((w.want & CURL_POLL_IN) && !w.reading) {
        w.reading = true;
        wait(s, w, net::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
      }
      if ((w.want & CURL_POLL_OUT) && !w.writing) {
        w.writing = true;
        w.wrote = true;
        wait(s, w, net::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
      }
    }
    return true;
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

  // Cancels the armed waits; their completions come later and find nothing to do.
  static void stop_waits(Watch& w) {
    if (w.fd && (w.reading || w.writing)) {
      error_code ec;
      w.fd->cancel(ec);
    }
    w.reading = false;
    w.writing = false;
  }

  static void unwatch(Watch& w) {
    stop_waits(w);
    if (w.fd) {
      // Released, never closed: the socket is libcurl's.
      (void)w.fd->release();
      w.fd.reset();
    }
    w.wrote = false;
  }

  // Lets go of every registration, kept or armed.
  void drop_watches() {
    for (auto& [s, w] : watches) unwatch(w);
    watches.clear();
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
    running.store(0, std::memory_order_release);
    // From here on the callbacks only record what libcurl wants (for the next transfer):
    // the connection kept for later is parked, any other socket let go.
    curl_multi_remove_handle(multi.get(), e);
    // A wait of the timer left armed finds the transfer over; the next transfer arms
    // the timer anew.
    armed_due.reset();
    if (home) {
      for (auto& [s, w] : watches) stop_waits(w);
    } else {
      drop_watches();
      timer.reset();
    }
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

curl_socket_t open_socket_callback(void* user, curlsocktype, curl_sockaddr* address) {
  return static_cast<Lane::Impl*>(user)->open_socket(address);
}

int close_socket_callback(void* user, curl_socket_t s) { return static_cast<Lane::Impl*>(user)->close_socket(s); }

}  // namespace

std::unique_ptr<Lane> Lane::make(long max_connections) {
  auto impl = std::make_shared<Impl>();
  impl->multi = new_multi();
  impl->own_easy = new_easy();
  if (!impl->multi || !impl->own_easy) return nullptr;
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
  impl_->running.store(0, std::memory_order_release);
  impl_->multi.reset();
  // Whatever is left goes now, while the event loop it is registered with is still
  // there: a late completion may keep `impl_` itself alive for a while.
  impl_->drop_watches();
  impl_->timer.reset();
}

net::execution_context* Lane::home() const { return impl_->home; }

void Lane::leave_home() {
  impl_->drop_watches();
  impl_->timer.reset();
  impl_->armed_due.reset();
  impl_->home = nullptr;
}

CURL* Lane::reset_easy() {
  curl_easy_reset(impl_->own_easy.get());
  return impl_->own_easy.get();
}

net::awaitable<TransferEnd> Lane::run(CURL* easy) {
  return net::async_initiate<decltype(net::use_awaitable), void(TransferEnd)>(
      [impl = impl_](auto handler, CURL* e) { impl->start(std::move(handler), e); }, net::use_awaitable, easy);
}

}  // namespace http
