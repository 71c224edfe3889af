#include <gtest/gtest.h>

#include "app/app.hpp"
#include "lib/command_table.hpp"
#include "support/test_app.hpp"

namespace {

// Whatever the subsystems register must be in the table with the table's mode; the
// registration checks enforce it, and the list comes back in table order.
TEST(CommandTable, RegisteredCommandsFollowTheTable) {
  test_support::TestApp app(test_support::memory_keychain());
  auto registered = app.app().dispatcher().registered();
  ASSERT_FALSE(registered.empty());
  const lib::CommandRow* previous = nullptr;
  for (const auto* row : registered) {
    EXPECT_EQ(lib::find_command(row->name), row);
    if (previous) {
      EXPECT_LT(previous, row) << row->name;
    }
    previous = row;
  }
}

}  // namespace
