/*
 * Wires the Markdown commands to a HeadlessShell and a store in a throwaway folder, so tests can
 * call each command by name. dispatch maps a name to its commands:: function. arg decodes each
 * argument key through record::Value, and answer folds the returned Result or Status into an
 * Answer. Tests grant paths with pick or open before running commands that check the shell's file
 * scope.
 */
#pragma once
// The Markdown commands over a headless shell whose data directory and a folder of user
// documents live in a temporary folder. `run` takes a command's name and its argument
// object and answers as the command would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "commands/markdown/markdown_drafts.hpp"
#include "commands/markdown/markdown_files.hpp"
#include "commands/markdown/markdown_links.hpp"
#include "commands/markdown/markdown_move.hpp"
#include "commands/markdown/markdown_paths.hpp"
#include "platform/headless_shell.hpp"
#include "record/record.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace markdown_test {

using util::Json;
namespace fs = std::filesystem;

// failed true means value holds the error text. A successful Status leaves value null.
struct Answer {
  bool failed = false;
  Json value;  // the command's value, or its error text
  bool ok() const { return !failed; }
};

class MarkdownApp {
 public:
  // The shell gets its data directory before the directories are made and the start scope is
  // granted. The store then opens inside that directory, and an open failure is recorded as a test
  // failure rather than thrown.
  MarkdownApp() {
    shell_.set_data_dir(data_dir());
    fs::create_directories(data_dir());
    fs::create_directories(docs());
    EXPECT_TRUE(commands::grant_markdown_start_scope(shell_, data_dir()));
    auto opened = store::Store::open((data_dir() / "kavo-velto.db").string());
    if (!opened) ADD_FAILURE() << opened.error();
    store_.emplace(std::move(*opened));
  }

  // Only DecodeError is caught, and it becomes a failed Answer prefixed "invalid args for" and the
  // command name. Any other exception propagates to the test.
  Answer run(const std::string& command, const Json& args = Json::object()) {
    try {
      return dispatch(command, args);
    } catch (const record::DecodeError& e) {
      return {true, "invalid args for " + command + ": " + e.message};
    }
  }
  // Strings come back raw; any other value is dumped, so a null value reads as "null".
  std::string text_of(const Answer& a) { return a.value.is_string() ? a.value.get<std::string>() : a.value.dump(); }

  platform::HeadlessShell& shell() { return shell_; }
  store::Store& store() { return *store_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir() / "data"; }
  fs::path docs() const { return dir() / "docs"; }
  fs::path drafts() const { return data_dir() / "markdown-drafts"; }

  // What picking a file in a dialog does, then opening it in the tool.
  void pick(const fs::path& path) { (void)shell_.fs_scope().allow(path, false); }
  // A failed remember adds a test failure instead of returning it, so callers can use open as a
  // plain setup step.
  void open(const fs::path& path) {
    pick(path);
    auto a = run("remember_markdown_open_file", {{"path", path.string()}});
    if (!a.ok()) ADD_FAILURE() << "remember " << path << ": " << a.value.dump();
  }

 private:
  // A missing key yields an empty T when T looks like an optional (it has value_type and
  // has_value). std::vector has value_type but no has_value, so a missing list is still required
  // and throws DecodeError, which run turns into an error Answer.
  template <class T>
  static T arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) {
      if constexpr (requires {
                      typename T::value_type;
                      T{}.has_value();
                    })
        return T{};
      throw record::DecodeError{std::string("missing required key ") + key};
    }
    return record::Value<T>::read(*it);
  }
  // An error becomes a failed Answer. On success an optional-like value gives its contents or
  // null, a sequence of items with to_json gives a JSON array, and anything else converts
  // directly.
  template <class T>
  static Answer answer(util::Result<T> r) {
    if (!r) return {true, Json(r.error())};
    if constexpr (requires { r->has_value(); }) {
      return {false, *r ? Json(**r) : Json(nullptr)};
    } else if constexpr (requires { (*r)[0].to_json(); }) {
      Json out = Json::array();
      for (const auto& item : *r) out.push_back(item.to_json());
      return {false, out};
    } else {
      return {false, Json(*r)};
    }
  }
  static Answer answer(util::Status s) { return s ? Answer{false, nullptr} : Answer{true, Json(s.error())}; }

  Answer dispatch(const std::string& c, const Json& a) {
    using Text = std::string;
    using OptText = std::optional<std::string>;
    using namespace commands;
    // The draft commands all need the drafts directory first. Listing also migrates drafts out of
    // the store before reading, and a failed migration is answered instead of the list.
    if (c == "save_markdown_draft" || c == "delete_markdown_draft" || c == "list_markdown_drafts") {
      auto dir = markdown_drafts_dir(shell_);
      if (!dir) return {true, Json(dir.error())};
      if (c == "save_markdown_draft") {
        return answer(
            save_markdown_draft_in(*dir, arg<OptText>(a, "draftId"), arg<Text>(a, "title"), arg<Text>(a, "body")));
      }
      if (c == "delete_markdown_draft") return answer(delete_markdown_draft_in(*dir, arg<Text>(a, "draftId")));
      if (auto moved = migrate_markdown_drafts(*store_, *dir); !moved) return answer(moved);
      return answer(list_markdown_drafts_in(*dir));
    }
    if (c == "remember_markdown_open_file") return answer(remember_markdown_open_file(shell_, arg<Text>(a, "path")));
    if (c == "forget_markdown_open_file") return answer(forget_markdown_open_file(shell_, arg<Text>(a, "path")));
    if (c == "list_markdown_open_files") {
      return answer(list_markdown_open_files(shell_, arg<std::optional<std::vector<Text>>>(a, "legacyPaths")));
    }
    if (c == "reveal_markdown_open_file") return answer(reveal_markdown_open_file(shell_, arg<Text>(a, "path")));
    if (c == "markdown_list_folder") return answer(markdown_list_folder(shell_, arg<Text>(a, "sourcePath")));
    if (c == "markdown_write_file") {
      return answer(markdown_write_file(shell_, arg<Text>(a, "path"), arg<OptText>(a, "expected"), arg<Text>(a, "body"),
                                        arg<bool>(a, "overwrite")));
    }
    if (c == "markdown_move_file") {
      // Move is given write_markdown_open_paths so it can rewrite the open-files list under the
      // new path.
      return answer(markdown_move_file(shell_, arg<Text>(a, "sourcePath"), arg<Text>(a, "targetPath"),
                                       arg<Text>(a, "expected"), write_markdown_open_paths));
    }
    if (c == "markdown_prepare_images") {
      return answer(markdown_prepare_images(shell_, arg<OptText>(a, "sourcePath"), arg<Text>(a, "targetPath"),
                                            arg<std::vector<Text>>(a, "hrefs")));
    }
    if (c == "save_markdown_image") {
      return answer(save_markdown_image(shell_, arg<OptText>(a, "documentPath"), arg<Text>(a, "fileName"),
                                        arg<std::optional<std::vector<std::uint8_t>>>(a, "bytes"),
                                        arg<OptText>(a, "sourcePath")));
    }
    if (c == "markdown_open_link") {
      return answer(markdown_open_link(shell_, arg<OptText>(a, "sourcePath"), arg<Text>(a, "href")));
    }
    // An unknown name fails the test and answers a failed, null-valued Answer.
    ADD_FAILURE() << "no such command " << c;
    return {true, nullptr};
  }

  // dir_ is declared first, so it is constructed before the constructor body uses its paths. The
  // store is optional so it can be opened in that body after the shell has its data directory.
  test_support::TempDir dir_;
  platform::HeadlessShell shell_;
  std::optional<store::Store> store_;
};

// Keeps the permission bits plus setuid, setgid and sticky. The stat result is not checked, so a
// missing path yields 0 from the zeroed struct.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace markdown_test
