#include "webui/dialog_call.hpp"

#include <utility>
#include <vector>

#include "platform/one_shot.hpp"

namespace webui {

void open_files(platform::Shell& shell, platform::Runtime& runtime, std::string label, const util::Json& args,
                lib::Responder respond) {
  auto title = args.find("title");
  auto multiple = args.find("multiple");
  if (!args.is_object() || (title != args.end() && !title->is_string()) ||
      (multiple != args.end() && !multiple->is_boolean())) {
    respond(lib::Outcome::kRejected, util::Json("dialog.open_files needs a text title and a boolean multiple"));
    return;
  }
  platform::DialogRequest request;
  request.kind = multiple != args.end() && !multiple->get<bool>() ? platform::DialogKind::kOpenFile
                                                                   : platform::DialogKind::kOpenFiles;
  request.window = std::move(label);
  if (title != args.end()) request.title = title->get<std::string>();
  auto [sender, receiver] = platform::OneShot<std::vector<std::filesystem::path>>::make();
  // The receiver waits on the runtime: the dialog answers on whatever thread it ends on.
  auto waiting = std::make_shared<decltype(receiver)>(std::move(receiver));
  runtime.spawn("dialog.open_files", [waiting, respond]() -> platform::net::awaitable<void> {
    auto paths = co_await waiting->receive();
    util::Json list = util::Json::array();
    for (const auto& p : paths.value_or(std::vector<std::filesystem::path>{})) list.push_back(p.string());
    respond(lib::Outcome::kOk, std::move(list));
  });
  shell.file_dialog(std::move(request), std::move(sender));
}

}  // namespace webui
