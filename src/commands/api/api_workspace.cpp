#include "commands/api/api_workspace.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "commands/atomic_write.hpp"
#include "commands/credential_key.hpp"
#include "record/record.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace fs = std::filesystem;

namespace {

// The store could not be reached at all; every other failure names the operation.
std::string keychain_error(const platform::KeychainError& e, const char* operation_text) {
  if (e.kind == platform::KeychainError::Kind::Unavailable) return "无法访问系统凭据存储：" + e.message;
  return operation_text + e.message;
}

// Takes the JSON writer's output up to `limit` bytes and stops the writer at the first
// byte beyond: a small value can have a pretty form thousands of times its size (every
// line indented by its depth), and writing it all first cost seconds and gigabytes.
class LimitedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};  // thrown through the writer; caught where it was started

  LimitedText(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override {
    if (out_.size() >= limit_) throw Full{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    if (length > limit_ - out_.size()) throw Full{};
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

}  // namespace

util::Result<fs::path> api_workspace_path(const platform::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(dir.error());
  fs::path folder = *dir / "api-client";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::err("failed to create " + folder.string() + ": " + ec.message());
  return folder / "workspace.json";
}

util::Result<util::Json> load_api_workspace(const platform::Shell& shell) {
  auto path = api_workspace_path(shell);
  if (!path) return util::err(path.error());
  std::error_code ec;
  (void)fs::status(*path, ec);
  if (ec) return util::Json(nullptr);

  std::ifstream in(*path, std::ios::binary);
  if (!in) return util::err(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return util::err("input/output error");
  std::string text = std::move(buffer).str();
  if (!util::is_valid_utf8(text)) return util::err("stream did not contain valid UTF-8");
  try {
    return util::Json::parse(text);
  } catch (const util::Json::exception& e) {
    return util::err("API 工作区文件已损坏：" + record::parse_error_text(e));
  }
}

util::Status save_api_workspace(const platform::Shell& shell, const util::Json& workspace) {
  std::string text;
  try {
    nlohmann::detail::serializer<util::SortedJson> writer(std::make_shared<LimitedText>(text, kMaxApiWorkspaceBytes),
                                                          ' ', util::SortedJson::error_handler_t::strict);
    writer.dump(util::sorted(workspace), true, false, 2);  // as dump(2)
  } catch (const LimitedText::Full&) {
    return util::err("API 工作区超过 5 MiB，无法保存");
  } catch (const util::SortedJson::exception& e) {
    return util::err(record::parse_error_text(e));
  }
  auto path = api_workspace_path(shell);
  if (!path) return util::err(path.error());
  return atomic_write(*path, text);
}

util::Status set_api_secret(platform::Keychain& keychain, const std::string& key, const std::string& value) {
  if (auto ok = validate_credential_key(key); !ok) return ok;
  auto written = keychain.write(kApiSecretService, key, value);
  if (!written) return util::err(keychain_error(written.error(), "无法保存受保护凭据："));
  return {};
}

util::Result<std::optional<std::string>> get_api_secret(platform::Keychain& keychain, const std::string& key) {
  if (auto ok = validate_credential_key(key); !ok) return util::err(ok.error());
  auto read = keychain.read(kApiSecretService, key);
  if (!read) return util::err(keychain_error(read.error(), "无法读取受保护凭据："));
  return std::move(*read);
}

util::Status delete_api_secret(platform::Keychain& keychain, const std::string& key) {
  if (auto ok = validate_credential_key(key); !ok) return ok;
  auto removed = keychain.remove(kApiSecretService, key);
  if (!removed) return util::err(keychain_error(removed.error(), "无法删除受保护凭据："));
  return {};
}

}  // namespace commands
