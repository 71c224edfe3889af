/*
 * Default Shell behaviour for a shell without windows, plus the desktop helpers it uses. Window
 * operations all answer the same refusal, and a file dialog answers at once with no paths, as a
 * cancel. Opening an address checks it with check_opener_url and then runs xdg-open. Revealing a
 * path asks the file manager over gdbus, then falls back to xdg-open. Both run through run_argv,
 * which spawns from PATH without a shell and waits.
 */
#include "platform/shell.hpp"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "url/url.hpp"
#include "util/json_builder.hpp"

extern char** environ;

namespace platform {

// Parses the compact text back into a tree and sends it through send, so a shell that does not
// override this pays a parse per message.
bool Channel::send_text(std::string message) { return send(util::parse_own_text(message)); }

util::Result<std::filesystem::path> Shell::app_local_data_dir() const { return default_app_local_data_dir(); }
util::Result<std::filesystem::path> Shell::home_dir() const { return default_home_dir(); }

namespace {
util::Status no_windows() { return util::err("this shell has no windows"); }
}  // namespace

util::Status Shell::create_window(const WindowSpec&) { return no_windows(); }
util::Status Shell::show_window(std::string_view) { return no_windows(); }
util::Status Shell::unminimize_window(std::string_view) { return no_windows(); }
util::Status Shell::focus_window(std::string_view) { return no_windows(); }
util::Status Shell::set_window_theme(std::string_view, WindowTheme) { return no_windows(); }
util::Status Shell::clear_material(std::string_view) { return no_windows(); }
util::Status Shell::apply_material(std::string_view, Material, MaterialState) { return no_windows(); }

util::Status Shell::open_url(std::string_view url, OpenerSchemes schemes) {
  if (auto ok = check_opener_url(url, schemes); !ok) return ok;
  // The check above succeeded, so this parse succeeds too; the parsed href, not the raw text, goes
  // to xdg-open.
  auto status = run_argv(open_url_argv(url::Url::parse(url)->href()));
  if (!status) return util::err(status.error());
  if (*status != 0) return util::err("xdg-open exited with status " + std::to_string(*status));
  return {};
}

util::Status Shell::reveal_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return util::err("path is not absolute: " + path.string());
  // Any failure of the file manager call, whether it could not start or exited non-zero, is
  // dropped and the folder is opened instead.
  if (auto status = run_argv(reveal_dbus_argv(path)); status && *status == 0) return {};
  auto status = run_argv(reveal_fallback_argv(path));
  if (!status) return util::err(status.error());
  if (*status != 0) return util::err("xdg-open exited with status " + std::to_string(*status));
  return {};
}

void Shell::file_dialog(DialogRequest, DialogReply::Sender reply) { reply.send({}); }

util::Status check_opener_url(std::string_view url, OpenerSchemes schemes) {
  auto parsed = url::Url::parse(url);
  // mailto addresses need no host and pass only under kWebAndMail.
  if (parsed && schemes == OpenerSchemes::kWebAndMail && parsed->scheme() == "mailto") return {};
  const bool web =
      parsed && (parsed->scheme() == "https" || (schemes == OpenerSchemes::kWebAndMail && parsed->scheme() == "http"));
  // An unparsable address, a scheme outside the allowed set, or a missing or empty host all get
  // the refusal text for the chosen scheme set.
  if (!web || !parsed->has_host() || parsed->host().text.empty()) {
    return util::err(schemes == OpenerSchemes::kHttps
                         ? "only https addresses can be opened: " + std::string(url)
                         : "only http, https and mailto addresses can be opened: " + std::string(url));
  }
  return {};
}

std::vector<std::string> open_url_argv(std::string_view url) { return {"xdg-open", std::string(url)}; }

std::vector<std::string> reveal_dbus_argv(const std::filesystem::path& path) {
  // The file URI is one argument inside a GVariant array text; percent-encoding keeps
  // quotes and brackets in the file name from ending the string.
  std::string uri = "file://";
  const std::string normal = path.lexically_normal().string();
  // Each byte is escaped on its own, so a multi-byte character becomes several escapes; a space
  // (0x20) splits into nibbles 2 and 0, giving %20.
  for (unsigned char c : normal) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      uri += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return {"gdbus",
          "call",
          "--session",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']",
          ""};
}

std::vector<std::string> reveal_fallback_argv(const std::filesystem::path& path) {
  std::error_code ec;
  // is_directory answers false when the path cannot be examined, so a missing path opens its
  // parent folder.
  std::string folder = std::filesystem::is_directory(path, ec) ? path.string() : path.parent_path().string();
  return {"xdg-open", folder};
}

util::Result<int> run_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::err("empty command");
  std::vector<char*> raw;
  // posix_spawnp takes non-const pointers; the strings stay owned by argv, and the array must end
  // with a null pointer.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ); rc != 0) {
    return util::err("failed to start " + argv[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  // waitpid is repeated when a signal interrupts it; any other error is reported.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::err("failed to wait for " + argv[0] + ": " + std::strerror(errno));
  }
  // A child ended by a signal reports 128 plus the signal number, so signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

util::Result<std::filesystem::path> default_home_dir() {
  // Only an absolute HOME is used; an unset, empty or relative one falls through to the password
  // entry of the real user.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return util::err("unable to determine the home directory");
}

util::Result<std::filesystem::path> default_app_local_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    auto home = default_home_dir();
    if (!home) return util::err("unable to determine the data directory: " + home.error());
    base = *home / ".local" / "share";
  }
  return base / std::string(kBundleIdentifier);
}

}  // namespace platform
