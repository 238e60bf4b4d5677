/*
 * Turns the engine's error values into text, decodes stored type names and converts one error
 * family into another. Each error class gets a display text for users and a debug form for
 * diagnostics, both built by visiting the variant with one lambda per case. A storage failure
 * inside a wider error is rendered by the StorageError method of the same kind, so its display
 * text stays the same at each level while debug forms nest. The conversions at the end go the
 * other way, taking the storage failure back out or deciding what a remaining case becomes.
 * Nothing here keeps shared state; a broken invariant ends the process.
 */
#include "kelb/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace kelb {

namespace {

// Merges the lambdas handed to std::visit into one callable whose overloads are picked by case
// type. No visitor here has a catch-all lambda, so adding a case to a Variant without a matching
// lambda in both text methods fails to compile instead of printing something vague.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the lambdas in the braces, whose types cannot be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A text between double quotes with escapes, as debug forms show texts.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // test below 0x20 and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable; the bytes are
          // not checked here.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Also used in a display text, not only in debug forms: a width of 8 reads Some(8) and a missing
// one None.
std::string optional_debug(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Strict UTF-8 check: besides the bit patterns it refuses overlong forms, surrogates and values
// above 0x10FFFF. An empty text is valid. For example E2 82 AC starts with cp = 2, becomes 130
// after 82 and 0x20AC after AC, which is accepted.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes still to come after the lead byte, not the length of the whole
    // sequence.
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte standing where a lead byte must be (0x80 to 0xBF) and by
      // 0xF8 and above, which no valid sequence contains.
      return false;
    }
    // The last continuation byte sits at i + n, so that index must exist before the loop reads it.
    // E2 82 alone gives 0 + 2 >= 2 and is refused, while a complete three-byte text gives 2 >= 3
    // and goes on.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest value it may encode; less means a shorter form exists. C0 80
    // decodes to 0 with n = 1 and is refused, so one character cannot be spelled in two ways. ED
    // A0 80 gives 0xD800, a surrogate, and is refused too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// The file name stands unquoted here, unlike in the debug form.
std::string Location::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

std::string Location::debug_string() const {
  return fmt::format("Location {{ file: {}, line: {}, column: {} }}", quoted(file), line, column);
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a newly added kind.
  return "Other";
}

// Leaves kind_ at Other; kind() works the real kind out from the code. Equality compares the
// stored fields, so from_os(ENOENT) does not equal a custom NotFound error.
IoError IoError::from_os(int code) {
  IoError e;
  e.os_code_ = code;
  return e;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoErrorKind IoError::kind() const {
  // Tests whether a code is present, not whether it is nonzero, so from_os(0) still counts as an
  // operating-system error.
  if (!os_code_) return kind_;
  // InvalidData, UnexpectedEof and WriteZero have no error number here, so they come only from
  // custom errors. Numbers not listed give Other, and the number itself stays available through
  // os_code().
  switch (*os_code_) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EINVAL: return IoErrorKind::InvalidInput;
    // On platforms where ENOTSUP and EOPNOTSUPP share a value, a second label would be a duplicate
    // case and not compile, hence the condition around the next one.
    case EOPNOTSUPP:
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOSYS:
    case ENOLCK: return IoErrorKind::Unsupported;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

static std::string os_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Converting to std::string copies the text while buf still exists, so the result is sound
  // wherever the pointer led.
  return text;
}

std::string IoError::to_string() const {
  // The number follows the system text because that text can vary with platform and locale while
  // the number identifies the error.
  if (os_code_) return fmt::format("{} (os error {})", os_text(*os_code_), *os_code_);
  return message_;
}

std::string IoError::debug_string() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, io_error_kind_name(kind()),
                       quoted(os_text(*os_code_)));
  }
  // Without an OS code the stored kind_ is the real one, so it is read directly.
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), quoted(message_));
}

// Corrupted, Io and LockPoisoned put a fixed prefix before the detail they carry; an Io error with
// code 2 on Linux reads "I/O error: No such file or directory (os error 2)".
std::string StorageError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Corrupted& v) { return fmt::format("DB corrupted: {}", v.message); },
          [](const ValueTooLarge& v) {
            // The limit comes from MAX_VALUE_GIB, so the text follows that constant. A length of
            // 3221225473, one more than 3 GiB in bytes, is printed in full beside "3GiB".
            return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", v.length,
                               MAX_VALUE_GIB);
          },
          [](const Io& v) { return fmt::format("I/O error: {}", v.error.to_string()); },
          [](const Unsupported&) { return std::string("The storage backend does not support this operation"); },
          [](const PreviousIo&) {
            return std::string("Previous I/O error occurred. Please close and re-open the database.");
          },
          [](const DatabaseClosed&) { return std::string("Database has been closed"); },
          [](const LockPoisoned& v) { return fmt::format("Poisoned internal lock: {}", v.location.to_string()); },
      },
      value());
}

// Payloads nest in their own debug form, for example Io(Os { code: 2, kind: NotFound, message: "No
// such file or directory" }). Cases without a payload are the bare name.
std::string StorageError::debug_string() const {
  return std::visit(Overloaded{
                        [](const Corrupted& v) { return fmt::format("Corrupted({})", quoted(v.message)); },
                        [](const ValueTooLarge& v) { return fmt::format("ValueTooLarge({})", v.length); },
                        [](const Io& v) { return fmt::format("Io({})", v.error.debug_string()); },
                        [](const Unsupported&) { return std::string("Unsupported"); },
                        [](const PreviousIo&) { return std::string("PreviousIo"); },
                        [](const DatabaseClosed&) { return std::string("DatabaseClosed"); },
                        [](const LockPoisoned& v) {
                          return fmt::format("LockPoisoned({})", v.location.debug_string());
                        },
                    },
                    value());
}

std::string DatabaseError::to_string() const {
  return std::visit(Overloaded{
                        [](const DatabaseAlreadyOpen&) {
                          return std::string("Database already open. Cannot acquire lock.");
                        },
                        [](const RepairAborted&) { return std::string("Database repair aborted."); },
                        [](const UpgradeRequired& v) {
                          // Both versions are uint8_t, which fmt prints as numbers; a stream would
                          // print them as characters.
                          return fmt::format(
                              "Manual upgrade required. Expected file format version {}, but file is version {}",
                              FILE_FORMAT_VERSION, v.version);
                        },
                        [](const TransactionInProgress&) {
                          return std::string("A transaction is still in progress. Operation cannot be performed.");
                        },
                        [](const Storage& v) { return v.error.to_string(); },
                    },
                    value());
}

// Wraps a storage failure in Storage(...), which shows the level that carried it; the display text
// leaves that out.
std::string DatabaseError::debug_string() const {
  return std::visit(Overloaded{
                        [](const DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
                        [](const RepairAborted&) { return std::string("RepairAborted"); },
                        [](const UpgradeRequired& v) { return fmt::format("UpgradeRequired({})", v.version); },
                        [](const TransactionInProgress&) { return std::string("TransactionInProgress"); },
                        [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
                    },
                    value());
}

std::string_view type_classification_name(TypeClassification c) {
  switch (c) {
    case TypeClassification::Internal: return "Internal";
    case TypeClassification::UserDefined: return "UserDefined";
    case TypeClassification::Internal2: return "Internal2";
    case TypeClassification::Internal3: return "Internal3";
  }
  return "Internal";
}

// The stored byte is one more than the enumerator's value (byte 1 is Internal, which is 0), so it
// is mapped case by case and must not be cast. Byte 2 followed by "abc" gives UserDefined with the
// name "abc". A lone valid byte gives an empty name, and legacy_classification is left unset.
std::optional<TypeName> TypeName::from_bytes(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  TypeClassification c;
  switch (static_cast<unsigned char>(bytes[0])) {
    case 1: c = TypeClassification::Internal; break;
    case 2: c = TypeClassification::UserDefined; break;
    case 3: c = TypeClassification::Internal2; break;
    case 4: c = TypeClassification::Internal3; break;
    default: return std::nullopt;
  }
  std::string_view name = bytes.substr(1);
  if (!valid_utf8(name)) return std::nullopt;
  return TypeName{c, std::string(name), std::nullopt};
}

TypeName TypeName::internal(std::string name) {
  return TypeName{TypeClassification::Internal, std::move(name), std::nullopt};
}

std::string TypeName::debug_string() const {
  std::string legacy = legacy_classification
                           ? fmt::format("Some({})", type_classification_name(*legacy_classification))
                           : std::string("None");
  return fmt::format("TypeName {{ classification: {}, name: {}, legacy_classification: {} }}",
                     type_classification_name(classification), quoted(name), legacy);
}

TypeName bytes_type_name() { return TypeName::internal("&[u8]"); }

std::string TableError::to_string() const {
  return std::visit(
      Overloaded{
          [](const TableTypeMismatch& v) {
            // Shows only the type names, so two types that differ just in classification read
            // alike here; the debug form tells them apart.
            return fmt::format("{} is of type Table<{}, {}>", v.table, v.key.name, v.value.name);
          },
          [](const TableIsMultimap& v) { return fmt::format("{} is a multimap table", v.table); },
          [](const TableIsNotMultimap& v) { return fmt::format("{} is not a multimap table", v.table); },
          [](const TypeDefinitionChanged& v) {
            // Width can be absent and then reads None, as in "(width=None, alignment=1)".
            return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                               v.name.name, optional_debug(v.width), v.alignment);
          },
          [](const TableDoesNotExist& v) { return fmt::format("Table '{}' does not exist", v.table); },
          [](const TableExists& v) { return fmt::format("Table '{}' already exists", v.table); },
          [](const TableAlreadyOpen& v) {
            // The location is where the table was first opened, so a user can find the handle
            // still holding it.
            return fmt::format("Table '{}' already opened at: {}", v.table, v.location.to_string());
          },
          [](const Storage& v) { return v.error.to_string(); },
      },
      value());
}

std::string TableError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const TableTypeMismatch& v) {
            return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", quoted(v.table),
                               v.key.debug_string(), v.value.debug_string());
          },
          [](const TableIsMultimap& v) { return fmt::format("TableIsMultimap({})", quoted(v.table)); },
          [](const TableIsNotMultimap& v) { return fmt::format("TableIsNotMultimap({})", quoted(v.table)); },
          [](const TypeDefinitionChanged& v) {
            // The fields follow their order in the struct, alignment before width, the reverse of
            // the display text.
            return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                               v.name.debug_string(), v.alignment, optional_debug(v.width));
          },
          [](const TableDoesNotExist& v) { return fmt::format("TableDoesNotExist({})", quoted(v.table)); },
          [](const TableExists& v) { return fmt::format("TableExists({})", quoted(v.table)); },
          [](const TableAlreadyOpen& v) {
            return fmt::format("TableAlreadyOpen({}, {})", quoted(v.table), v.location.debug_string());
          },
          [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
      },
      value());
}

std::string TransactionError::to_string() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return v.error.to_string(); },
                        [](const ReadTransactionStillInUse&) { return std::string("Transaction still in use"); },
                    },
                    value());
}

std::string TransactionError::debug_string() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
                        [](const ReadTransactionStillInUse&) {
                          // A fixed word stands for the transaction: ReadTransaction is only
                          // declared here, so nothing can be read from it.
                          return std::string("ReadTransactionStillInUse(ReadTransaction)");
                        },
                    },
                    value());
}

std::string CommitError::to_string() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return v.error.to_string(); },
                        [](const TransactionPoisoned&) {
                          return std::string("Transaction was poisoned by a panic or a failed operation");
                        },
                    },
                    value());
}

std::string CommitError::debug_string() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
                        [](const TransactionPoisoned&) { return std::string("TransactionPoisoned"); },
                    },
                    value());
}

// Case names resolve in the error's own class, so TransactionInProgress here is a different type
// from the one in DatabaseError, although both texts are equal. Storage, by contrast, is the same
// StorageCase in each family.
std::string CompactionError::to_string() const {
  return std::visit(Overloaded{
                        [](const PersistentSavepointExists&) {
                          return std::string("Persistent savepoint exists. Operation cannot be performed.");
                        },
                        [](const EphemeralSavepointExists&) {
                          return std::string("Ephemeral savepoint exists. Operation cannot be performed.");
                        },
                        [](const TransactionInProgress&) {
                          return std::string("A transaction is still in progress. Operation cannot be performed.");
                        },
                        [](const Storage& v) { return v.error.to_string(); },
                    },
                    value());
}

std::string CompactionError::debug_string() const {
  return std::visit(Overloaded{
                        [](const PersistentSavepointExists&) { return std::string("PersistentSavepointExists"); },
                        [](const EphemeralSavepointExists&) { return std::string("EphemeralSavepointExists"); },
                        [](const TransactionInProgress&) { return std::string("TransactionInProgress"); },
                        [](const Storage& v) { return fmt::format("Storage({})", v.error.debug_string()); },
                    },
                    value());
}

StorageError storage_error_from_database_error(DatabaseError error) {
  if (auto* s = error.get_if<DatabaseError::Storage>()) return s->error;
  // The refusals have no StorageError counterpart, so their text becomes a Corrupted message:
  // RepairAborted ends up as "DB corrupted: Database repair aborted."
  return StorageError::corrupted(error.to_string());
}

StorageError storage_error_from_table_error(TableError error, std::string_view context) {
  if (auto* s = error.get_if<TableError::Storage>()) return s->error;
  // The context says which step met the error, as the table text alone may not: context "open" and
  // a missing table t give the message "open: Table 't' does not exist".
  return StorageError::corrupted(fmt::format("{}: {}", context, error.to_string()));
}

StorageError storage_error_from_transaction_error(TransactionError error) {
  if (auto* s = error.get_if<TransactionError::Storage>()) return s->error;
  // invariant_failed is declared noreturn, so this path needs no return value.
  invariant_failed("a read transaction was still in use where none can exist");
}

StorageError storage_error_from_commit_error(CommitError error) {
  if (auto* s = error.get_if<CommitError::Storage>()) return s->error;
  invariant_failed("an internal write transaction was poisoned");
}

void invariant_failed(std::string_view what, std::source_location where) {
  // A string_view need not end in a zero byte, so the length is passed as the precision of %.*s,
  // which must be an int.
  std::fprintf(stderr, "kelb: internal invariant violated at %s:%u: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
  // abort() runs no destructors and need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelb
