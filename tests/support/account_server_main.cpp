// kavo-account-server: the stand-in account server as a process, for end-to-end runs
// of kavo-invoke. Prints its base URL on the first line of standard output and serves
// until standard input ends.
//
//   kavo-account-server [--phone PHONE CODE USER_ID]... [--email EMAIL PASSWORD USER_ID]...

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/account_server.hpp"

int main(int argc, char** argv) {
  test_support::AccountServer server;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--phone" || arg == "--email") && i + 3 < argc) {
      std::string who = argv[i + 1], secret = argv[i + 2];
      std::int64_t user = std::strtoll(argv[i + 3], nullptr, 10);
      if (arg == "--phone") {
        server.add_phone(who, secret, user);
      } else {
        server.add_email(who, secret, user);
      }
      i += 3;
    } else {
      std::cerr << "usage: kavo-account-server [--phone PHONE CODE USER_ID]... [--email EMAIL PASSWORD USER_ID]...\n";
      return 64;
    }
  }
  std::cout << server.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
