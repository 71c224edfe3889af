/*
 * Fixture helpers that run transfer jobs end to end against an SFTP peer reached through one file
 * descriptor. connect starts a pump coroutine on a strand of the fixture's runtime, waits for the
 * peer's version reply and wraps the client in a browser; queue puts one job in the registry under
 * the fixture's owner and session, and run_task spawns the worker for that id, waits for it and
 * reads the task's record back from a registry snapshot. Clients are kept so TearDown can shut
 * each one down. Free helpers write local files, list leftover files by name prefix and flatten a
 * snapshot's status and error into one text.
 */
#pragma once
// A transfer queue over one SFTP client to a peer (OpenSSH's sftp-server, a tap in
// front of it, or the scripted fake), and the worker run to its end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ssh/sftp/fd_stream.hpp"
#include "ssh/sftp/sftp_peers.hpp"
#include "ssh/transfer/worker.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace ssh::transfer::testing_peer {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs a registry call to its end (values need not be default-constructible).
template <class T>
T settle(net::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    test_support::run(std::move(task));
  } else {
    return std::move(*test_support::run(test_support::detail::optional_of(std::move(task))));
  }
}

using test_support::random_bytes;

inline void write_file(const fs::path& p, const std::string& data) {
  // trunc makes a rewrite of an existing file leave no tail of older, longer contents.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

using test_support::read_file;

// The names in `dir` that start with `prefix`.
inline std::vector<std::string> leftovers(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  // With the error_code overload a directory that cannot be opened gives an empty list instead of
  // an exception.
  std::error_code ec;
  // Recursive, so leftovers inside subfolders of a folder transfer are found too; only the file
  // name is matched against the prefix, but the full path is returned.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

class TransferPeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<sftp::SftpBrowser> connect(int fd) {
    auto client = std::make_shared<sftp::SftpClient>();
    // The same descriptor is passed for reading and writing, so it must be a two-way one such as a
    // socket.
    net::co_spawn(runtime_.new_strand(), sftp::run_fd_pump(client, fd, fd), net::detached);
    // Polls up to 500 times at 10 ms, about five seconds, for the handshake; a timeout is recorded
    // as a failure below but the browser is still returned.
    for (int i = 0; i < 500 && !client->version_received(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client->version_received());
    clients_.push_back(client);
    return std::make_shared<sftp::SftpBrowser>(client);
  }
  void TearDown() override {
    // Stops each client while the runtime, declared first and so destroyed last, is still alive.
    for (auto& c : clients_) c->shut_down();
  }

  TransferJob upload_job(const fs::path& local, const std::string& remote, bool folder = false) {
    TransferJob j;
    j.source = local.string();
    j.target = remote;
    j.local_path = local;
    j.direction = TransferDirection::kUpload;
    j.is_directory = folder;
    return j;
  }
  TransferJob download_job(const std::string& remote, const fs::path& local, bool folder = false) {
    TransferJob j;
    j.source = remote;
    j.target = local.string();
    j.local_path = local;
    j.direction = TransferDirection::kDownload;
    j.is_directory = folder;
    return j;
  }

  util::Uuid queue(TransferJob job) {
    auto ids = settle(registry_.queue_jobs(owner_, session_, {std::move(job)}));
    EXPECT_TRUE(ids);
    return ids->front();
  }
  // Runs the worker to its end and answers the task's record.
  TaskSnapshot run_task(const std::shared_ptr<sftp::SftpBrowser>& browser, util::Uuid id, TransferJob job) {
    // The worker runs on its own strand of the runtime; use_future lets this test thread block on
    // it.
    auto done = net::co_spawn(runtime_.new_strand(),
                              run_transfer(runtime_, registry_, browser, owner_, session_, id, std::move(job)),
                              net::use_future);
    // A worker still running after 60 s fails the test, and the record is read as it then stands.
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    return snapshot(id);
  }
  TaskSnapshot transfer(const std::shared_ptr<sftp::SftpBrowser>& browser, TransferJob job) {
    const auto id = queue(job);
    return run_task(browser, id, std::move(job));
  }
  TaskSnapshot snapshot(util::Uuid id) {
    for (const auto& s : settle(registry_.snapshot(owner_, session_))) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no task";
    return {};
  }

  platform::Runtime runtime_{2, 8};
  std::vector<std::shared_ptr<sftp::SftpClient>> clients_;
  TransferRegistry registry_;
  HostOwner owner_{"tool-ssh", util::Uuid::v4()};
  util::Uuid session_ = util::Uuid::v4();
  test_support::TempDir local_;
  test_support::TempDir remote_;
};

inline std::string status_text(const TaskSnapshot& s) {
  // A missing code or message becomes empty, so the text always has three space-separated parts; a
  // task with no error ends in two spaces.
  return std::string(to_string(s.status)) + " " + s.error_code.value_or("") + " " + s.error.value_or("");
}

}  // namespace ssh::transfer::testing_peer
