#include "platform/shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

util::Result<std::filesystem::path> Shell::app_local_data_dir() const { return default_app_local_data_dir(); }
util::Result<std::filesystem::path> Shell::home_dir() const { return default_home_dir(); }

util::Result<std::filesystem::path> default_home_dir() {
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
