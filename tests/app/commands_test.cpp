#include <gtest/gtest.h>

#include "app/app.hpp"
#include "lib/command_table.hpp"
#include "platform/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace {

// Whatever the subsystems register must be in the table with the table's mode; the
// registration checks enforce it, and the list comes back in table order.
TEST(CommandTable, RegisteredCommandsFollowTheTable) {
  test_support::TempDir dir;
  platform::HeadlessShell shell;
  shell.set_data_dir(dir.path() / "data");
  test_support::ScopedEnv db("KAVO_DB_PATH", (dir.path() / "k.db").string());
  app::App app(shell, 2);
  ASSERT_TRUE(app.setup().ok());
  auto registered = app.dispatcher().registered();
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
