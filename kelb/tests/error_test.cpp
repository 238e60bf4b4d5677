/*
 * Pins down the texts, kinds and conversions of the error types, mostly by building a value and
 * comparing its display and debug strings with literals. Storage errors sit at the bottom: the
 * database, table, transaction, commit and compaction errors can each wrap one and then show its
 * text unchanged. The conversion tests go the other way, unwrapping a storage error or turning
 * another variant into a corruption error or a process stop. The last tests cover type names read
 * from bytes and the macro that passes errors up through functions with different error types.
 */
#include "kelb/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelb {
namespace {

TEST(StorageErrorTest, DisplayTexts) {
  // Each error is paired with both of its renderings: display is the message for users, debug
  // shows the variant name with its payload.
  struct Case {
    StorageError error;
    std::string display;
    std::string debug;
  };
  Location here{"kelb/x.cpp", 12, 7};
  // The quotes in the first message stay as they are in the display text but are escaped in the
  // debug text. The length 3221225473 is 3 GiB (3221225472) plus one byte, the smallest length
  // over the limit. The fixed location keeps the last row independent of where this test stands.
  std::vector<Case> cases = {
      {StorageError::corrupted("bad \"slot\""), "DB corrupted: bad \"slot\"", "Corrupted(\"bad \\\"slot\\\"\")"},
      {StorageError::value_too_large(3221225473ull),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB", "ValueTooLarge(3221225473)"},
      {StorageError::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")),
       "I/O error: failed to fill whole buffer", "Io(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" })"},
      {StorageError::unsupported(), "The storage backend does not support this operation", "Unsupported"},
      {StorageError::previous_io(), "Previous I/O error occurred. Please close and re-open the database.",
       "PreviousIo"},
      {StorageError::database_closed(), "Database has been closed", "DatabaseClosed"},
      {StorageError::lock_poisoned(here), "Poisoned internal lock: kelb/x.cpp:12:7",
       "LockPoisoned(Location { file: \"kelb/x.cpp\", line: 12, column: 7 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// An error made from an OS code takes its text from the platform and appends the number, 2 for
// ENOENT. The kind is mapped separately, so code can branch on it without reading the text.
TEST(StorageErrorTest, OsIoErrorUsesPlatformTextAfterPrefix) {
  auto e = StorageError::io(IoError::from_os(ENOENT));
  EXPECT_EQ(e.to_string(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_os(ENOENT).kind(), IoErrorKind::NotFound);
  EXPECT_EQ(IoError::from_os(EOPNOTSUPP).kind(), IoErrorKind::Unsupported);
}

TEST(StorageErrorTest, LockPoisonedRecordsCallSite) {
  // Called without an argument, the function records the place of this call. The check below
  // computes this line as its own line minus 4, so adding or removing a line between the two, even
  // a comment, breaks the test.
  auto e = StorageError::lock_poisoned();
  auto* p = e.get_if<StorageError::LockPoisoned>();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->location.file.find("error_test.cpp"), std::string::npos);
  EXPECT_EQ(p->location.line, static_cast<uint32_t>(__LINE__ - 4));
}

TEST(DatabaseErrorTest, DisplayAndDebug) {
  EXPECT_EQ(DatabaseError(DatabaseError::DatabaseAlreadyOpen{}).to_string(),
            "Database already open. Cannot acquire lock.");
  EXPECT_EQ(DatabaseError(DatabaseError::RepairAborted{}).to_string(), "Database repair aborted.");
  DatabaseError upgrade = DatabaseError::UpgradeRequired{2};
  // The variant carries the version found in the file, here 2, while the expected version 3 is
  // part of the message.
  EXPECT_EQ(upgrade.to_string(), "Manual upgrade required. Expected file format version 3, but file is version 2");
  EXPECT_EQ(upgrade.debug_string(), "UpgradeRequired(2)");
  EXPECT_EQ(DatabaseError(DatabaseError::TransactionInProgress{}).to_string(),
            "A transaction is still in progress. Operation cannot be performed.");
  // A storage error converts implicitly into the storage variant. The display text hides the
  // wrapping, and the debug text shows it as Storage(...).
  DatabaseError wrapped = StorageError::previous_io();
  EXPECT_EQ(wrapped.to_string(), "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(wrapped.debug_string(), "Storage(PreviousIo)");
}

TEST(ErrorWrappingTest, StorageVariantShowsStorageTextUnchanged) {
  StorageError s = StorageError::previous_io();
  const std::string text = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(DatabaseError(s).to_string(), text);
  EXPECT_EQ(CommitError(s).to_string(), text);
  EXPECT_EQ(CompactionError(s).to_string(), text);
  EXPECT_EQ(TableError(s).to_string(), text);
  EXPECT_EQ(TransactionError(s).to_string(), text);
  EXPECT_EQ(CommitError(CommitError::TransactionPoisoned{}).to_string(),
            "Transaction was poisoned by a panic or a failed operation");
  EXPECT_EQ(CompactionError(CompactionError::PersistentSavepointExists{}).to_string(),
            "Persistent savepoint exists. Operation cannot be performed.");
  EXPECT_EQ(CompactionError(CompactionError::EphemeralSavepointExists{}).to_string(),
            "Ephemeral savepoint exists. Operation cannot be performed.");
  EXPECT_EQ(TransactionError(TransactionError::ReadTransactionStillInUse{}).to_string(), "Transaction still in use");
  EXPECT_EQ(TransactionError(TransactionError::ReadTransactionStillInUse{}).debug_string(),
            "ReadTransactionStillInUse(ReadTransaction)");
}

// A variant without a storage counterpart becomes Corrupted with its display text as the message,
// whereas a wrapped storage error comes back equal to the original, so its kind is not lost.
TEST(ErrorConversionTest, DatabaseToStorage) {
  auto a = storage_error_from_database_error(DatabaseError::DatabaseAlreadyOpen{});
  EXPECT_TRUE(a.is<StorageError::Corrupted>());
  EXPECT_EQ(a.to_string(), "DB corrupted: Database already open. Cannot acquire lock.");
  auto io = StorageError::io(IoError::from_os(EIO));
  EXPECT_EQ(storage_error_from_database_error(DatabaseError(io)), io);
  EXPECT_EQ(storage_error_from_database_error(DatabaseError::UpgradeRequired{1}).to_string(),
            "DB corrupted: Manual upgrade required. Expected file format version 3, but file is version 1");
}

// The second argument gives context and is put before the table error's own text. When the table
// error merely wraps a storage error, that error is returned as it is and the context is dropped.
TEST(ErrorConversionTest, TableToStorage) {
  EXPECT_EQ(storage_error_from_table_error(TableError::TableIsMultimap{"t"}, "Unexpected TableError").to_string(),
            "DB corrupted: Unexpected TableError: t is a multimap table");
  EXPECT_EQ(storage_error_from_table_error(TableError::TableDoesNotExist{"t"}, "Internal corruption").to_string(),
            "DB corrupted: Internal corruption: Table 't' does not exist");
  auto closed = StorageError::database_closed();
  EXPECT_EQ(storage_error_from_table_error(TableError(closed), "ctx"), closed);
  EXPECT_EQ(storage_error_from_transaction_error(TransactionError(closed)), closed);
  EXPECT_EQ(storage_error_from_commit_error(CommitError(closed)), closed);
}

// These variants have no storage equivalent, and converting them ends the process. EXPECT_DEATH
// runs each call in a child process and matches the pattern against what it writes to stderr, so
// the test program itself survives.
TEST(ErrorConversionDeathTest, ImpossibleVariantsStopTheProcess) {
  EXPECT_DEATH(storage_error_from_commit_error(CommitError::TransactionPoisoned{}), "poisoned");
  EXPECT_DEATH(storage_error_from_transaction_error(TransactionError::ReadTransactionStillInUse{}), "still in use");
}

TEST(TableErrorTest, DisplayAndDebug) {
  TableError mismatch = TableError::TableTypeMismatch{"records", bytes_type_name(), TypeName::internal("&str")};
  EXPECT_EQ(mismatch.to_string(), "records is of type Table<&[u8], &str>");
  EXPECT_EQ(mismatch.debug_string(),
            "TableTypeMismatch { table: \"records\", key: TypeName { classification: Internal, name: \"&[u8]\", "
            "legacy_classification: None }, value: TypeName { classification: Internal, name: \"&str\", "
            "legacy_classification: None } }");
  // A type of variable width stores no width, printed as None. With alignment 1 this case also
  // shows which number goes where in the message; the fixed type below has 8 for both and could
  // not reveal a swap.
  TableError var = TableError::TypeDefinitionChanged{bytes_type_name(), 1, std::nullopt};
  EXPECT_EQ(var.to_string(), "Current definition of &[u8] does not match stored definition (width=None, alignment=1)");
  TableError fixed = TableError::TypeDefinitionChanged{TypeName::internal("u64"), 8, 8};
  EXPECT_EQ(fixed.to_string(), "Current definition of u64 does not match stored definition (width=Some(8), alignment=8)");
  EXPECT_EQ(fixed.debug_string(),
            "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"u64\", legacy_classification: "
            "None }, alignment: 8, width: Some(8) }");
  TableError open = TableError::TableAlreadyOpen{"t", Location{"src/a.cpp", 4, 9}};
  EXPECT_EQ(open.to_string(), "Table 't' already opened at: src/a.cpp:4:9");
  EXPECT_EQ(open.debug_string(), "TableAlreadyOpen(\"t\", Location { file: \"src/a.cpp\", line: 4, column: 9 })");
  EXPECT_EQ(TableError(TableError::TableExists{"t"}).to_string(), "Table 't' already exists");
  EXPECT_EQ(TableError(TableError::TableIsNotMultimap{"t"}).to_string(), "t is not a multimap table");
}

TEST(TypeNameTest, FromBytes) {
  // The first byte selects the classification and the rest is the name, so byte 2 followed by x
  // gives a user-defined type named x.
  auto t = TypeName::from_bytes(std::string_view("\x02x", 2));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->classification, TypeClassification::UserDefined);
  EXPECT_EQ(t->name, "x");
  EXPECT_FALSE(t->legacy_classification);
  // The classification byte alone is enough and leaves the name empty. Input without even that
  // byte, or with the unknown value 5, gives no type name.
  EXPECT_EQ(TypeName::from_bytes(std::string_view("\x04", 1))->classification, TypeClassification::Internal3);
  EXPECT_FALSE(TypeName::from_bytes(""));
  EXPECT_FALSE(TypeName::from_bytes(std::string_view("\x05x", 2)));
  // The name must be valid UTF-8. 0xC3 opens a two-byte sequence that ends too early here, and
  // 0xC0 0x80 is a two-byte spelling of the zero character, which UTF-8 forbids; 0xC3 0xA9 is
  // complete and is kept byte for byte.
  EXPECT_FALSE(TypeName::from_bytes(std::string_view("\x01\xc3", 2)));      // truncated sequence
  EXPECT_FALSE(TypeName::from_bytes(std::string_view("\x01\xc0\x80", 3)));  // overlong
  EXPECT_EQ(TypeName::from_bytes("\x01" "\xc3\xa9")->name, "\xc3\xa9");
  EXPECT_FALSE(bytes_type_name().legacy_classification);
}

TEST(ErrorMacrosTest, TryPropagatesAndConverts) {
  auto fails = []() -> Result<int> { return std::unexpected(StorageError::previous_io()); };
  auto ok = []() -> Result<int> { return 5; };
  auto open = [&](bool fail) -> DatabaseResult<int> {
    // On success the macro declares v with the unwrapped value, so 5 becomes 6 on return. On
    // failure it returns from the lambda at once, and the StorageError is converted to the
    // DatabaseError that the lambda's return type asks for.
    KELB_TRY(int v, fail ? fails() : ok());
    return v + 1;
  };
  EXPECT_EQ(open(false).value(), 6);
  EXPECT_EQ(open(true).error(), DatabaseError(StorageError::previous_io()));
}

}  // namespace
}  // namespace kelb
