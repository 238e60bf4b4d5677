/*
 * Exercises the storage of Git objects in the database, from the raw record up to the libgit2
 * backend, staging and snapshot repositories built on it. A record is a type byte, an eight-byte
 * little-endian length and a zstd frame; it is kept once per object id, while separate membership
 * keys say which repositories may read it. Tests store objects, look at or replace raw table
 * values, and read back through both the library calls and libgit2. Decoding is also compared with
 * a streaming reference decoder defined here, so content and error texts must agree with it.
 */
#include "git/git_store.hpp"

#include <git2/sys/odb_backend.h>
#include <zstd.h>

#include <map>
#include <sstream>

#include "git_fixture.hpp"
#include "git/git_trees.hpp"
#include "imported_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Computes the id Git gives this content without storing anything. The type is part of what is
// hashed, so the same text has one id as a blob and another as a tree.
git_oid hash_of(git_object_t type, std::string_view content) {
  git_oid id;
  EXPECT_EQ(git_odb_hash(&id, content.data(), content.size(), type), 0);
  return id;
}

// Replaces (or removes, with nullopt) the raw value of one table key.
void poke(kelb::Database& db, std::string_view table, const std::string& key, std::optional<std::string> value) {
  // Writes past every check that write_git_object makes, which is how the tests plant damaged
  // records and remove memberships. The change is committed before returning, so only transactions
  // begun afterwards see it.
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  {
    // The table handle lives in an inner block so that it is destroyed before the transaction
    // commits.
    auto t = txn->open_table(table);
    ASSERT_TRUE(t);
    if (value) ASSERT_TRUE(t->insert(key, std::string_view(*value)));
    else ASSERT_TRUE(t->remove(key));
  }
  ASSERT_TRUE(txn->commit());
}

// Returns the raw value of one key, or nullopt when the key is absent, so a key that is present
// with an empty value can be told from a missing one. The bytes are copied into a string before
// the read transaction goes out of scope.
std::optional<std::string> peek(kelb::Database& db, std::string_view table, const std::string& key) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn);
  auto t = txn->open_table(table);
  EXPECT_TRUE(t);
  auto v = t->get(key);
  EXPECT_TRUE(v);
  if (!v->has_value()) return std::nullopt;
  auto b = (*v)->value();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

struct StoreTest : GitTablesTest {
  // Every object of the repository at `path`, stored for `repo` through write_git_object.
  void store_all(const std::filesystem::path& path, const std::string& repo) {
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_open(&raw, path.c_str()), 0);
    RepositoryPtr r(raw);
    git_odb* odb_raw = nullptr;
    ASSERT_EQ(git_repository_odb(&odb_raw, r.get()), 0);
    OdbPtr odb(odb_raw);
    std::vector<git_oid> ids;
    // The callback captures nothing, as a C function pointer requires, and receives the vector
    // through the payload pointer. Returning 0 keeps the enumeration going. Ids are gathered first
    // and the objects read afterwards.
    git_odb_foreach(
        odb.get(), [](const git_oid* id, void* p) { static_cast<std::vector<git_oid>*>(p)->push_back(*id); return 0; },
        &ids);
    for (const git_oid& id : ids) {
      git_odb_object* o = nullptr;
      ASSERT_EQ(git_odb_read(&o, odb.get(), &id), 0);
      OdbObjectPtr obj(o);
      // The span points into memory owned by `obj`, which therefore has to live until the write
      // returns.
      ASSERT_TRUE(write_git_object(*db, repo, id, git_odb_object_type(o),
                                   bytes({static_cast<const char*>(git_odb_object_data(o)), git_odb_object_size(o)}), 3));
    }
  }
};

TEST_F(StoreTest, RecordLayoutAndEmptyBlob) {
  git_oid empty = hash_of(GIT_OBJECT_BLOB, "");
  ASSERT_TRUE(write_git_object(*db, "r", empty, GIT_OBJECT_BLOB, bytes(""), 3));
  auto raw = peek(*db, GIT_OBJECTS_TABLE, oid_hex(empty));
  ASSERT_TRUE(raw);
  ASSERT_GE(raw->size(), 9u);
  // 3 is libgit2's number for a blob, and the eight zero bytes after it are the length 0. With the
  // nine header bytes removed, the rest is the frame.
  EXPECT_EQ((*raw)[0], 3);
  EXPECT_EQ(raw->substr(1, 8), std::string(8, '\0'));
  // The tail is one standard zstd frame: the zstd tool decodes it to nothing.
  write_file(dir.path() / "frame.zst", raw->substr(9));
  EXPECT_EQ(sh("zstd -dc " + quote(dir.path() / "frame.zst") + " | wc -c"), "0\n");
  // The membership key is the repository id, a slash and the object id in hex.
  EXPECT_EQ(peek(*db, GIT_MEMBERS_TABLE, "r/" + oid_hex(empty)), std::string());

  auto odb = open_database_odb(db, "r", 3);
  ASSERT_TRUE(odb);
  git_odb_object* o = nullptr;
  ASSERT_EQ(git_odb_read(&o, odb->get(), &empty), 0);
  OdbObjectPtr obj(o);
  EXPECT_EQ(git_odb_object_size(o), 0u);
  EXPECT_EQ(git_odb_object_type(o), GIT_OBJECT_BLOB);
}

TEST_F(StoreTest, SecondRepositoryAddsOnlyMembershipAndKeepsFirstLevel) {
  std::string content(100000, 'x');
  git_oid id = hash_of(GIT_OBJECT_BLOB, content);
  ASSERT_TRUE(write_git_object(*db, "one", id, GIT_OBJECT_BLOB, bytes(content), 1));
  auto first = peek(*db, GIT_OBJECTS_TABLE, oid_hex(id));
  // Levels 1 and 19 are far apart so that recompression would be likely to show in the stored
  // bytes. The record must come out unchanged; the second repository gains only its membership.
  ASSERT_TRUE(write_git_object(*db, "two", id, GIT_OBJECT_BLOB, bytes(content), 19));
  EXPECT_EQ(peek(*db, GIT_OBJECTS_TABLE, oid_hex(id)), first);
  EXPECT_EQ(*repository_has_object(*db, "one", id), true);
  EXPECT_EQ(*repository_has_object(*db, "two", id), true);
  EXPECT_EQ(*repository_has_object(*db, "three", id), false);
  auto loaded = load_git_object(*db, id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->content, content);
}

TEST_F(StoreTest, HashMismatchAndBadTypeStoreNothing) {
  git_oid id = hash_of(GIT_OBJECT_BLOB, "a");
  // The id belongs to "a" while the content is "b", so the hash no longer matches.
  EXPECT_EQ(failure(write_git_object(*db, "r", id, GIT_OBJECT_BLOB, bytes("b"), 3)), "Git object hash mismatch");
  // A delta type exists only inside pack files and never as an object of its own, so it is refused
  // even though the content is the one the id was made from.
  EXPECT_EQ(failure(write_git_object(*db, "r", id, GIT_OBJECT_OFS_DELTA, bytes("a"), 3)),
            "invalid object type; class=Invalid (3)");
  EXPECT_FALSE(peek(*db, GIT_OBJECTS_TABLE, oid_hex(id)));
  EXPECT_FALSE(peek(*db, GIT_MEMBERS_TABLE, "r/" + oid_hex(id)));
  EXPECT_EQ(failure(load_git_object(*db, id)), "Git object missing from kelb");
}

TEST_F(StoreTest, ListIsAscendingAndLimitedToOneRepository) {
  std::vector<std::string> hexes;
  for (int i = 0; i < 50; ++i) {
    std::string c = "object " + std::to_string(i);
    git_oid id = hash_of(GIT_OBJECT_BLOB, c);
    // Even numbers go to "a" and odd ones to "ab", 25 each. A scan for the bare prefix "a" would
    // return all 50.
    ASSERT_TRUE(write_git_object(*db, i % 2 ? "ab" : "a", id, GIT_OBJECT_BLOB, bytes(c), 3));
    if (i % 2 == 0) hexes.push_back(oid_hex(id));
  }
  // "a/" must not pick up "ab/..." keys, and the order is that of the hex text.
  std::sort(hexes.begin(), hexes.end());
  auto listed = list_repository_objects(*db, "a");
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (auto& id : *listed) got.push_back(oid_hex(id));
  EXPECT_EQ(got, hexes);
  EXPECT_TRUE(list_repository_objects(*db, "none")->empty());
}

// A damaged record fails the same way through load and is reported by every slot as the fixed
// class-9 failure; read_header answers from the header alone.
TEST_F(StoreTest, DamagedRecords) {
  std::string content = "some content\n";
  git_oid id = hash_of(GIT_OBJECT_BLOB, content);
  git_oid other = hash_of(GIT_OBJECT_BLOB, "other");
  ASSERT_TRUE(write_git_object(*db, "r", id, GIT_OBJECT_BLOB, bytes(content), 3));
  ASSERT_TRUE(write_git_object(*db, "r", other, GIT_OBJECT_BLOB, bytes("other"), 3));
  std::string good = *peek(*db, GIT_OBJECTS_TABLE, oid_hex(id));
  std::string other_record = *peek(*db, GIT_OBJECTS_TABLE, oid_hex(other));
  auto with_type = [&](char t) { std::string s = good; s[0] = t; return s; };
  // Overwrites bytes 1 to 8 with `n`, lowest byte first. The content has 13 bytes, so
  // with_length(14) puts 14 in byte 1 and zeros in the next seven, leaving the type and the frame
  // alone.
  auto with_length = [&](std::uint64_t n) {
    std::string s = good;
    for (int i = 0; i < 8; ++i) s[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
  };
  struct Case {
    const char* name;
    std::string record;
    std::string load_error;
    int header_rc;  // read_header's answer
  };
  // A megabyte of one letter makes a small frame that inflates to far more than the 3 bytes the
  // header will claim for it.
  std::string big_frame = *GitObjectRecord::encode(GIT_OBJECT_BLOB, bytes(std::string(1 << 20, 'z')), 3);
  // Each case gets past the checks before the one it is meant for. Eight bytes are too few for the
  // nine-byte header, so even read_header fails there. "other content" has a length that fits its
  // frame and an unchanged type byte, so only comparing the hash with the id can refuse it.
  std::vector<Case> cases = {
      {"short", good.substr(0, 8), "invalid Git object record", -1},
      {"type 0", with_type(0), "invalid object type", 0},
      {"type 5", with_type(5), "invalid object type", 0},
      {"length too large", with_length(content.size() + 1), "Git object integrity failure", 0},
      {"length too small", with_length(content.size() - 1), "Git object integrity failure", 0},
      {"length at the top", with_length(~0ull), "Git object integrity failure", 0},
      // A short header over a large frame: decompression stops one byte past the length.
      {"frame inflates past length", with_length(3).substr(0, 9) + big_frame.substr(9), "Git object integrity failure",
       0},
      {"other content", good.substr(0, 1) + other_record.substr(1), "Git object integrity failure", 0},
      {"garbage frame", good.substr(0, 9) + "not zstd", "Unknown frame descriptor", 0},
  };
  auto odb = open_database_odb(db, "r", 3);
  ASSERT_TRUE(odb);
  git_odb_backend* backend = nullptr;
  ASSERT_EQ(git_odb_get_backend(&backend, odb->get(), 0), 0);
  // The slots answer the same whether each call reads on its own or all share one snapshot.
  auto check_slots = [&](git_odb_backend* slots, const Case& c) {
    void* data = nullptr;
    std::size_t len = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    // Clearing first ensures that an error found afterwards was set by this read.
    git_error_clear();
    EXPECT_EQ(slots->read(&data, &len, &type, slots, &id), -1);
    ASSERT_NE(git_error_last(), nullptr);
    EXPECT_EQ(git_error_last()->klass, GIT_ERROR_ODB);
    EXPECT_STREQ(git_error_last()->message, "kelb Git object operation failed");
    EXPECT_EQ(slots->read_header(&len, &type, slots, &id), c.header_rc);
    if (c.header_rc == 0) {
      // read_header hands back the stored type byte even when it is 0 or 5, because nothing but
      // the header is consulted.
      EXPECT_EQ(static_cast<int>(type), static_cast<unsigned char>(c.record[0]));
    }
    // The object still counts as existing, since its content is not checked here.
    EXPECT_EQ(slots->exists(slots, &id), 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged record must be committed before the snapshots below are opened, because a
    // snapshot keeps showing the tables as they were when it began. That is why both are opened
    // anew for every case.
    poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), c.record);
    EXPECT_EQ(failure(load_git_object(*db, id)), c.load_error);
    // A read snapshot that later reads share checks the record the same way.
    auto shared = GitReadSnapshot::begin(*db);
    ASSERT_TRUE(shared) << failure(shared);
    EXPECT_EQ(failure((*shared)->object(id)), c.load_error);
    check_slots(backend, c);
    auto snapshot = open_database_snapshot_repository(db, "r");
    ASSERT_TRUE(snapshot) << failure(snapshot);
    git_odb* snapshot_odb = nullptr;
    ASSERT_EQ(git_repository_odb(&snapshot_odb, snapshot->get()), 0);
    // git_repository_odb hands out a reference the caller must free. The backend pointer fetched
    // next is borrowed from that object database, so the owner has to outlive check_slots.
    OdbPtr snapshot_owner(snapshot_odb);
    git_odb_backend* snapshot_backend = nullptr;
    ASSERT_EQ(git_odb_get_backend(&snapshot_backend, snapshot_odb, 0), 0);
    check_slots(snapshot_backend, c);
  }
  // A member whose record is gone: absent to read_header, a failure to read.
  poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), std::nullopt);
  void* data = nullptr;
  std::size_t len = 0;
  git_object_t type;
  git_error_clear();
  // Being absent is not an error for read_header, so it leaves no message behind, whereas read
  // treats a membership without a record as a failure.
  EXPECT_EQ(backend->read_header(&len, &type, backend, &id), GIT_ENOTFOUND);
  EXPECT_EQ(git_error_last(), nullptr);
  EXPECT_EQ(backend->read(&data, &len, &type, backend, &id), -1);
}

// How a record was decoded before frames were decoded in one call: streamed out, never past the
// length plus one byte, then the length and the id checked. The decoder must answer every record
// as this does, the content or the error text.
std::string streamed_answer(std::string_view record, const git_oid& id) {
  if (record.size() < GIT_OBJECT_HEADER_BYTES) return "invalid Git object record";
  const auto type = static_cast<unsigned char>(record[0]);
  // 1 to 4 are commit, tree, blob and tag, the types an object can have on its own.
  if (type < 1 || type > 4) return "invalid object type";
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= std::uint64_t{static_cast<unsigned char>(record[1 + i])} << (8 * i);
  // One byte of room beyond the declared length is enough to notice a frame that holds too much:
  // with a declared 3, decoding stops at 4 bytes and 4 != 3 fails. At the largest value adding 1
  // would wrap to 0 and the loop would never run, so it is left as it is.
  const std::uint64_t limit = length == ~0ull ? length : length + 1;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_inBuffer in{record.data() + 9, record.size() - 9, 0};
  std::string out;
  std::size_t produced = 0;
  std::string error;
  while (produced < limit) {
    // The buffer starts at 64 KiB at most and doubles only once it is full, capped at the limit. A
    // header that claims 2^40 bytes over a small frame therefore never causes an allocation of
    // that size.
    if (produced == out.size()) out.resize(std::min<std::uint64_t>(limit, out.empty() ? 65536 : out.size() * 2));
    // Rebuilt on every pass because the resize may have moved the buffer. Starting at `produced`
    // appends after what is already decoded.
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorName(rc);
      break;
    }
    const bool progressed = o.pos != produced;
    produced = o.pos;
    // A return of 0 means the first frame is complete, so whatever follows it is ignored. No
    // output with all input used up means the frame was cut short, and the length check below is
    // left to judge what came out.
    if (rc == 0 || (!progressed && in.pos == in.size)) break;
  }
  ZSTD_freeDCtx(dctx);
  // zstd's own error text comes before the length and id checks, so the decoder under test has to
  // report in the same order.
  if (!error.empty()) return error;
  out.resize(produced);
  if (produced != length) return "Git object integrity failure";
  git_oid actual;
  EXPECT_EQ(git_odb_hash(&actual, out.data(), out.size(), static_cast<git_object_t>(type)), 0);
  if (!git_oid_equal(&actual, &id)) return "Git object integrity failure";
  return "content: " + out;
}

// Puts the decoder's result in the same form as streamed_answer, so the two can be compared as
// plain strings. The prefix keeps content from being mistaken for an error text.
std::string decoded_answer(std::string_view record, const git_oid& id) {
  auto decoded = GitObjectRecord::decode(bytes(record), id);
  if (!decoded) return failure(decoded);
  return "content: " + decoded->second;
}

// A frame of `content` made by the streaming compressor with the given parameters.
std::string frame_of(std::string_view content, bool content_size, bool checksum) {
  // Turning off the content size leaves it out of the frame header, and turning on the checksum
  // adds four bytes at the end of the frame. The buffer is sized with ZSTD_compressBound so that a
  // single call is sure to have room.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Builds a record without comparing `length` to what the frames hold, so tests can write headers
// that lie. A length of 100 becomes the byte 100 followed by seven zeros.
std::string record_of(git_object_t type, std::uint64_t length, std::string_view frames) {
  std::string record(1, static_cast<char>(type));
  for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return record.append(frames);
}

// `frame` with the content size its header declares moved by `delta`, the field keeping its width.
std::string with_declared_size(std::string frame, std::int64_t delta) {
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The descriptor follows the four-byte magic number. Its top two bits give the width of the size
  // field, bit 5 marks a single segment and the lowest two bits the width of a dictionary id.
  const auto descriptor = static_cast<unsigned char>(frame[4]);
  const bool single_segment = (descriptor >> 5) & 1;
  const int size_flag = descriptor >> 6;
  // Flags 1, 2 and 3 mean 2, 4 and 8 bytes. Flag 0 means one byte in a single-segment frame and no
  // field at all otherwise, a case the check below rules out.
  const std::size_t field = size_flag == 0 ? (single_segment ? 1 : 0) : std::size_t{1} << size_flag;
  const std::size_t dictionary[] = {0, 1, 2, 4};
  // Skips the magic number and the descriptor, 5 bytes, then the window byte that is present only
  // without a single segment, then the dictionary id. A single-segment frame with no dictionary
  // has its size field at offset 5.
  const std::size_t at = 5 + (single_segment ? 0 : 1) + dictionary[descriptor & 3];
  EXPECT_NE(field, 0u);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < field; ++i) value |= std::uint64_t{static_cast<unsigned char>(frame[at + i])} << (8 * i);
  // A negative delta works through unsigned wrap-around: adding 2^64 - 1 subtracts 1. A two-byte
  // field stores the size less 256, but shifting the stored value by `delta` shifts the declared
  // size by the same amount.
  value += static_cast<std::uint64_t>(delta);
  for (std::size_t i = 0; i < field; ++i) frame[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  // Asks zstd to read the size back, which confirms both the computed offset and that the new
  // value still fits the field.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), declared + static_cast<std::uint64_t>(delta));
  return frame;
}

TEST(GitObjectRecordTest, FramesThatLieOrAreDamagedAnswerAsStreamedAndOrdinaryOnesTakeOneCall) {
  std::string text;
  // The numbers jump about (0, 919, 838, ...) while the rest of each line repeats, which gives the
  // compressor both matches and literals to encode.
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of a small source file\n";
  const git_oid id = hash_of(GIT_OBJECT_BLOB, text);
  const std::string plain = frame_of(text, true, false);
  const std::string no_size = frame_of(text, false, false);
  struct Case {
    std::string name;
    std::uint64_t length;  // the record's own
    std::string frame;
    bool streamed;  // the one-call decode must give it up; damage it cannot see it may decode
  };
  std::vector<Case> cases;
  for (const std::int64_t delta : {-100, -1, 1, 100}) {
    // Each lying frame is used twice: under a record with the true length, and under one that
    // tells the same lie. In the second case the two declared sizes agree, so comparing them alone
    // would not reveal the lie.
    const std::string lying = with_declared_size(plain, delta);
    cases.push_back({"frame declares " + std::to_string(delta), text.size(), lying, true});
    cases.push_back({"frame and record declare " + std::to_string(delta), text.size() + static_cast<std::uint64_t>(delta),
                     lying, true});
  }
  // Damage to the compressed blocks of frames that carry no checksum: the length or the id check
  // must catch what the decoder does not.
  for (const std::size_t at : {plain.size() / 4, plain.size() / 2, plain.size() - 2}) {
    // Flips one bit at a quarter, at half and two bytes before the end of the frame. The offsets
    // come from `plain` and are used for the frame without a size too.
    std::string damaged = plain;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    cases.push_back({"damaged at " + std::to_string(at), text.size(), damaged, false});
    std::string damaged_no_size = no_size;
    damaged_no_size[at] = static_cast<char>(damaged_no_size[at] ^ 0x10);
    cases.push_back({"damaged, no size in the frame, at " + std::to_string(at), text.size(), damaged_no_size, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = record_of(GIT_OBJECT_BLOB, c.length, c.frame);
    const std::string expected = streamed_answer(record, id);
    // Ensures that each case really is a failure for the reference decoder before the decoder
    // under test is held to it.
    EXPECT_FALSE(expected.starts_with("content: ")) << expected.substr(0, 80);
    // The counter is read just before and after a single decode, so the difference belongs to that
    // decode alone. Unchanged means the one-call way did not produce the answer.
    const std::uint64_t before = GitObjectRecord::whole_frame_decodes();
    EXPECT_EQ(decoded_answer(record, id), expected);
    if (c.streamed) {
      EXPECT_EQ(GitObjectRecord::whole_frame_decodes(), before);
    }
  }
  // An ordinary record, with or without the size in its frame, is decoded in one call.
  for (const std::string& record : {*GitObjectRecord::encode(GIT_OBJECT_BLOB, bytes(text), 3),
                                    record_of(GIT_OBJECT_BLOB, text.size(), plain),
                                    record_of(GIT_OBJECT_BLOB, text.size(), no_size)}) {
    // Here the counter must go up by exactly one, including for the frame without a size of its
    // own, where only the record's header tells the length.
    const std::uint64_t before = GitObjectRecord::whole_frame_decodes();
    EXPECT_EQ(decoded_answer(record, id), "content: " + text);
    EXPECT_EQ(GitObjectRecord::whole_frame_decodes(), before + 1);
  }
}

TEST(GitObjectRecordTest, DecodesEveryRecordAsTheStreamingDecoderDid) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of a small source file\n";
  std::string large;  // past the size decoded in one call
  // 9 << 20 is 9,437,184 bytes; rows are added until the text reaches at least that.
  for (int i = 0; large.size() < (9u << 20); ++i) large += "row " + std::to_string(i) + "\n";
  const std::string plain = frame_of(text, true, false);
  const std::string no_size = frame_of(text, false, false);
  const std::string checked = frame_of(text, true, true);
  std::string bad_checksum = checked;
  // The last byte of the frame belongs to its checksum, so the content itself would still have the
  // right length and id. Only zstd's verification of the checksum can refuse this record.
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  // A window above the streaming decoder's default limit, declared by a frame of small content
  // (its window descriptor byte follows the magic number and the frame header byte).
  std::string wide_window = no_size;
  // The top five bits of the window byte are an exponent to which 10 is added: 18 << 3 gives 2^(10
  // + 18). Only a frame without a size is sure to have this byte here, since a single-segment
  // frame leaves it out.
  wide_window[5] = static_cast<char>(18 << 3);  // 2^28 bytes
  // Four bytes of magic number, a four-byte little-endian size of 3 and three bytes of payload
  // make 11. The length is passed explicitly because the zeros inside would end a C string early.
  const std::string skippable = std::string("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  struct Case {
    const char* name;
    std::string content;  // what the id is of
    git_object_t type;
    std::uint64_t length;
    std::string frames;
    bool loads;
  };
  // `loads` states the outcome on its own, apart from either decoder. Bytes after the first
  // complete frame do no harm, yet a skippable frame in front counts as that first frame and
  // yields 0 bytes, which misses the length. In "another object's frame" length and frame agree,
  // and only the id is wrong.
  const std::vector<Case> cases = {
      {"one frame", text, GIT_OBJECT_BLOB, text.size(), plain, true},
      {"a tree's content", text, GIT_OBJECT_TREE, text.size(), plain, true},
      {"level 19", text, GIT_OBJECT_BLOB, text.size(), GitObjectRecord::encode(GIT_OBJECT_BLOB, bytes(text), 19)->substr(9),
       true},
      {"negative level", text, GIT_OBJECT_BLOB, text.size(),
       GitObjectRecord::encode(GIT_OBJECT_BLOB, bytes(text), -5)->substr(9), true},
      {"empty", "", GIT_OBJECT_BLOB, 0, frame_of("", true, false), true},
      {"no content size in the frame", text, GIT_OBJECT_BLOB, text.size(), no_size, true},
      {"checksum", text, GIT_OBJECT_BLOB, text.size(), checked, true},
      {"bad checksum", text, GIT_OBJECT_BLOB, text.size(), bad_checksum, false},
      {"bytes after the frame", text, GIT_OBJECT_BLOB, text.size(), plain + "trailing", true},
      // One byte more from a second frame fits the room decoded in one call: only the first frame counts.
      {"a second frame", text, GIT_OBJECT_BLOB, text.size(), plain + frame_of("m", true, false), true},
      {"a skippable frame first", text, GIT_OBJECT_BLOB, text.size(), skippable + plain, false},
      {"truncated frame", text, GIT_OBJECT_BLOB, text.size(), plain.substr(0, plain.size() - 3), false},
      {"header one longer", text, GIT_OBJECT_BLOB, text.size() + 1, plain, false},
      {"header one shorter", text, GIT_OBJECT_BLOB, text.size() - 1, plain, false},
      {"header one longer, no size in the frame", text, GIT_OBJECT_BLOB, text.size() + 1, no_size, false},
      {"header one shorter, no size in the frame", text, GIT_OBJECT_BLOB, text.size() - 1, no_size, false},
      {"header far too long", text, GIT_OBJECT_BLOB, 1ull << 40, plain, false},
      {"a window too large to stream", text, GIT_OBJECT_BLOB, text.size(), wide_window, false},
      {"another object's frame", "other", GIT_OBJECT_BLOB, text.size(), plain, false},
      {"large", large, GIT_OBJECT_BLOB, large.size(), frame_of(large, true, false), true},
      {"large, no size in the frame", large, GIT_OBJECT_BLOB, large.size(), frame_of(large, false, false), true},
      {"header small over a large frame", large, GIT_OBJECT_BLOB, 100, frame_of(large, true, false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const git_oid id = hash_of(c.type, c.content);
    const std::string record = record_of(c.type, c.length, c.frames);
    const std::string expected = streamed_answer(record, id);
    // The reference decoder is checked against the table first, so two decoders that were wrong in
    // the same way would still be noticed.
    EXPECT_EQ(expected.starts_with("content: "), c.loads) << expected.substr(0, 80);
    const std::string answer = decoded_answer(record, id);
    EXPECT_EQ(answer.size(), expected.size());
    // Compared inside EXPECT_TRUE and printed only in part, because EXPECT_EQ would print both
    // strings in full, over 9 MiB each for the large cases.
    EXPECT_TRUE(answer == expected) << answer.substr(0, 80) << " / " << expected.substr(0, 80);
  }
}

TEST_F(StoreTest, DecodedObjectsServeOnlyTheRecordBytesTheyWereDecodedFrom) {
  const std::string content = "kept content\n";
  const git_oid id = hash_of(GIT_OBJECT_BLOB, content);
  ASSERT_TRUE(write_git_object(*db, "r", id, GIT_OBJECT_BLOB, bytes(content), 3));
  const std::string good = *peek(*db, GIT_OBJECTS_TABLE, oid_hex(id));
  const std::string other = "other content\n";
  const git_oid other_id = hash_of(GIT_OBJECT_BLOB, other);
  ASSERT_TRUE(write_git_object(*db, "s", other_id, GIT_OBJECT_BLOB, bytes(other), 3));
  DecodedObjects decoded;
  // Opens a new snapshot for each read, so that every change made with poke is visible, while
  // `decoded` is carried over from one read to the next.
  auto read = [&](const git_oid& which, const std::string& repo) -> std::string {
    auto snapshot = GitReadSnapshot::begin(*db);
    EXPECT_TRUE(snapshot);
    auto blob = load_repository_blob(**snapshot, repo, oid_hex(which), 1 << 20, &decoded);
    return blob ? "content: " + *blob : failure(blob);
  };
  EXPECT_EQ(read(id, "r"), "content: " + content);
  EXPECT_EQ(decoded.size(), 1u);
  EXPECT_EQ(read(id, "r"), "content: " + content);
  // The membership is still asked: kept content is no licence to read another repository's.
  EXPECT_EQ(read(other_id, "s"), "content: " + other);
  // By now the content of `other_id` has been read through the same `decoded`, so only the
  // membership check can refuse this.
  EXPECT_EQ(read(other_id, "r"), "Git object does not belong to repository");
  // A record damaged after its content was kept is read and checked again, as is one changed back.
  std::string damaged = good;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x20);
  std::string lying = good;
  // Byte 1 is the lowest byte of the length, so the declared size goes from 13 to 14 while the
  // frame stays as it was.
  lying[1] = static_cast<char>(lying[1] + 1);  // one byte more declared
  // The good header, which declares 13 bytes, over the other object's valid frame, which holds 14.
  const std::string foreign = good.substr(0, 9) + peek(*db, GIT_OBJECTS_TABLE, oid_hex(other_id))->substr(9);
  for (const std::string& record : {damaged, lying, foreign}) {
    poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), record);
    // load_git_object is not given `decoded`, so its error is what a read without kept content
    // reports. The check after it makes sure the altered record really fails.
    const std::string expected = failure(load_git_object(*db, id));
    ASSERT_NE(expected, "<success>");
    EXPECT_EQ(read(id, "r"), expected);
    // Putting the good bytes back must bring the content back too; a failure must not stick to the
    // id.
    poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), good);
    EXPECT_EQ(read(id, "r"), "content: " + content);
  }
  // A record gone is missing, kept content or not.
  poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), std::nullopt);
  EXPECT_EQ(read(id, "r"), "Git object missing from kelb");
  poke(*db, GIT_OBJECTS_TABLE, oid_hex(id), good);

  // The bound: what does not fit empties it, and an object over a sixteenth of it is not kept.
  const std::size_t one = good.size() + content.size();
  // A sixteenth of the 1024 bytes given to `small` is 64, so an object whose record and content
  // together stay below that is small enough to be kept.
  ASSERT_LT(one, 64u);
  DecodedObjects small(1024);
  auto snapshot = GitReadSnapshot::begin(*db);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE((*snapshot)->object(id, &small));
  EXPECT_EQ(small.size(), 1u);
  ASSERT_TRUE((*snapshot)->object(other_id, &small));
  EXPECT_EQ(small.size(), 2u) << "fits beside the first";
  // A sixteenth of this bound is one - 1, a byte less than the object needs. If `one` were 44, the
  // bound would be 688 and the sixteenth 43.
  DecodedObjects tiny(16 * one - 16);
  ASSERT_TRUE((*snapshot)->object(id, &tiny));
  EXPECT_EQ(tiny.size(), 0u);
  std::vector<std::pair<git_oid, std::string>> blobs;
  // Forty small objects together need more than 1024 bytes, so `small` has to be emptied along the
  // way.
  for (int i = 0; i < 40; ++i) {
    const std::string text = "blob " + std::to_string(i) + "\n";
    blobs.emplace_back(hash_of(GIT_OBJECT_BLOB, text), text);
    ASSERT_TRUE(write_git_object(*db, "r", blobs.back().first, GIT_OBJECT_BLOB, bytes(text), 3));
  }
  auto later = GitReadSnapshot::begin(*db);
  ASSERT_TRUE(later);
  std::size_t most = 0;
  for (const auto& [blob, text] : blobs) {
    auto object = (*later)->object(blob, &small);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->content, text);
    // Remembers the highest count reached. A final count below it shows that entries were dropped
    // and not merely refused.
    most = std::max(most, small.size());
  }
  EXPECT_GT(most, 2u);
  EXPECT_LT(small.size(), most) << "emptied when full";
  // Goes over all blobs again, including those dropped earlier, which must be decoded afresh with
  // the same result.
  for (const auto& [blob, text] : blobs) EXPECT_EQ((*later)->object(blob, &small)->content, text);
}

// A membership found at a commit answers later reads of that commit without the members table,
// and no read of a later commit: a membership removed since is refused, one of another repository
// was never known, and a read of an older commit (still open) finds its own answer.
TEST_F(StoreTest, KnownMembersServeOnlyTheCommitTheyWereFoundAt) {
  const std::string content = "member content\n";
  const git_oid id = hash_of(GIT_OBJECT_BLOB, content);
  ASSERT_TRUE(write_git_object(*db, "r", id, GIT_OBJECT_BLOB, bytes(content), 3));
  KnownMembers known;
  // Every read begins its own snapshot at the latest commit but shares `known`, so an answer can
  // be carried from one commit to another only through `known`.
  auto read = [&](const std::string& repo) -> std::string {
    auto snapshot = GitReadSnapshot::begin(*db, &known);
    EXPECT_TRUE(snapshot);
    auto blob = load_repository_blob(**snapshot, repo, oid_hex(id), 1 << 20, nullptr);
    return blob ? "content: " + *blob : failure(blob);
  };
  EXPECT_EQ(read("r"), "content: " + content);
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(read("r"), "content: " + content);
  EXPECT_EQ(read("s"), "Git object does not belong to repository");
  EXPECT_EQ(known.size(), 1u) << "only memberships found are kept";

  // Opened before the membership is removed, and kept open so that the older state can still be
  // asked afterwards.
  auto before = GitReadSnapshot::begin(*db, &known);
  ASSERT_TRUE(before);
  poke(*db, GIT_MEMBERS_TABLE, member_key("r", id), std::nullopt);
  EXPECT_EQ(read("r"), "Git object does not belong to repository");
  auto old = (*before)->has_member("r", id);
  ASSERT_TRUE(old);
  EXPECT_TRUE(*old) << "the older commit's read finds its own membership";
  // Asked once more because the older snapshot has just found the membership. That find must not
  // become an answer for the newer commit.
  EXPECT_EQ(read("r"), "Git object does not belong to repository");
  poke(*db, GIT_MEMBERS_TABLE, member_key("r", id), "");
  EXPECT_EQ(read("r"), "content: " + content);

  // Their order: a later commit's membership empties those of earlier ones, an earlier commit's
  // is not kept beside a later one's, and the bound empties them whole.
  KnownMembers order;
  // The first argument is the number of the commit. A lookup matches only that exact number,
  // neither a later nor an earlier one.
  order.insert(5, "a");
  EXPECT_TRUE(order.contains(5, "a"));
  EXPECT_FALSE(order.contains(6, "a"));
  EXPECT_FALSE(order.contains(4, "a"));
  // The older commit 4 arrives while 5 is held, so "b" is dropped and "a" stays.
  order.insert(4, "b");
  EXPECT_FALSE(order.contains(4, "b"));
  EXPECT_TRUE(order.contains(5, "a"));
  order.insert(6, "c");
  EXPECT_FALSE(order.contains(5, "a"));
  EXPECT_TRUE(order.contains(6, "c"));
  EXPECT_EQ(order.size(), 1u);
  // Starts at the current size of 1, for "c", and adds the keys "1", "2" and so on up to the
  // bound, each new to the set. One further key then leaves only itself.
  for (std::size_t i = order.size(); i < KnownMembers::MAX_ENTRIES; ++i) order.insert(6, std::to_string(i));
  EXPECT_EQ(order.size(), KnownMembers::MAX_ENTRIES);
  order.insert(6, "d");
  EXPECT_EQ(order.size(), 1u);
  EXPECT_TRUE(order.contains(6, "d"));
}

TEST_F(StoreTest, NonMembersAreAbsentWithoutAnError) {
  git_oid id = hash_of(GIT_OBJECT_BLOB, "x");
  ASSERT_TRUE(write_git_object(*db, "mine", id, GIT_OBJECT_BLOB, bytes("x"), 3));
  // The record is in the objects table, but its only membership is for "mine", so the backend for
  // "theirs" has to act as if it did not exist.
  auto odb = open_database_odb(db, "theirs", 3);
  ASSERT_TRUE(odb);
  git_odb_backend* backend = nullptr;
  ASSERT_EQ(git_odb_get_backend(&backend, odb->get(), 0), 0);
  void* data = nullptr;
  std::size_t len = 0;
  git_object_t type;
  git_error_clear();
  EXPECT_EQ(backend->exists(backend, &id), 0);
  EXPECT_EQ(backend->read(&data, &len, &type, backend, &id), GIT_ENOTFOUND);
  EXPECT_EQ(backend->read_header(&len, &type, backend, &id), GIT_ENOTFOUND);
  // GIT_ENOTFOUND is an ordinary answer that lets libgit2 go on to its next backend, so no error
  // message may be left behind.
  EXPECT_EQ(git_error_last(), nullptr);
  EXPECT_FALSE(git_odb_exists(odb->get(), &id));
}

TEST_F(StoreTest, ForeachOrderStopAndReadOnly) {
  std::vector<std::string> hexes;
  for (int i = 0; i < 10; ++i) {
    std::string c = std::to_string(i);
    git_oid id = hash_of(GIT_OBJECT_BLOB, c);
    ASSERT_TRUE(write_git_object(*db, "r", id, GIT_OBJECT_BLOB, bytes(c), 3));
    hexes.push_back(oid_hex(id));
  }
  std::sort(hexes.begin(), hexes.end());
  auto odb = open_database_odb(db, "r", 3);
  ASSERT_TRUE(odb);
  struct Seen {
    std::vector<std::string> ids;
    // Ten objects are enumerated, so a stop at 100 is never reached and the first pass runs to the
    // end.
    std::size_t stop_at = 100;
  } seen;
  auto cb = [](const git_oid* id, void* p) {
    auto* s = static_cast<Seen*>(p);
    s->ids.push_back(oid_hex(*id));
    // Any value other than 0 ends the enumeration and is returned by git_odb_foreach, so 42 coming
    // back shows that the callback's own value got through.
    return s->ids.size() == s->stop_at ? 42 : 0;
  };
  EXPECT_EQ(git_odb_foreach(odb->get(), cb, &seen), 0);
  EXPECT_EQ(seen.ids, hexes);
  seen = {{}, 3};
  EXPECT_EQ(git_odb_foreach(odb->get(), cb, &seen), 42);
  EXPECT_EQ(seen.ids.size(), 3u);

  // Read-only: enumerates nothing, and writes go to the other backends of the object database.
  sh(git(dir.path()) + "init -q --bare scratch.git");
  // A real bare repository on disk has file backends of its own, which gives a write somewhere
  // else to go.
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, (dir.path() / "scratch.git").c_str()), 0);
  RepositoryPtr scratch(raw);
  git_odb* sodb = nullptr;
  ASSERT_EQ(git_repository_odb(&sodb, scratch.get()), 0);
  OdbPtr scratch_odb(sodb);
  ASSERT_TRUE(KelbGitBackend::attach(sodb, db, "r", 3, true));
  seen = {};
  // The scratch repository is empty, so any id seen here would have come from the attached
  // database backend.
  EXPECT_EQ(git_odb_foreach(sodb, cb, &seen), 0);
  EXPECT_TRUE(seen.ids.empty());
  git_oid first = hash_of(GIT_OBJECT_BLOB, "0");
  EXPECT_TRUE(git_odb_exists(sodb, &first));  // served by the database backend
  git_oid written;
  ASSERT_EQ(git_odb_write(&written, sodb, "fresh", 5, GIT_OBJECT_BLOB), 0);
  EXPECT_EQ(*repository_has_object(*db, "r", written), false);
  // git itself reads the object from the scratch directory, so it was stored there and not only
  // reported as written.
  EXPECT_EQ(sh(git(dir.path() / "scratch.git") + "cat-file -p " + oid_hex(written)), "fresh");
}

// Objects served by the backend equal git's own, byte for byte.
TEST_F(StoreTest, BackendServesWhatGitHolds) {
  make_hand_repo(dir.path() / "src");
  store_all(dir.path() / "src", "hand");
  // Prints one line per object with its id, type and size, which the loop below reads as three
  // fields.
  std::string check = sh(git(dir.path() / "src") + "cat-file --batch-all-objects --batch-check");
  auto odb = open_database_odb(db, "hand", 3);
  ASSERT_TRUE(odb);
  std::istringstream lines(check);
  std::string hex, type;
  std::size_t size;
  int count = 0;
  while (lines >> hex >> type >> size) {
    ++count;
    git_oid id = *parse_oid(hex);
    git_odb_object* o = nullptr;
    ASSERT_EQ(git_odb_read(&o, odb->get(), &id), 0) << hex;
    OdbObjectPtr obj(o);
    EXPECT_EQ(git_object_type2string(git_odb_object_type(o)), type);
    // Naming the type makes cat-file print the raw bytes, for trees as well, where -p would print
    // a readable listing instead.
    std::string expected = sh(git(dir.path() / "src") + "cat-file " + type + " " + hex);
    EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(o)), git_odb_object_size(o)), expected);
    std::size_t hlen = 0;
    git_object_t htype;
    ASSERT_EQ(git_odb_read_header(&hlen, &htype, odb->get(), &id), 0);
    EXPECT_EQ(hlen, size);
  }
  // Keeps the test from passing on an empty listing. The count is then compared with the members
  // to show that nothing extra was stored.
  EXPECT_GT(count, 10);
  EXPECT_EQ(list_repository_objects(*db, "hand")->size(), static_cast<std::size_t>(count));
}

// Trees and a commit written through the backend are valid Git: copied into a scratch bare
// repository they pass git's strictest check.
TEST_F(StoreTest, BackendWrittenObjectsPassFsck) {
  make_hand_repo(dir.path() / "src");
  store_all(dir.path() / "src", "hand");
  auto repo = open_database_repository(db, "hand", 3);
  ASSERT_TRUE(repo);
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo->get(), "new\n", 4), 0);
  git_treebuilder* tb_raw = nullptr;
  ASSERT_EQ(git_treebuilder_new(&tb_raw, repo->get(), nullptr), 0);
  TreeBuilderPtr tb(tb_raw);
  ASSERT_EQ(git_treebuilder_insert(nullptr, tb.get(), "new.txt", &blob, GIT_FILEMODE_BLOB), 0);
  git_oid sub;
  ASSERT_EQ(git_treebuilder_write(&sub, tb.get()), 0);
  // The builder still holds new.txt after the first write, so the root tree ends up with new.txt
  // next to dir, which in turn holds its own new.txt.
  ASSERT_EQ(git_treebuilder_insert(nullptr, tb.get(), "dir", &sub, GIT_FILEMODE_TREE), 0);
  git_oid root;
  ASSERT_EQ(git_treebuilder_write(&root, tb.get()), 0);
  git_tree* tree_raw = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree_raw, repo->get(), &root), 0);
  TreePtr tree(tree_raw);
  git_oid head = *parse_oid(sh(git(dir.path() / "src") + "rev-parse HEAD").substr(0, 40));
  git_commit* parent_raw = nullptr;
  ASSERT_EQ(git_commit_lookup(&parent_raw, repo->get(), &head), 0);
  CommitPtr parent(parent_raw);
  git_signature* sig = nullptr;
  ASSERT_EQ(git_signature_new(&sig, "trelm", "trelm@localhost", 1700000000, 0), 0);
  git_oid commit;
  const git_commit* parents[] = {parent.get()};
  // No reference name is given, so the commit is written without any branch moving. That is why
  // the scratch repository needs its own update-ref before fsck.
  ASSERT_EQ(git_commit_create(&commit, repo->get(), nullptr, sig, sig, nullptr, "message\n", tree.get(), 1, parents), 0);
  git_signature_free(sig);
  EXPECT_TRUE(*repository_has_object(*db, "hand", commit));

  std::filesystem::path scratch = dir.path() / "scratch.git";
  sh(git(dir.path()) + "init -q --bare " + quote(scratch));
  git_repository* sraw = nullptr;
  ASSERT_EQ(git_repository_open(&sraw, scratch.c_str()), 0);
  RepositoryPtr srepo(sraw);
  git_odb* sodb_raw = nullptr;
  ASSERT_EQ(git_repository_odb(&sodb_raw, srepo.get()), 0);
  OdbPtr sodb(sodb_raw);
  auto members = list_repository_objects(*db, "hand");
  ASSERT_TRUE(members);
  // Copies every member and not just the new ones, because the new commit has a parent whose
  // history and trees fsck follows too. Writing computes each id again, which must equal the one
  // it was stored under.
  for (const git_oid& id : *members) {
    auto o = load_git_object(*db, id);
    ASSERT_TRUE(o);
    git_oid w;
    ASSERT_EQ(git_odb_write(&w, sodb.get(), o->content.data(), o->content.size(), static_cast<git_object_t>(o->type)),
              0);
    EXPECT_TRUE(git_oid_equal(&w, &id));
  }
  sh(git(scratch) + "update-ref refs/heads/main " + oid_hex(commit));
  // Error output is merged into the captured text so that a failure shows what fsck complained
  // about.
  CommandResult fsck = run(git(scratch) + "fsck --strict --no-dangling 2>&1");
  EXPECT_EQ(fsck.status, 0) << fsck.out;
  EXPECT_EQ(sh(git(scratch) + "ls-tree -r " + oid_hex(commit) + " dir"),
            "100644 blob " + oid_hex(blob) + "\tdir/new.txt\n");
}

// A repository with staging holds what it writes: readable through it at once, absent from the
// tables until the flush, which stores every held object with its membership.
TEST_F(StoreTest, StagedWritesAreHeldUntilTheFlush) {
  make_hand_repo(dir.path() / "src");
  store_all(dir.path() / "src", "hand");
  // Counted before staging, so the flush can be checked to add exactly the held objects.
  const std::size_t stored_before = list_repository_objects(*db, "hand")->size();
  auto staging = std::make_shared<GitObjectStaging>(db, "hand", 3);
  auto repo = open_database_repository(db, "hand", 3, staging);
  ASSERT_TRUE(repo) << failure(repo);

  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo->get(), "staged\n", 7), 0);
  git_treebuilder* tb_raw = nullptr;
  ASSERT_EQ(git_treebuilder_new(&tb_raw, repo->get(), nullptr), 0);
  TreeBuilderPtr tb(tb_raw);
  ASSERT_EQ(git_treebuilder_insert(nullptr, tb.get(), "s.txt", &blob, GIT_FILEMODE_BLOB), 0);
  git_oid tree;
  ASSERT_EQ(git_treebuilder_write(&tree, tb.get()), 0);
  // Content the repository already holds is not written again.
  git_oid known;
  ASSERT_EQ(git_blob_create_from_buffer(&known, repo->get(), "hello\n", 6), 0);
  EXPECT_TRUE(*repository_has_object(*db, "hand", known));
  // Two objects are held, the new blob and the tree. "hello\n" is already a member of the
  // repository and adds nothing.
  EXPECT_EQ(staging->size(), 2u);

  // Held: absent from the tables, present through the repository that holds them.
  for (const git_oid* id : {&blob, &tree}) {
    // These calls look at the tables directly and know nothing of the staging, unlike the libgit2
    // reads that follow.
    EXPECT_FALSE(*repository_has_object(*db, "hand", *id));
    EXPECT_EQ(failure(load_git_object(*db, *id)), "Git object missing from kelb");
  }
  git_odb* odb_raw = nullptr;
  ASSERT_EQ(git_repository_odb(&odb_raw, repo->get()), 0);
  OdbPtr odb(odb_raw);
  EXPECT_EQ(git_odb_exists(odb.get(), &blob), 1);
  git_odb_object* raw_object = nullptr;
  ASSERT_EQ(git_odb_read(&raw_object, odb.get(), &blob), 0);
  OdbObjectPtr object(raw_object);
  EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(raw_object)), git_odb_object_size(raw_object)),
            "staged\n");
  std::size_t length = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  ASSERT_EQ(git_odb_read_header(&length, &type, odb.get(), &tree), 0);
  EXPECT_EQ(type, GIT_OBJECT_TREE);
  git_tree* tree_raw = nullptr;
  ASSERT_EQ(git_tree_lookup(&tree_raw, repo->get(), &tree), 0);
  TreePtr looked_up(tree_raw);
  EXPECT_EQ(git_tree_entrycount(tree_raw), 1u);
  // A tree entry is the mode, a space and the name (12 characters here), a zero byte and the 20
  // raw bytes of the id, so 33 in all.
  EXPECT_EQ(length, static_cast<std::size_t>(std::string("100644 s.txt").size() + 1 + GIT_OID_RAWSZ));

  // A bad object is refused and not held.
  EXPECT_EQ(failure(staging->stage(blob, GIT_OBJECT_BLOB, bytes("other"))), "Git object hash mismatch");
  EXPECT_EQ(staging->size(), 2u);

  ASSERT_TRUE(staging->flush());
  EXPECT_EQ(staging->size(), 0u);
  EXPECT_EQ(list_repository_objects(*db, "hand")->size(), stored_before + 2);
  auto loaded = load_git_object(*db, blob);
  ASSERT_TRUE(loaded) << failure(loaded);
  EXPECT_EQ(loaded->content, "staged\n");
  EXPECT_EQ(loaded->type, GIT_OBJECT_BLOB);
  EXPECT_TRUE(*repository_has_object(*db, "hand", tree));
  EXPECT_TRUE(staging->flush());  // nothing held: nothing to do
}

// What is held is stored before the held content would pass the bound.
TEST_F(StoreTest, StagingStoresWhatItHoldsAtTheBound) {
  auto staging = std::make_shared<GitObjectStaging>(db, "big", 1);
  // The first object fills the bound exactly and may still be held. The six bytes of the second
  // would pass it, so the first is stored before the second is taken in.
  const std::string first(GitObjectStaging::FLUSH_BYTES, 'a');
  const std::string second = "second";
  const git_oid first_id = hash_of(GIT_OBJECT_BLOB, first);
  const git_oid second_id = hash_of(GIT_OBJECT_BLOB, second);
  ASSERT_TRUE(staging->stage(first_id, GIT_OBJECT_BLOB, bytes(first)));
  EXPECT_FALSE(*repository_has_object(*db, "big", first_id));
  ASSERT_TRUE(staging->stage(second_id, GIT_OBJECT_BLOB, bytes(second)));
  EXPECT_TRUE(*repository_has_object(*db, "big", first_id));
  EXPECT_FALSE(*repository_has_object(*db, "big", second_id));
  EXPECT_EQ(staging->size(), 1u);
  EXPECT_NE(staging->find(second_id), nullptr);
  // find looks only at what is held, so it no longer knows the first object once that has been
  // stored.
  EXPECT_EQ(staging->find(first_id), nullptr);
}

// A snapshot repository reads the tables as they were when it was opened, whatever is stored
// meanwhile, and nothing can be written through it.
TEST_F(StoreTest, SnapshotRepositoryReadsOneStateAndWritesNothing) {
  make_hand_repo(dir.path() / "src");
  store_all(dir.path() / "src", "hand");
  auto snapshot = open_database_snapshot_repository(db, "hand");
  ASSERT_TRUE(snapshot) << failure(snapshot);
  git_odb* raw_odb = nullptr;
  ASSERT_EQ(git_repository_odb(&raw_odb, snapshot->get()), 0);
  OdbPtr odb(raw_odb);

  // The commit is looked up before anything else is stored, which shows that the snapshot serves
  // the existing history.
  const git_oid head = *parse_oid(sh(git(dir.path() / "src") + "rev-parse HEAD").substr(0, 40));
  git_commit* raw_commit = nullptr;
  ASSERT_EQ(git_commit_lookup(&raw_commit, snapshot->get(), &head), 0);
  CommitPtr commit(raw_commit);
  EXPECT_EQ(std::string(git_commit_message(raw_commit)), "second\n");

  const git_oid later = hash_of(GIT_OBJECT_BLOB, "stored later");
  // Stored after the snapshot was opened, under the same repository id, so only the time of
  // opening can hide it.
  ASSERT_TRUE(write_git_object(*db, "hand", later, GIT_OBJECT_BLOB, bytes("stored later"), 3));
  EXPECT_EQ(git_odb_exists(odb.get(), &later), 0);
  git_odb_object* raw_object = nullptr;
  EXPECT_EQ(git_odb_read(&raw_object, odb.get(), &later), GIT_ENOTFOUND);
  // A repository opened now sees it.
  auto fresh = open_database_snapshot_repository(db, "hand");
  ASSERT_TRUE(fresh);
  git_odb* raw_fresh = nullptr;
  ASSERT_EQ(git_repository_odb(&raw_fresh, fresh->get()), 0);
  OdbPtr fresh_odb(raw_fresh);
  EXPECT_EQ(git_odb_exists(fresh_odb.get(), &later), 1);

  git_oid written;
  EXPECT_LT(git_blob_create_from_buffer(&written, snapshot->get(), "new", 3), 0);
  // The id is computed separately, because the failed call above cannot be relied on to have
  // filled in `written`.
  EXPECT_FALSE(*repository_has_object(*db, "hand", hash_of(GIT_OBJECT_BLOB, "new")));
}

}  // namespace
}  // namespace trelm
