#pragma once
// A result cell as "kind:value" ("null" for a null), so a test compares whole rows of
// any engine in one line.

#include <string>

#include "commands/database/query_result.hpp"

namespace commands::test_cells {

inline std::string cell_text(const DatabaseCell& cell) {
  switch (cell.kind) {
    case CellKind::Null:
      return "null";
    case CellKind::Text:
      return "text:" + cell.value;
    case CellKind::Number:
      return "number:" + cell.value;
    case CellKind::Blob:
      return "blob:" + cell.value;
  }
  return "";
}

}  // namespace commands::test_cells
