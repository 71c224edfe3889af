/*
 * Asks the update server for a manifest and installs the build it offers. `check` sends a GET
 * through `http::perform`, maps the status, and lets `evaluate` decode the manifest and compare
 * versions. `download_and_install` runs `install` on the runtime's blocking pool. `install` steps
 * through the target, the writability check, the download, the signature, gunzip and the
 * replacement, stopping at the first failure.
 */
#include "updater/updater.hpp"

#include <unistd.h>

#include "http/status.hpp"
#include "http/transport.hpp"
#include "record/record.hpp"
#include "updater/archive.hpp"
#include "updater/install.hpp"
#include "updater/version.hpp"

namespace updater {
namespace fs = std::filesystem;
namespace {

// The manifest is validated (decoding, version, url scheme) before the current version is parsed.
// Example: offered 0.4.6 against current 0.4.6 answers no offer, while against 0.4.6-beta.1 it
// offers, since a pre-release ranks lower.
util::Result<std::optional<Update>> evaluate(const std::string& body, const std::string& current_text) {
  auto manifest = record::decode_text<Manifest>(body);
  if (!manifest) return util::err("invalid update manifest: " + manifest.error());
  auto offered = Version::parse(manifest->version);
  if (!offered) return util::err("invalid update manifest: " + offered.error());
  if (!manifest->url.starts_with("https://") && !manifest->url.starts_with("http://")) {
    return util::err("invalid update manifest: url `" + manifest->url + "` is not an http or https address");
  }
  auto current = Version::parse(current_text);
  // A bad current version returns its parse error as is, without the manifest prefix.
  if (!current) return util::err(std::move(current).error());
  if (*offered <= *current) return std::optional<Update>();
  return std::optional<Update>(Update{std::move(*manifest), current_text});
}

util::Result<fs::path> target_of(const Settings& settings) {
  // An explicit `executable` setting wins over the running program.
  if (!settings.executable.empty()) return settings.executable;
  return running_executable();
}

util::Status install(const Settings& settings, const Update& update, const EventSink& on_event) {
  auto target = target_of(settings);
  if (!target) return util::err(std::move(target).error());
  // Fail before a long download when the result could never be put in place.
  std::error_code ec;
  // When `canonical` fails the early check is skipped, and `replace_executable` reports that error
  // itself.
  const fs::path folder = fs::canonical(*target, ec).parent_path();
  if (!ec && ::access(folder.c_str(), W_OK | X_OK) != 0) return util::err(not_writable_text(folder));

  auto archive = download(update.manifest.url, on_event, settings.download);
  if (!archive) return util::err(std::move(archive).error());
  // The signature covers the archive bytes as served, so it is checked before unpacking.
  if (auto ok = verify_signature(*archive, update.manifest.signature, settings.public_key); !ok) {
    return util::err(std::move(ok).error());
  }
  auto executable = gunzip(*archive, settings.max_executable_size);
  if (!executable) return util::err(std::move(executable).error());
  // Refused so an empty file never replaces the executable.
  if (executable->empty()) return util::err("update archive holds an empty file");
  return replace_executable(*target, *executable);
}

}  // namespace

std::string_view default_base_url() { return KAVO_UPDATE_BASE_URL; }
std::string_view default_public_key() { return KAVO_UPDATE_PUBLIC_KEY; }

net::awaitable<util::Result<std::optional<Update>>> check([[maybe_unused]] platform::Runtime& runtime,
                                                          Settings settings) {
  http::Exchange exchange;
  exchange.method = "GET";
  // `base_url` carries no trailing slash, so the path joins directly.
  exchange.url = settings.base_url + std::string(kManifestPath);
  exchange.time_limit = settings.check_time_limit;
  exchange.follow_redirects = true;
  exchange.https_redirects_only = settings.base_url.starts_with("https://");
  auto done = co_await http::perform(exchange);
  if (!done) co_return util::err(std::string("update check failed: cannot create a libcurl handle"));
  const http::Answer& answer = *done;
  // No head means the server never answered; `failure` says why.
  if (!answer.head) co_return util::err("update check failed: " + answer.failure);
  // Checked before the 2xx range test because 204 lies inside it but means nothing is offered.
  if (answer.status == 204) co_return std::optional<Update>();
  if (answer.status < 200 || answer.status > 299) {
    co_return util::err("update check failed: " + http::status_text(answer.status));
  }
  // A head arrived but the body did not complete.
  if (!answer.complete) co_return util::err("update check failed: " + answer.failure);
  co_return evaluate(answer.body, settings.current_version);
}

net::awaitable<util::Status> download_and_install(platform::Runtime& runtime, Settings settings, Update update,
                                                  EventSink on_event) {
  // The references point at this coroutine's own parameters, which live in its frame until the
  // awaited job returns.
  auto job = [&settings, &update, &on_event] { return install(settings, update, on_event); };
  auto done = co_await runtime.run_blocking(std::move(job));
  // This error comes from running the job on the pool; otherwise `install`'s own status is
  // returned.
  if (!done) co_return util::err(std::move(done).error());
  co_return std::move(*done);
}

}  // namespace updater
