#pragma once
// The errors of every transfer operation: the selection and queue refusals, the copy
// and commit outcomes of a task and the task lookups. Each has the code the interface
// maps and the Chinese text shown as the error's context.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace ssh::transfer {

enum class TransferErrorKind {
  InvalidName,
  BatchLimit,
  InvalidSelection,
  WrongOwner,
  WrongSelectionSession,
  SelectionLimit,
  Conflict,
  InvalidTargetType,
  LocalIo,
  RemoteIo,
  UnsupportedCommit,
  UnsupportedOverwrite,
  SourceChanged,
  Cancelled,
  ResidualTemp,
  UnknownFinalization,
  QueueLimit,
  TreeLimit,
  UnsupportedLocalType,
  UnsupportedRemoteType,
  InvalidDirectoryTarget,
  InvalidLocalDirectoryTarget,
  UnknownTask,
  WrongTaskSession,
  TaskClosed,
};

struct TransferError {
  TransferErrorKind kind = TransferErrorKind::LocalIo;
  std::string path;  // ResidualTemp only: the leftover file, as displayed
  // InvalidName of a folder download only: the entries of the remote folder left out
  // because their names are not UTF-8 (no local name can be made for them).
  std::uint32_t names_left_out = 0;

  TransferError() = default;
  TransferError(TransferErrorKind k) : kind(k) {}  // NOLINT: implicit by design
  static TransferError residual(std::string path) {
    TransferError e(TransferErrorKind::ResidualTemp);
    e.path = std::move(path);
    return e;
  }
  static TransferError left_out(std::uint32_t count) {
    TransferError e(TransferErrorKind::InvalidName);
    e.names_left_out = count;
    return e;
  }
  const char* code() const;
  std::string text() const;
  friend bool operator==(const TransferError& a, TransferErrorKind k) { return a.kind == k; }
};

template <class T = void>
using TransferResult = util::Result<T, TransferError>;

inline util::Err<TransferError> fail(TransferErrorKind kind) { return util::Err<TransferError>{TransferError(kind)}; }

}  // namespace ssh::transfer
