// Tables: named ordered maps from text keys to byte values, both ordered by their bytes. A `Table`
// is a table opened in a write transaction and sees that transaction's own changes; a
// `ReadOnlyTable` is a table opened in a read transaction, an immutable view of one commit. Values
// and keys come back as `AccessGuard`s (a `PairGuard` for both): views of the stored bytes that
// stay valid as long as the guard lives, whatever later commits do. A `TableRange` walks entries in
// key order and keeps its transaction alive; a range over a write table fails with InvalidInput
// once the table is changed, so it never mixes old and new entries. A table handle, its guards and
// its ranges belong to one thread at a time. Errors are StorageErrors: Corrupted for a page that
// does not match its checksum or does not read as a page (the file is damaged), Io and PreviousIo
// when the file failed, ValueTooLarge for a key or value above the size limit.
#pragma once

#include "kelb/tree_store/table.hpp"  // Table, ReadOnlyTable, TableRange, AccessGuard, PairGuard, OwnedBound, Bytes
