#pragma once
// sync_now and the record commands (list_records, save_record, delete_record).

#include "lib/dispatcher.hpp"

namespace record_sync {

void register_commands(lib::Dispatcher& dispatcher);

}  // namespace record_sync
