/*
 * Finds, loads and saves the API tool's workspace document and reads and writes its secrets. Every
 * load and save first resolves the path through `api_workspace_path`, which creates the tool
 * folder on the way. The secret helpers pass the key and value, together with the tool's fixed
 * service name, to the shared credential helpers.
 */
#include "commands/api/api_workspace.hpp"

#include "commands/atomic_write.hpp"
#include "commands/credential_key.hpp"
#include "commands/stored_document.hpp"

namespace commands {
namespace fs = std::filesystem;

util::Result<fs::path> api_workspace_path(const platform::Shell& shell) {
  auto dir = shell.app_local_data_dir();
  if (!dir) return util::err(dir.error());
  auto folder = tool_folder(*dir, "api-client");
  if (!folder) return util::err(std::move(folder).error());
  return *folder / "workspace.json";
}

util::Result<util::Json> load_api_workspace(const platform::Shell& shell) {
  auto path = api_workspace_path(shell);
  if (!path) return util::err(path.error());
  return load_stored_document(*path, "API 工作区文件已损坏：");
}

util::Status save_api_workspace(const platform::Shell& shell, const util::Json& workspace) {
  // Keys are sorted and the size limit is checked on the serialized text before the path is
  // resolved, so an oversized workspace fails without creating the folder or touching the old
  // file.
  auto text = stored_document_text(util::sorted(workspace), kMaxApiWorkspaceBytes, "API 工作区超过 5 MiB，无法保存");
  if (!text) return util::err(std::move(text).error());
  auto path = api_workspace_path(shell);
  if (!path) return util::err(path.error());
  return atomic_write(*path, *text);
}

util::Status set_api_secret(platform::Keychain& keychain, const std::string& key, const std::string& value) {
  return write_tool_secret(keychain, kApiSecretService, key, value);
}

util::Result<std::optional<std::string>> get_api_secret(platform::Keychain& keychain, const std::string& key) {
  return read_tool_secret(keychain, kApiSecretService, key);
}

util::Status delete_api_secret(platform::Keychain& keychain, const std::string& key) {
  return delete_tool_secret(keychain, kApiSecretService, key);
}

}  // namespace commands
