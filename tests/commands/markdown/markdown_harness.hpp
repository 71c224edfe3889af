#pragma once
// A whole application for the Markdown commands, with a folder of user documents beside
// its data directory.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace markdown_test {

using util::Json;
namespace fs = std::filesystem;

class MarkdownApp : public test_support::TestApp {
 public:
  MarkdownApp() : TestApp(test_support::memory_keychain(), {.windows = {"tool-markdown"}}) {
    fs::create_directories(docs());
  }

  test_support::Answer run(const std::string& command, Json args = Json::object()) {
    return call("tool-markdown", command, std::move(args));
  }
  // The answer's value when the command succeeded; the error text otherwise.
  std::string text_of(const test_support::Answer& a) {
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  fs::path docs() const { return dir() / "docs"; }
  fs::path drafts() const { return data_dir() / "markdown-drafts"; }

  // What picking a file in a dialog does, then opening it in the tool.
  void pick(const fs::path& path) { (void)shell().fs_scope().allow(path, false); }
  void open(const fs::path& path) {
    pick(path);
    auto a = run("remember_markdown_open_file", {{"path", path.string()}});
    if (!a.ok()) ADD_FAILURE() << "remember " << path << ": " << a.value.dump();
  }
};

inline mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace markdown_test
