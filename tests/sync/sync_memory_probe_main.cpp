// kavo-sync-memory-probe: how much memory one sync of one big record takes, measured in
// a process of its own so that nothing before it shapes the figure.
//
//   kavo-sync-memory-probe push|pull MIB ACCOUNT_SERVER_PROGRAM
//
// Starts the stand-in account server as a child process (its memory is not this
// process's), saves one record whose data is MIB MiB of JSON text and then measures
// either its push by sync_now, or its pull by sync_now on a second, fresh device. Just
// before the measured sync, freed heap memory goes back to the system and the peak
// resident size is reset; the figure is the peak after the sync less the resident size
// before it. Prints one JSON line: {"mode","record_bytes","growth_bytes","stored_bytes","synced"}
// (stored_bytes: the measured device's copy of the record after the sync). The
// allocator is set up as the application's (platform::keep_big_blocks_apart).

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "platform/allocator.hpp"
#include "support/child_process.hpp"
#include "support/test_app.hpp"

namespace {

using util::Json;

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::int64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return -1;
}

// Gives freed heap memory back and starts a new peak at the present size; answers it.
std::int64_t reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

struct Device {
  explicit Device(const std::string& server)
      : app(test_support::memory_keychain(), {.account_server = server}) {}
  test_support::Answer call(const std::string& command, Json args = Json::object()) {
    return app.call("main", command, std::move(args), std::chrono::minutes(5));
  }
  test_support::TestApp app;
};

int fail(const std::string& what, const test_support::Answer& answer) {
  std::cerr << what << ": " << answer.value.dump() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kavo-sync-memory-probe push|pull MIB ACCOUNT_SERVER_PROGRAM\n";
    return 64;
  }
  platform::keep_big_blocks_apart();  // as the application does
  const std::string mode = argv[1];
  const std::size_t mib = std::strtoull(argv[2], nullptr, 10);
  test_support::ChildProcess server({argv[3]});
  std::string url = server.read_some(std::chrono::seconds(20));
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.empty() || (mode != "push" && mode != "pull")) {
    std::cerr << "no account server, or an unknown mode\n";
    return 64;
  }

  const Json creds{{"email", "memory@x.y"}, {"password", "pw"}, {"serverUrl", ""}};
  const std::size_t record_bytes = mib * 1024 * 1024;
  std::optional<Device> writer(std::in_place, url);
  std::optional<Device> reader;
  if (auto up = writer->call("signup", creds); !up.ok()) return fail("signup", up);
  if (mode == "pull") {
    reader.emplace(url);
    if (auto in = reader->call("unlock", creds); !in.ok()) return fail("unlock", in);
  }
  {
    std::string data(record_bytes, 'a');
    data.front() = '"';
    data.back() = '"';
    Json args{{"toolId", "api"}, {"recordId", "big"}, {"dataJson", std::move(data)}};
    if (auto saved = writer->call("save_record", std::move(args)); !saved.ok()) return fail("save_record", saved);
  }

  Device* measured = &*writer;
  if (mode == "pull") {
    if (auto pushed = writer->call("sync_now"); !pushed.ok() || pushed.value["push"] != 1) {
      return fail("push", pushed);
    }
    writer.reset();
    measured = &*reader;
  }
  const std::int64_t before = reset_peak();
  auto synced = measured->call("sync_now");
  const std::int64_t peak = status_bytes("VmHWM");
  if (!synced.ok()) return fail("sync_now", synced);
  auto row = measured->app.state().store.lock_or_panic()->get_record("api", "big");
  const std::size_t stored = row && *row ? (*row)->data_json.size() : 0;
  std::cout << util::dump_compact(Json{{"mode", mode},
                                       {"record_bytes", record_bytes},
                                       {"growth_bytes", peak - before},
                                       {"stored_bytes", stored},
                                       {"synced", synced.value}})
            << std::endl;
  return 0;
}
