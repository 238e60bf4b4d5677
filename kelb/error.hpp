// The error values of the database engine. Every fallible engine operation gives its result or
// one of six error types, as a value (engine errors are never thrown); each has a fixed display text
// (what users read) and a structured debug form (diagnostics only), and none of them names a
// cause: an engine error is one message in a chain. A StorageError says that the file could not be
// read or written (Io; PreviousIo for every call after a failed one, until the database is
// reopened; DatabaseClosed after the close), holds damage (Corrupted), or was handed a value above
// the size limit (ValueTooLarge), among a few rarer cases. DatabaseError (opening, checking),
// TableError (opening a table), TransactionError (beginning one), CommitError and CompactionError
// add the refusals of their operation and carry a StorageError unchanged. A broken internal
// invariant is no error value: it stops the process with a message (KELB_ASSERT), in release
// builds too.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelb {

// Where in the engine's code something was found (a poisoned lock, the first opener of a table).
struct Location {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;

  static Location current(std::source_location here = std::source_location::current()) {
    return Location{here.file_name(), here.line(), here.column()};
  }
  // "file:line:column"
  std::string to_string() const;
  // Location { file: "...", line: N, column: N }
  std::string debug_string() const;
  bool operator==(const Location&) const = default;
};

// The kind of an I/O error that is not (only) an operating-system code.
enum class IoErrorKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  WouldBlock,
  Interrupted,
};
std::string_view io_error_kind_name(IoErrorKind kind);

// What every engine error type is: exactly one of the cases of `Variant`, held by value, with
// the questions about which case it holds. Two errors are equal when they hold equal cases. An
// error type derives from its cases (a struct naming them and their `Variant`) and from this.
template <class Variant>
class ErrorCases {
 public:
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ErrorCases(V&& v) : value_(std::forward<V>(v)) {}

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  bool operator==(const ErrorCases&) const = default;

 private:
  Variant value_;
};

// An I/O error: either an operating-system error number (errno), or a kind with a message.
class IoError {
 public:
  static IoError from_os(int code);
  static IoError custom(IoErrorKind kind, std::string message);

  // The kind, derived from the error number for operating-system errors.
  IoErrorKind kind() const;
  // The error number, or nullopt for a custom error.
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }

  // The platform text: the message of a custom error, else the system's text with the code.
  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const IoError&) const = default;

 private:
  std::optional<int> os_code_;
  IoErrorKind kind_ = IoErrorKind::Other;
  std::string message_;
};

// The largest value the B-tree accepts, in GiB; appears in the ValueTooLarge text.
inline constexpr uint64_t MAX_VALUE_GIB = 3;
// The file format version this engine writes.
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;

// The cases of a StorageError.
struct StorageErrorCases {
  struct Corrupted {
    std::string message;
    bool operator==(const Corrupted&) const = default;
  };
  struct ValueTooLarge {
    uint64_t length = 0;
    bool operator==(const ValueTooLarge&) const = default;
  };
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  struct PreviousIo {
    bool operator==(const PreviousIo&) const = default;
  };
  struct DatabaseClosed {
    bool operator==(const DatabaseClosed&) const = default;
  };
  struct LockPoisoned {
    Location location;
    bool operator==(const LockPoisoned&) const = default;
  };
  using Variant =
      std::variant<Corrupted, ValueTooLarge, Io, Unsupported, PreviousIo, DatabaseClosed, LockPoisoned>;

};

class StorageError : public StorageErrorCases, public ErrorCases<StorageErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;

  static StorageError corrupted(std::string message) { return Corrupted{std::move(message)}; }
  static StorageError value_too_large(uint64_t length) { return ValueTooLarge{length}; }
  static StorageError io(IoError error) { return Io{std::move(error)}; }
  static StorageError unsupported() { return Unsupported{}; }
  static StorageError previous_io() { return PreviousIo{}; }
  static StorageError database_closed() { return DatabaseClosed{}; }
  static StorageError lock_poisoned(Location location = Location::current()) {
    return LockPoisoned{std::move(location)};
  }

  std::string to_string() const;
  std::string debug_string() const;
};

// The case of the other error types that carries a storage failure unchanged.
struct StorageCase {
  StorageError error;
  bool operator==(const StorageCase&) const = default;
};

// The cases of a DatabaseError.
struct DatabaseErrorCases {
  struct DatabaseAlreadyOpen {
    bool operator==(const DatabaseAlreadyOpen&) const = default;
  };
  struct RepairAborted {
    bool operator==(const RepairAborted&) const = default;
  };
  struct UpgradeRequired {
    uint8_t version = 0;
    bool operator==(const UpgradeRequired&) const = default;
  };
  struct TransactionInProgress {
    bool operator==(const TransactionInProgress&) const = default;
  };
  using Storage = StorageCase;
  using Variant =
      std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, TransactionInProgress, Storage>;

};

class DatabaseError : public DatabaseErrorCases, public ErrorCases<DatabaseErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;
  // A storage failure becomes the Storage variant unchanged.
  DatabaseError(StorageError error) : ErrorCases(Storage{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
};

enum class TypeClassification : uint8_t { Internal = 0, UserDefined = 1, Internal2 = 2, Internal3 = 3 };
std::string_view type_classification_name(TypeClassification c);

// The name under which a key or value type is recorded in a table definition.
struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;
  std::optional<TypeClassification> legacy_classification;

  // First byte 1..4 names the classification, the rest is the UTF-8 name. Gives nullopt for any
  // other first byte, an empty input or a name that is not valid UTF-8.
  static std::optional<TypeName> from_bytes(std::string_view bytes);
  static TypeName internal(std::string name);
  std::string debug_string() const;
  bool operator==(const TypeName&) const = default;
};

// The `Internal` type name "&[u8]".
TypeName bytes_type_name();

// The cases of a TableError.
struct TableErrorCases {
  struct TableTypeMismatch {
    std::string table;
    TypeName key;
    TypeName value;
    bool operator==(const TableTypeMismatch&) const = default;
  };
  struct TableIsMultimap {
    std::string table;
    bool operator==(const TableIsMultimap&) const = default;
  };
  struct TableIsNotMultimap {
    std::string table;
    bool operator==(const TableIsNotMultimap&) const = default;
  };
  struct TypeDefinitionChanged {
    TypeName name;
    uint64_t alignment = 0;
    std::optional<uint64_t> width;
    bool operator==(const TypeDefinitionChanged&) const = default;
  };
  struct TableDoesNotExist {
    std::string table;
    bool operator==(const TableDoesNotExist&) const = default;
  };
  struct TableExists {
    std::string table;
    bool operator==(const TableExists&) const = default;
  };
  struct TableAlreadyOpen {
    std::string table;
    Location location;
    bool operator==(const TableAlreadyOpen&) const = default;
  };
  using Storage = StorageCase;
  using Variant = std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap, TypeDefinitionChanged,
                               TableDoesNotExist, TableExists, TableAlreadyOpen, Storage>;

};

class TableError : public TableErrorCases, public ErrorCases<TableErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;
  TableError(StorageError error) : ErrorCases(Storage{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
};

class ReadTransaction;  // owned by a TransactionError that hands it back to its caller

// The cases of a TransactionError.
struct TransactionErrorCases {
  using Storage = StorageCase;
  struct ReadTransactionStillInUse {
    std::shared_ptr<ReadTransaction> transaction;
    bool operator==(const ReadTransactionStillInUse&) const = default;
  };
  using Variant = std::variant<Storage, ReadTransactionStillInUse>;

};

class TransactionError : public TransactionErrorCases, public ErrorCases<TransactionErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;
  TransactionError(StorageError error) : ErrorCases(Storage{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
};

// The cases of a CommitError.
struct CommitErrorCases {
  using Storage = StorageCase;
  struct TransactionPoisoned {
    bool operator==(const TransactionPoisoned&) const = default;
  };
  using Variant = std::variant<Storage, TransactionPoisoned>;

};

class CommitError : public CommitErrorCases, public ErrorCases<CommitErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;
  CommitError(StorageError error) : ErrorCases(Storage{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
};

// The cases of a CompactionError.
struct CompactionErrorCases {
  struct PersistentSavepointExists {
    bool operator==(const PersistentSavepointExists&) const = default;
  };
  struct EphemeralSavepointExists {
    bool operator==(const EphemeralSavepointExists&) const = default;
  };
  struct TransactionInProgress {
    bool operator==(const TransactionInProgress&) const = default;
  };
  using Storage = StorageCase;
  using Variant =
      std::variant<PersistentSavepointExists, EphemeralSavepointExists, TransactionInProgress, Storage>;

};

class CompactionError : public CompactionErrorCases, public ErrorCases<CompactionErrorCases::Variant> {
 public:
  using ErrorCases::ErrorCases;
  CompactionError(StorageError error) : ErrorCases(Storage{std::move(error)}) {}

  std::string to_string() const;
  std::string debug_string() const;
};

// Conversions between the families. A Storage payload always passes through unchanged.
StorageError storage_error_from_database_error(DatabaseError error);
StorageError storage_error_from_table_error(TableError error, std::string_view context);
// ReadTransactionStillInUse cannot arise where this is used; meeting it stops the process.
StorageError storage_error_from_transaction_error(TransactionError error);
// TransactionPoisoned cannot arise where this is used; meeting it stops the process.
StorageError storage_error_from_commit_error(CommitError error);

// Stops the process with a message: an internal invariant of the engine does not hold. Stays on
// in release builds; never used for anything a caller or a file can cause.
[[noreturn]] void invariant_failed(std::string_view what, std::source_location where = std::source_location::current());

template <class T>
using Result = std::expected<T, StorageError>;
using Status = std::expected<void, StorageError>;
template <class T>
using DatabaseResult = std::expected<T, DatabaseError>;

inline std::ostream& operator<<(std::ostream& os, const StorageError& e) { return os << e.debug_string(); }
inline std::ostream& operator<<(std::ostream& os, const DatabaseError& e) { return os << e.debug_string(); }

}  // namespace kelb

#define KELB_CONCAT_INNER(a, b) a##b
#define KELB_CONCAT(a, b) KELB_CONCAT_INNER(a, b)

// Asserts an internal invariant of the engine (stays on in release builds).
#define KELB_ASSERT(cond)                                  \
  do {                                                     \
    if (!(cond)) ::kelb::invariant_failed("assertion failed: " #cond); \
  } while (0)

// Evaluates an expected-valued expression; on error returns the error from the enclosing
// function (converted to its error type, e.g. a StorageError into a DatabaseError).
#define KELB_TRY_VOID(expr)                                                 \
  do {                                                                      \
    auto&& kelb_try_result_ = (expr);                                       \
    if (!kelb_try_result_) return std::unexpected(std::move(kelb_try_result_).error()); \
  } while (0)

// `KELB_TRY(auto x, expr);` declares x from the value of expr, or returns its error.
#define KELB_TRY(decl, expr) KELB_TRY_IMPL(decl, expr, KELB_CONCAT(kelb_try_tmp_, __LINE__))
#define KELB_TRY_IMPL(decl, expr, tmp)                              \
  auto tmp = (expr);                                                \
  if (!tmp) return std::unexpected(std::move(tmp).error());         \
  decl = std::move(*tmp)
