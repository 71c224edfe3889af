// kavo-invoke: drives any command from the shell or a test exactly as the window does.
//
//   kavo-invoke [OPTIONS] COMMAND [ARGS_JSON]
//       one JSON line: the value (exit 0), the command's error (exit 1), or the shell's
//       refusal for an unknown command or undecodable arguments (exit 2)
//   kavo-invoke --list
//       one line per registered command: its name and mode (S or A), in table order
//   kavo-invoke --batch
//       JSON lines {"id", "cmd", "args", "window"} on stdin; answers {"id","ok","value"}
//       in completion order; {"$channel":"NAME"} arguments print their messages as
//       {"channel","message"}; global events print as {"event","payload"};
//       {"close_window":LABEL} fires the window-destroyed event; {"dialog_answer":[PATHS]}
//       queues what the next native dialog answers, as if the user chose those paths (none
//       queued: the dialog is cancelled). A line that is no such
//       request answers {"id","ok":false,"value":REASON} (id null when it has none, or
//       when it cannot be read).
//
// Besides the command table it answers the shell's updater calls as the window does
// (updater/plugin.hpp); "process.restart" is only recorded on standard error and
// answered with null, since there is no window to start again. The interface's file
// functions ("fs.*": webui/file_calls.hpp) and dialogs ("dialog.*": webui/dialog_call.hpp)
// are answered as the window answers them, within the file-system scope.
//
// Options (tooling only, none of them is an application setting):
//   --window LABEL          the calling window (default "main")
//   --account-server URL    the account-server client's origin instead of the compiled-in one
//   --update-server URL     the update server's base URL instead of the compiled-in one
//   --update-key BASE64     the Ed25519 public key that update archives must be signed with
//   --update-target PATH    the file an update replaces; without it updates are not installed,
//                           so the runner never replaces itself
//   --capture-upstream-ca FILE  PEM certificates that the decrypting capture trusts for
//                           servers instead of the system's store (test origins)
//   --share-data-dir        run even while another instance (the application or another
//                           kavo-invoke) holds the data folder; without it kavo-invoke
//                           refuses (exit 75), since two writers of one folder lose saves

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "lib/secret_call.hpp"
#include "util/secret.hpp"
#include "crash/panic.hpp"
#include "platform/allocator.hpp"
#include "platform/fd_limit.hpp"
#include "platform/headless_shell.hpp"
#include "platform/instance_lock.hpp"
#include "updater/plugin.hpp"
#include "util/echo.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"
#include "webui/dialog_call.hpp"
#include "webui/file_calls.hpp"

namespace {

using util::Json;

std::mutex g_out_mu;
void print_line(const Json& line) {
  std::lock_guard lock(g_out_mu);
  // One text reused for every line (guarded by g_out_mu): a relay of file ranges prints
  // megabytes per line, and a fresh buffer each time costs more in page faults than the
  // writing itself. The same serialiser as util::dump_compact (invalid UTF-8 replaced).
  static std::string text;
  text.clear();
  nlohmann::detail::serializer<Json> out(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                         Json::error_handler_t::replace);
  out.dump(line, false, false, 0);
  text += '\n';
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  // A huge line's buffer is not kept for good.
  if (text.capacity() > (64u << 20)) std::string().swap(text);
}

// One line of output made of pieces of JSON text that are already written (compact),
// without joining them first (a value may be megabytes).
void print_text_line(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(g_out_mu);
  for (auto piece : pieces) std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  std::cout.put('\n');
  std::cout.flush();
}

// Lines of standard input, read with read(2) into a buffer wiped as it is consumed: a
// line may carry the account password, and a stream's buffer (or a line grown by
// reallocation) would keep copies of it once the line was handled. The caller wipes
// the lines it is given (lib::wipe_call_text).
class InputLines {
 public:
  InputLines() = default;
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;
  ~InputLines() { sodium_memzero(buffer_.data(), buffer_.size()); }

  // Appends the next line, without its '\n', to `line` (empty); false at the end of input
  // when no byte of a last line is left.
  bool next(std::string& line) {
    for (;;) {
      const std::string_view held(buffer_.data() + start_, end_ - start_);
      const std::size_t newline = held.find('\n');
      const std::string_view piece = held.substr(0, newline);
      util::append_wiping(line, piece);
      sodium_memzero(buffer_.data() + start_, piece.size());
      start_ += piece.size();
      if (newline != std::string_view::npos) {
        ++start_;
        return true;
      }
      start_ = end_ = 0;
      if (ended_) return !line.empty();
      const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      end_ = static_cast<std::size_t>(n);
    }
  }

 private:
  std::array<char, 64 * 1024> buffer_{};
  std::size_t start_ = 0, end_ = 0;
  bool ended_ = false;
};

int usage() {
  std::cerr << "usage: kavo-invoke [OPTIONS] COMMAND [ARGS_JSON]\n"
               "       kavo-invoke [OPTIONS] --batch\n"
               "       kavo-invoke --list\n"
               "options: --window LABEL, --account-server URL, --update-server URL, --update-key BASE64,\n"
               "         --update-target PATH, --capture-upstream-ca FILE, --share-data-dir\n";
  return 64;
}

// Hands a call to the shell's updater plug-in or to the command table, as the window's
// bridge does. False when neither knows the command.
using Dispatch = std::function<bool(lib::Invocation)>;

int run_single(const Dispatch& dispatch, platform::HeadlessShell& shell, const std::string& window,
               const std::string& command, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    util::BoundedJson parsed;
    try {
      parsed = lib::parse_call_arguments(command, args_text, util::kMaxJsonDepth);
    } catch (const std::exception& e) {
      print_line(Json("invalid arguments JSON: " + util::echo(e.what())));
      return 2;
    }
    if (parsed.too_deep) {
      print_line(Json(lib::too_deep_text(command)));
      return 2;
    }
    args = std::move(parsed.value);
  }
  int status = 0;
  shell.post_main([&] {
    auto settle = [&](lib::Outcome outcome) {
      status = outcome == lib::Outcome::kOk ? 0 : outcome == lib::Outcome::kError ? 1 : 2;
      shell.post_main([&] { shell.quit(); });
    };
    auto respond = [&, settle](lib::Outcome outcome, Json value) {
      print_line(value);
      settle(outcome);
    };
    auto respond_text = [&, settle](lib::Outcome outcome, std::string value_text) {
      print_text_line({value_text});
      settle(outcome);
    };
    bool handled = dispatch(lib::Invocation{command, std::move(args), window, respond, respond_text});
    if (!handled) {
      print_line(Json(lib::not_found_text(command)));
      status = 2;
      shell.quit();
    }
  });
  shell.run_main_loop();
  return status;
}

int run_batch(app::App& app, const Dispatch& dispatch, platform::HeadlessShell& shell) {
  // A relay may carry megabytes of answers (a file read in pieces): a wider pipe passes
  // them with fewer wake-ups of either side. Not a pipe, or refused: the default stays.
  // Node gives a child a socket pair, not a pipe: there the send buffer is widened
  // instead (the system caps it), so a terminal chunk's line of some 350 KB goes out in
  // one write rather than in turns with the reader.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  const int send_buffer = 1 << 20;
  (void)::setsockopt(STDOUT_FILENO, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  shell.set_event_sink([](std::string_view event, const Json& payload) {
    print_line(Json{{"event", event}, {"payload", payload}});
  });
  // Messages come as text, so that terminal output is printed as it was written; the
  // line is the one print_line would write for {"channel","message"}. The message is
  // written where it lies (a chunk's is a few hundred KiB).
  shell.set_channel_text_sink([](const std::string&, const std::string& channel, const std::string& message) {
    const std::string head = R"({"channel":)" + util::dump_compact(Json(channel)) + R"(,"message":)";
    print_text_line({head, message, "}"});
  });

  // The calls still waiting for their answer, plus one until stdin has ended; whoever
  // brings it to nought ends the main loop. An answer is counted off on the thread that
  // gives it, so it wakes no thread besides the reader of its line.
  auto open = std::make_shared<std::atomic<std::size_t>>(1);
  auto settle = [&shell, open] {
    if (open->fetch_sub(1) == 1) shell.quit();
  };

  std::thread reader([&] {
    InputLines input;
    for (;;) {
      // Shared by the posted job's copies, so the one text is wiped when it is handled.
      auto held = std::make_shared<std::string>();
      const bool more = input.next(*held);
      // Taking the line out of the buffer leaves pieces of it beneath this frame (a call
      // may carry the account password): they go before the next wait.
      util::wipe_stack_below();
      if (!more) break;
      if (held->find_first_not_of(" \t\r") == std::string::npos) continue;
      shell.post_main([&, held] {
        struct WipeLine {
          std::string& line;
          ~WipeLine() { lib::wipe_call_text(line); }
        } wipe{*held};
        const std::string& line = *held;
        util::BoundedJson parsed;
        bool readable = true;
        try {
          // The arguments sit one level below the request.
          parsed = lib::parse_call_message(line, util::kMaxJsonDepth + 1);
        } catch (const Json::exception&) {
          readable = false;
        }
        Json& request = parsed.value;
        if (!readable || !request.is_object()) {
          // A line that does not read as a whole (a number out of range in its arguments)
          // still answers under its id when the id itself can be read.
          Json id = readable ? Json(nullptr) : util::lenient_member(line, "id").value_or(nullptr);
          print_line(Json{{"id", std::move(id)}, {"ok", false}, {"value", "invalid request line"}});
          return;
        }
        if (auto close = request.find("close_window"); close != request.end() && close->is_string()) {
          std::string label = *close;
          if (shell.close_window(label)) app.on_run_event({app::RunEventKind::kWindowDestroyed, label});
          return;
        }
        if (auto answer = request.find("dialog_answer"); answer != request.end() && answer->is_array()) {
          std::vector<std::filesystem::path> paths;
          for (const auto& p : *answer) {
            if (p.is_string()) paths.emplace_back(p.get<std::string>());
          }
          shell.queue_dialog_answer(std::move(paths));
          return;
        }
        Json id = request.value("id", Json(nullptr));
        for (const char* key : {"cmd", "window"}) {
          if (auto field = request.find(key); field != request.end() && !field->is_string()) {
            std::string reason = "invalid request line: " + std::string(key) + " is not a text";
            print_line(Json{{"id", id}, {"ok", false}, {"value", std::move(reason)}});
            return;
          }
        }
        std::string cmd = request.value("cmd", std::string());
        std::string window = request.value("window", std::string("main"));
        open->fetch_add(1);
        auto respond = [id, settle](lib::Outcome outcome, Json value) {
          // Built by moves: an initializer list would copy the value (a file range's megabytes).
          Json line = Json::object();
          line["id"] = id;
          line["ok"] = outcome == lib::Outcome::kOk;
          line["value"] = std::move(value);
          print_line(line);
          settle();
        };
        // A value written as JSON text goes into the line as it is.
        auto respond_text = [id, settle](lib::Outcome outcome, std::string value_text) {
          const std::string head = R"({"id":)" + util::dump_compact(id) + R"(,"ok":)" +
                                   (outcome == lib::Outcome::kOk ? "true" : "false") + R"(,"value":)";
          print_text_line({head, value_text, "}"});
          settle();
        };
        if (parsed.too_deep) {
          respond(lib::Outcome::kRejected, Json(lib::too_deep_text(cmd)));
          return;
        }
        // Moved, not copied: a password among them is wiped where it is.
        Json args = Json::object();
        if (auto given = request.find("args"); given != request.end()) args = std::move(*given);
        if (!dispatch(lib::Invocation{cmd, std::move(args), window, respond, respond_text})) {
          respond(lib::Outcome::kRejected, Json(lib::not_found_text(cmd)));
        }
      });
    }
    // After the lines posted before it, each of which counted its call in.
    shell.post_main(settle);
  });
  shell.run_main_loop();
  reader.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  crash::install_terminate_handler();
  platform::raise_open_file_limit();
  platform::keep_big_blocks_apart();
  std::string window = "main";
  std::optional<std::string> account_server;
  updater::Settings update_settings;
  bool update_target = false;
  std::optional<std::string> capture_upstream_ca;
  std::vector<std::string> rest;
  bool list = false, batch = false, share_data_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--window" && i + 1 < argc) {
      window = argv[++i];
    } else if (arg == "--account-server" && i + 1 < argc) {
      account_server = argv[++i];
    } else if (arg == "--update-server" && i + 1 < argc) {
      update_settings.base_url = argv[++i];
      while (update_settings.base_url.ends_with('/')) update_settings.base_url.pop_back();
    } else if (arg == "--update-key" && i + 1 < argc) {
      update_settings.public_key = argv[++i];
    } else if (arg == "--update-target" && i + 1 < argc) {
      update_settings.executable = argv[++i];
      update_target = true;
    } else if (arg == "--capture-upstream-ca" && i + 1 < argc) {
      capture_upstream_ca = argv[++i];
    } else if (arg == "--share-data-dir") {
      share_data_dir = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--batch") {
      batch = true;
    } else if (arg == "--help" || arg == "-h") {
      return usage();
    } else {
      rest.emplace_back(arg);
    }
  }
  if (!list && !batch && (rest.empty() || rest.size() > 2)) return usage();

  app::run_on_context_thread([] {});
  platform::HeadlessShell shell;
  if (window != "main") shell.open_window(window);
  app::Options options;
  if (account_server) {
    options.state.account_base_url = *account_server;
    while (options.state.account_base_url.ends_with('/')) options.state.account_base_url.pop_back();
  }
  if (capture_upstream_ca) {
    std::ifstream in(*capture_upstream_ca, std::ios::binary);
    if (!in) {
      std::cerr << "kavo-invoke: cannot read " << *capture_upstream_ca << "\n";
      return 66;
    }
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    options.state.capture_upstream_trust_pem = std::move(pem);
  }
  // Held until the process ends.
  std::optional<platform::InstanceLock> instance;
  if (!share_data_dir) {
    auto data_dir = app::diagnostics_dir(shell);
    if (!data_dir) {
      std::cerr << "kavo-invoke: set-up failed: " << data_dir.error() << "\n";
      return 70;
    }
    auto claimed = platform::InstanceLock::try_acquire(*data_dir);
    if (!claimed) {
      std::cerr << "kavo-invoke: set-up failed: " << claimed.error() << "\n";
      return 70;
    }
    if (!*claimed) {
      std::cerr << "kavo-invoke: another instance is running on " << data_dir->string()
                << " (pass --share-data-dir to run beside it)\n";
      return 75;
    }
    instance = std::move(*claimed);
  }
  app::App app(shell, std::move(options));
  if (auto ready = app.setup(); !ready) {
    std::cerr << "kavo-invoke: set-up failed: " << ready.error() << "\n";
    return 70;
  }

  updater::Plugin updates(app.runtime(), shell, std::move(update_settings), [] {
    std::cerr << "kavo-invoke: process.restart recorded; the headless runner does not restart\n" << std::flush;
    return util::Status{};
  });
  Dispatch dispatch = [&](lib::Invocation call) {
    if (webui::owns_file_call(call.command)) {
      webui::handle_file_call(shell, std::move(call));
      return true;
    }
    if (webui::owns_dialog_call(call.command)) {
      webui::handle_dialog_call(shell, app.runtime(), std::move(call));
      return true;
    }
    if (!updater::Plugin::owns(call.command)) return app.dispatch(std::move(call));
    if (call.command == updater::kInstallCall && !update_target) {
      call.respond(lib::Outcome::kError,
                   Json("kavo-invoke installs updates only into a file named with --update-target"));
      return true;
    }
    updates.handle(std::move(call));
    return true;
  };

  int status = 0;
  if (list) {
    for (const auto* row : app.dispatcher().registered()) {
      std::cout << row->name << " " << (row->mode == lib::Mode::kSync ? "S" : "A") << "\n";
    }
  } else if (batch) {
    status = run_batch(app, dispatch, shell);
  } else {
    static const std::string kNoArguments;
    // A reference either way: a conditional between a text and a temporary would copy it.
    const std::string& args_text = rest.size() > 1 ? rest[1] : kNoArguments;
    status = run_single(dispatch, shell, window, rest[0], args_text);
    // Arguments that carried a password: the copy read and the command line itself.
    for (auto& text : rest) lib::wipe_call_text(text);
    for (int i = 1; i < argc; ++i) lib::wipe_call_text(argv[i]);
  }
  app.on_run_event({app::RunEventKind::kExit, ""});
  app.runtime().shutdown();
  return status;
}
