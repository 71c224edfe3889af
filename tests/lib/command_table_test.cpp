/*
 * Checks the command table against a golden text with one line per row, giving name, mode, whether
 * the window is passed and the error form, and checks that lookup by name matches only exact
 * names. The table is printed in its own order and compared as one string, so reordering,
 * renaming, adding or dropping a row, or changing any field of a row, fails the test. The mode
 * counts are checked separately as a total of synchronous and asynchronous rows. mode_word and
 * form_word turn enum values into the golden's words.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "lib/command_table.hpp"

namespace {

// name, mode (S/A), whether it receives the window (W/-), error form.
constexpr const char* kGolden =
    "window_glass_mode S - kNone\n"
    "set_window_appearance A W kText\n"
    "clear_crash_report S - kText\n"
    "pending_crash_report S - kText\n"
    "cancel_api_request A - kText\n"
    "send_api_request A - kText\n"
    "database_test_sqlite A - kText\n"
    "database_test_postgres A - kText\n"
    "database_postgres_columns A - kText\n"
    "database_postgres_tables A - kText\n"
    "database_test_mysql A - kText\n"
    "database_mysql_columns A - kText\n"
    "database_mysql_tables A - kText\n"
    "database_postgres_write_count A - kText\n"
    "database_mysql_write_count A - kText\n"
    "cancel_database_query A - kText\n"
    "database_postgres_query A - kText\n"
    "database_mysql_query A - kText\n"
    "database_write_count A - kText\n"
    "database_query A - kText\n"
    "database_classify_sql S - kText\n"
    "database_columns A - kText\n"
    "database_tables A - kText\n"
    "clear_network_capture A - kText\n"
    "network_capture_status A - kText\n"
    "stop_network_capture A - kText\n"
    "export_network_capture_ca A - kText\n"
    "start_network_capture A - kText\n"
    "ssh_resolve_transfer_conflict A W kSsh\n"
    "ssh_skip_transfer_conflict A W kSsh\n"
    "ssh_cancel_transfer A W kSsh\n"
    "ssh_transfer_snapshot A W kSsh\n"
    "ssh_reveal_download A W kSsh\n"
    "ssh_retry_transfer A W kSsh\n"
    "ssh_start_transfer A W kSsh\n"
    "ssh_choose_download_directory A W kSsh\n"
    "ssh_choose_upload_files A W kSsh\n"
    "ssh_select_local_download_directory A W kSsh\n"
    "ssh_select_local_upload A W kSsh\n"
    "ssh_list_local_directory A W kSsh\n"
    "ssh_remove A W kSsh\n"
    "ssh_rename A W kSsh\n"
    "ssh_make_directory A W kSsh\n"
    "ssh_list_directory A W kSsh\n"
    "ssh_session_status A W kSsh\n"
    "ssh_disconnect A W kSsh\n"
    "ssh_ack_output A W kSsh\n"
    "ssh_resize A W kSsh\n"
    "ssh_write A W kSsh\n"
    "ssh_connect A W kSsh\n"
    "ssh_forget_host A W kSsh\n"
    "ssh_decide_host_key S W kSsh\n"
    "ssh_clear_credential S - kSsh\n"
    "ssh_save_credential S - kSsh\n"
    "ssh_read_credential S W kSsh\n"
    "ssh_credential_status S - kSsh\n"
    "ssh_delete_connection S - kSsh\n"
    "ssh_duplicate_connection S - kSsh\n"
    "ssh_save_connection S - kSsh\n"
    "ssh_list_connections S - kSsh\n"
    "delete_database_password S - kText\n"
    "set_database_password S - kText\n"
    "get_database_password S - kText\n"
    "delete_api_secret S - kText\n"
    "set_api_secret S - kText\n"
    "get_api_secret S - kText\n"
    "save_database_connections S - kText\n"
    "load_database_connections S - kText\n"
    "save_database_hidden S - kText\n"
    "load_database_hidden S - kText\n"
    "save_database_tabs S - kText\n"
    "load_database_tabs S - kText\n"
    "save_database_history S - kText\n"
    "load_database_history S - kText\n"
    "save_api_workspace S - kText\n"
    "load_api_workspace S - kText\n"
    "install_store_updates A W kStore\n"
    "check_store_updates A W kStore\n"
    "open_store_page S - kText\n"
    "open_tool_window A - kText\n"
    "send_feedback A - kText\n"
    "review_login A - kText\n"
    "verify_code A - kText\n"
    "send_code A - kText\n"
    "set_preference A - kText\n"
    "account_snapshot A - kText\n"
    "logout A - kText\n"
    "is_logged_in S - kNone\n"
    "sync_now A - kText\n"
    "save_markdown_image S - kText\n"
    "delete_markdown_draft S - kText\n"
    "save_markdown_draft S - kText\n"
    "markdown_prepare_images S - kText\n"
    "markdown_move_file S - kText\n"
    "markdown_list_folder S - kText\n"
    "markdown_write_file S - kText\n"
    "markdown_open_link S - kText\n"
    "forget_markdown_open_file S - kText\n"
    "reveal_markdown_open_file S - kText\n"
    "remember_markdown_open_file S - kText\n"
    "list_markdown_open_files S - kText\n"
    "list_markdown_drafts S - kText\n"
    "load_json_tool_document A W kText\n"
    "save_json_tool_document A W kText\n"
    "save_json_tool_document_part S W kText\n"
    "delete_record A - kText\n"
    "save_record A - kText\n"
    "list_records A - kText\n"
    "lock S - kNone\n"
    "unlock A - kText\n"
    "signup A - kText\n";

// Any mode other than kSync prints as A, matching the golden's S and A letters.
std::string mode_word(lib::Mode m) { return m == lib::Mode::kSync ? "S" : "A"; }
std::string form_word(lib::ErrorForm f) {
  switch (f) {
    case lib::ErrorForm::kText:
      return "kText";
    case lib::ErrorForm::kSsh:
      return "kSsh";
    case lib::ErrorForm::kStore:
      return "kStore";
    case lib::ErrorForm::kNone:
      return "kNone";
  }
  // Reached only for a value outside the four listed enumerators; "?" can never match the golden
  // text, so such a row fails the comparison.
  return "?";
}

// Prints every row in table order into one string, so the golden text fixes both the content and
// the order of the rows.
TEST(CommandTable, MatchesTheInterfaceContract) {
  std::ostringstream table;
  int sync = 0;
  for (const auto& row : lib::kCommandTable) {
    table << row.name << " " << mode_word(row.mode) << " " << (row.receives_window ? "W" : "-") << " "
          << form_word(row.errors) << "\n";
    // A bool adds 0 or 1, counting rows whose mode is kSync.
    sync += row.mode == lib::Mode::kSync;
  }
  EXPECT_EQ(table.str(), kGolden);
  // 46 synchronous plus 65 asynchronous rows: the table must hold 111 rows in all.
  EXPECT_EQ(sync, 46);
  // size() is unsigned, so the difference is compared with an unsigned literal.
  EXPECT_EQ(lib::kCommandTable.size() - sync, 65u);
}

TEST(CommandTable, LookupIsExact) {
  // A present name returns a non-null row pointer.
  EXPECT_NE(lib::find_command("lock"), nullptr);
  // Changes of case, added spaces, a truncated name, a plugin-style prefix and the empty string
  // must all miss, so find_command does no trimming, case folding or prefix matching.
  for (const char* near_miss : {"Lock", "LOCK", "lock ", " lock", "loc", "plugin:lock", ""}) {
    SCOPED_TRACE(near_miss);
    EXPECT_EQ(lib::find_command(near_miss), nullptr);
  }
}

}  // namespace
