// Blobs and file content: ids and frames checked against the real `b3sum` and `zstd` tools, the
// order of the checks, every content source, damaged blob records, and content arguments.
#include "engine/blobs.hpp"

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "store_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "util/blake3.hpp"

namespace trelm {
namespace {

using test_support::message_of;
using test_support::StoreFixture;

constexpr const char* SUBMODULE = "submodule contents are not in this repository; register the submodule separately";

std::string pseudo_random_text(std::size_t n, std::uint64_t seed) {
  // Compressible but not trivial: words drawn from a small vocabulary.
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "x", "0123 ", "{}\n", "\t"};
  // A fixed seed makes the text the same on every run, so a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::string out;
  out.reserve(n + 8);
  while (out.size() < n) out += words[rng() % 8];
  // The last word may run past n, so the text is cut to the exact length that the size checks
  // depend on.
  out.resize(n);
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// make_blob_entry only builds an entry and its frame. Tests call this to put the frame under the
// key that read_entry_content looks up.
Status store_blob(kelb::Database& db, const BlobEntry& blob) {
  return store_record_bytes(db, blob_key(blob.entry.oid), blob.compressed);
}

TEST(Blobs, IdsMatchB3sumAndRecordsDecodeWithZstd) {
  StoreFixture f;
  // 4 MiB leaves room for the largest content below, which is 1 MiB plus one byte.
  f.engine->config.max_file_bytes = 4 << 20;
  for (int level : {3, -7, 19}) {
    f.engine->config.compression_level = level;
    // BLAKE3 hashes in chunks of 1024 bytes, so 1024 and 1025 fall on either side of the first
    // chunk boundary, and the last size is one byte past 1024 whole chunks.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{1025},
                             std::size_t{(1 << 20) + 1}}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " level " << level);
      // The seed depends on the size alone, so each level compresses the same content. The id must
      // match b3sum every time, which shows that it does not depend on the compression level.
      const std::string content = pseudo_random_text(size, size * 31 + 7);
      auto blob = f.engine->make_blob_entry(content, "100644");
      ASSERT_TRUE(blob.has_value()) << blob.error().to_string();
      EXPECT_EQ(blob->entry.source, "blob");
      EXPECT_EQ(blob->entry.mode, "100644");
      EXPECT_EQ(blob->entry.size, size);

      const auto raw = f.dir.path() / "raw";
      const auto frame = f.dir.path() / "frame.zst";
      const auto decoded = f.dir.path() / "decoded";
      write_file(raw, content);
      write_file(frame, blob->compressed);
      const std::string b3 = test_support::run("b3sum --no-names " + raw.string());
      // 64 hex digits and a newline. Anything else, such as an error text from the tool, stops the
      // test before the comparison.
      ASSERT_EQ(b3.size(), 65u) << b3;
      EXPECT_EQ(blob->entry.oid, b3.substr(0, 64));

      // Clears the output of the previous pass; otherwise a decoder that failed would leave an old
      // file for the existence check to accept.
      std::filesystem::remove(decoded);
      test_support::run("zstd -q -d -o " + decoded.string() + " " + frame.string() + " 2>&1");
      ASSERT_TRUE(std::filesystem::exists(decoded));
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to a megabyte of content.
      EXPECT_TRUE(test_support::slurp(decoded) == content);

      ASSERT_TRUE(store_blob(f.db(), *blob).has_value());
      // A new context for each read, so the check on git.view below concerns this read alone.
      GitReaderContext git;
      auto back = f.engine->read_entry_content("r", blob->entry, git);
      ASSERT_TRUE(back.has_value()) << back.error().to_string();
      EXPECT_TRUE(*back == content);
      EXPECT_FALSE(git.view) << "a blob read opens no Git view";
    }
  }
}

TEST(Blobs, EmptyContentIsTheHashOfNothing) {
  StoreFixture f;
  auto blob = f.engine->make_blob_entry("", "120000");
  ASSERT_TRUE(blob.has_value());
  // A fixed expected value, so the hash is also pinned without running an external tool.
  EXPECT_EQ(blob->entry.oid, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blob->entry.size, 0u);
  ASSERT_TRUE(store_blob(f.db(), *blob).has_value());
  GitReaderContext git;
  EXPECT_EQ(f.engine->read_entry_content("r", blob->entry, git).value(), "");
}

TEST(Blobs, MakeChecksSizeBeforeModeAndAcceptsOnlyNewFileModes) {
  StoreFixture f;
  f.engine->config.max_file_bytes = 10;
  // The limit is inclusive: 10 bytes pass with a limit of 10, and 11 fail.
  EXPECT_TRUE(f.engine->make_blob_entry(std::string(10, 'a'), "100644").has_value());
  EXPECT_EQ(message_of(f.engine->make_blob_entry(std::string(11, 'a'), "100644")), "file exceeds max_file_bytes");
  // Both the size and the mode are wrong here, and the size message must win.
  EXPECT_EQ(message_of(f.engine->make_blob_entry(std::string(11, 'a'), "bogus")), "file exceeds max_file_bytes");

  struct Case {
    std::string mode;
    bool accepted;
  };
  // In Git, 160000 marks a submodule and 040000 a directory, neither of which is file content. The
  // last two cases show that the match is exact: a trailing space or NUL is refused. The length 7
  // is given because construction from a plain C string would stop at the NUL.
  for (const Case& c : std::vector<Case>{{"100644", true},
                                         {"100755", true},
                                         {"120000", true},
                                         {"160000", false},
                                         {"644", false},
                                         {"100664", false},
                                         {"040000", false},
                                         {"", false},
                                         {"100644 ", false},
                                         {std::string("100644\0", 7), false}}) {
    SCOPED_TRACE(c.mode);
    auto blob = f.engine->make_blob_entry("abc", c.mode);
    if (c.accepted) {
      ASSERT_TRUE(blob.has_value());
      EXPECT_EQ(blob->entry.mode, c.mode);
    } else {
      EXPECT_EQ(message_of(blob), "invalid file mode");
    }
  }
}

TEST(Blobs, EqualContentSharesOneIdAndRecordWhateverTheMode) {
  StoreFixture f;
  auto a = f.engine->make_blob_entry("same bytes", "100644");
  auto b = f.engine->make_blob_entry("same bytes", "100755");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->entry.oid, b->entry.oid);
  EXPECT_EQ(blob_key(a->entry.oid), blob_key(b->entry.oid));
  // The id has 64 characters and the key adds two. It is built from the id alone, so a change of
  // mode leads to the same record.
  EXPECT_EQ(blob_key(a->entry.oid).size(), 66u);
  // The entries still differ, because the mode belongs to the entry and not to the stored blob.
  EXPECT_NE(a->entry, b->entry);
}

TEST(Blobs, ReadChecksSubmoduleThenSizeBeforeAnyRead) {
  StoreFixture f;
  f.engine->config.max_file_bytes = 100;
  struct Case {
    Entry entry;
    std::string error;
  };
  const std::string oid(64, 'a');
  // Each case breaks more than one rule or sits just over the limit, so the message shows which
  // check ran first. "nonsense" with size 1000 still gets the submodule message, which puts the
  // mode ahead of size and source. "Git" with 101 bytes gets the size message, which puts size
  // ahead of the source name.
  const std::vector<Case> cases = {
      {{"blob", oid, "160000", 1}, SUBMODULE},
      {{"git", oid, "160000", 1}, SUBMODULE},
      {{"nonsense", oid, "160000", 1000}, SUBMODULE},
      {{"blob", oid, "100644", 101}, "file exceeds configured max_file_bytes"},
      {{"git", oid, "100644", 101}, "file exceeds configured max_file_bytes"},
      {{"Git", oid, "100644", 101}, "file exceeds configured max_file_bytes"},
  };
  // Without a database, any read would crash; the Git side counts its calls.
  f.engine->database.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.source + " " + c.entry.mode);
    GitReaderContext git;
    EXPECT_EQ(message_of(f.engine->read_entry_content("r", c.entry, git)), c.error);
  }
  // Two of the refused entries name the "git" source, so a count of zero shows that they were
  // stopped before the Git reader was asked.
  EXPECT_EQ(f.fake->blob_calls, 0);
}

TEST(Blobs, ReadGoesByTheSourceExactly) {
  StoreFixture f;
  const std::string git_oid = "0123456789abcdef0123456789abcdef01234567";
  // Content the fake Git reader can return; an id that is not in this map stands for an object
  // outside the repository.
  f.fake->blobs[git_oid] = "git bytes";
  auto blob = f.engine->make_blob_entry("blob bytes", "100644");
  ASSERT_TRUE(blob && store_blob(f.db(), *blob));

  struct Case {
    Entry entry;
    std::string result;  // content, or the error message
    bool ok;
  };
  // Source names match byte for byte: a capital letter, an empty name or a trailing space makes
  // the source invalid, even though the ids exist.
  const std::vector<Case> cases = {
      // The size of a Git entry is not compared with what Git returns.
      {{"git", git_oid, "100644", 3}, "git bytes", true},
      {{"git", git_oid, "120000", 9}, "git bytes", true},
      {{"git", std::string(40, 'f'), "100644", 1}, "Git object does not belong to repository", false},
      {blob->entry, "blob bytes", true},
      {{"Git", git_oid, "100644", 9}, "invalid content source", false},
      {{"", git_oid, "100644", 9}, "invalid content source", false},
      {{"BLOB", blob->entry.oid, "100644", 10}, "invalid content source", false},
      {{"blob ", blob->entry.oid, "100644", 10}, "invalid content source", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.source + " " + c.entry.oid);
    // A new context per case keeps a view opened by one case from serving the next.
    GitReaderContext git;
    auto got = f.engine->read_entry_content("r", c.entry, git);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, c.result);
    } else {
      EXPECT_EQ(message_of(got), c.result);
    }
  }
  // The operation's Git view is opened by the first Git read and reused after it.
  GitReaderContext git;
  Entry g{"git", git_oid, "100644", 9};
  ASSERT_TRUE(f.engine->read_entry_content("r", g, git).has_value());
  ASSERT_TRUE(git.view);
  GitObjectView* first = git.view.get();
  ASSERT_TRUE(f.engine->read_entry_content("r", g, git).has_value());
  // The same address after the second read shows that the view was kept and not replaced by a new
  // one.
  EXPECT_EQ(git.view.get(), first);
}

TEST(Blobs, DamagedRecordsAreNeverReturnedAsContent) {
  StoreFixture f;
  f.engine->config.max_file_bytes = 1 << 20;
  const std::string content = pseudo_random_text(5000, 1);
  // Nothing is stored yet, so the first read below finds no record.
  auto blob = f.engine->make_blob_entry(content, "100644");
  ASSERT_TRUE(blob.has_value());
  const std::string key = blob_key(blob->entry.oid);
  GitReaderContext git;
  // Gives the error message, or "ok" when the read succeeds, so each damaged record is checked
  // with one comparison. It uses the same entry throughout; only the bytes under its key change.
  auto read = [&] { return message_of(f.engine->read_entry_content("r", blob->entry, git)); };

  // Removed.
  EXPECT_EQ(read(), "missing blob");

  // A frame of other content of another length.
  std::string other_length = compress_blob(content.substr(1), 3).value();
  // The frame is valid but decodes to 4999 bytes where the entry says 5000, so the length alone
  // exposes it.
  ASSERT_TRUE(store_record_bytes(f.db(), key, other_length).has_value());
  EXPECT_EQ(read(), "blob size mismatch");

  // A frame of other content of the same length.
  std::string flipped = content;
  // Changing one bit keeps the length at 5000, so only the hash can tell the contents apart.
  flipped[2500] ^= 1;
  ASSERT_TRUE(store_record_bytes(f.db(), key, compress_blob(flipped, 3).value()).has_value());
  EXPECT_EQ(read(), "blob integrity check failed");

  // Not zstd data at all, an empty value, and a frame cut short: the decoder's errors.
  for (const std::string& damaged :
       {std::string("plain text, not a frame"), std::string(), blob->compressed.substr(0, blob->compressed.size() / 2),
        blob->compressed.substr(0, 4)}) {
    SCOPED_TRACE(damaged.size());
    ASSERT_TRUE(store_record_bytes(f.db(), key, damaged).has_value());
    const std::string message = read();
    // The decoder's wording is not pinned, only that it was the decoder that refused. If an empty
    // value were taken as empty content, the size message would appear, as 0 is not 5000.
    EXPECT_NE(message, "ok");
    EXPECT_NE(message, "blob size mismatch");
    EXPECT_NE(message, "blob integrity check failed");
  }

  // A bit flipped inside the compressed bytes: an error of some kind, never the content.
  std::string corrupted = blob->compressed;
  corrupted[corrupted.size() / 2] ^= 0x40;
  ASSERT_TRUE(store_record_bytes(f.db(), key, corrupted).has_value());
  EXPECT_NE(read(), "ok");

  // The right frame followed by a second frame: more bytes than the entry says.
  ASSERT_TRUE(store_record_bytes(f.db(), key, blob->compressed + compress_blob("x", 3).value()).has_value());
  // The decoder carries on into the second frame, so the output is 5001 bytes against the 5000 in
  // the entry. Stopping after the first frame would have hidden the extra data.
  EXPECT_EQ(read(), "blob size mismatch");

  // And the intact record reads again.
  ASSERT_TRUE(store_blob(f.db(), *blob).has_value());
  // Shows that the failures above came from the stored bytes and not from the entry or the
  // fixture.
  EXPECT_EQ(read(), "ok");
}

// One frame of `total` zero bytes, compressed piece by piece (never held whole), its header
// declaring the full size.
std::string huge_zero_frame(std::uint64_t total, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // The pledged total is what puts the content size into the frame header. zstd reports an error
  // if the bytes fed do not add up to it.
  ZSTD_CCtx_setPledgedSrcSize(cctx, total);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  // zstd's recommended output size, large enough to flush a complete block in one go.
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  std::uint64_t fed = 0;
  for (;;) {
    // For 1 GiB in pieces of 1 MiB, this turns true on the 1024th pass, when 1023 MiB have been
    // fed.
    const bool last = fed + zeros.size() >= total;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), total - fed));
    ZSTD_inBuffer in{zeros.data(), piece, 0};
    std::size_t remaining;
    do {
      ZSTD_outBuffer ob{buffer.data(), buffer.size(), 0};
      // With ZSTD_e_continue the loop runs until the piece is consumed. With ZSTD_e_end it must
      // run until zstd returns 0, because closing the frame may need several output buffers, and
      // stopping early would leave the frame incomplete.
      remaining = ZSTD_compressStream2(cctx, &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      EXPECT_FALSE(ZSTD_isError(remaining));
      // Only the first ob.pos bytes were written by this call; the rest of the buffer is old data.
      out.append(buffer.data(), ob.pos);
    } while (last ? remaining != 0 : in.pos < in.size);
    fed += piece;
    if (last) break;
  }
  ZSTD_freeCCtx(cctx);
  return out;
}

TEST(Blobs, AFrameFarPastTheLimitIsCutAtOneBytePast) {
  StoreFixture f;
  const std::uint64_t limit = 1 << 20;
  f.engine->config.max_file_bytes = limit;
  const std::string frame = huge_zero_frame(std::uint64_t{1} << 30, 19);  // 1 GiB of zeros, 8 MiB window
  // The stored record is itself smaller than the limit, so only its decoded size can give it away.
  ASSERT_LT(frame.size(), 1u << 20);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), std::uint64_t{1} << 30);

  // The decoder stops at the bound: its output is never larger than limit + 1 bytes.
  auto cut = decompress_bounded(frame, limit + 1, limit);
  // Reaching the bound is a success, not an error. A caller sees that there was too much data from
  // the extra byte.
  ASSERT_TRUE(cut.has_value()) << cut.error().to_string();
  EXPECT_EQ(cut->size(), limit + 1);

  const std::string zeros(limit, '\0');
  // The entry is as plausible as it can be: its size equals the limit and its id is the true hash
  // of the first 1 MiB of the output. Cutting at exactly the limit would make the read succeed, so
  // the one byte past it is what reveals the mismatch.
  Entry entry{"blob", blake3_hex(zeros), "100644", limit};
  ASSERT_TRUE(store_record_bytes(f.db(), blob_key(entry.oid), frame).has_value());
  GitReaderContext git;
  EXPECT_EQ(message_of(f.engine->read_entry_content("r", entry, git)), "blob size mismatch");
}

TEST(Blobs, DecompressBoundedKeepsShortOutputAndGrowsPastAWrongGuess) {
  const std::string content = pseudo_random_text(3 << 20, 9);
  const std::string frame = compress_blob(content, 3).value();
  // The expected size only sizes the first buffer: a wrong guess still decodes everything.
  for (std::uint64_t guess : {std::uint64_t{0}, std::uint64_t{10}, std::uint64_t{3} << 20, std::uint64_t{1} << 40}) {
    // The bound of 64 MiB is well above the 3 MiB of content, so no guess leads to a cut. The
    // guesses run from 0, where the buffer has to grow, to 1 TiB, which is far beyond the bound
    // and must still decode.
    auto out = decompress_bounded(frame, 64 << 20, guess);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out == content);
  }
  // A frame whose header does not state its size decodes all the same.
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // ZSTD_compressBound gives the worst-case size, so one ZSTD_compress2 call has enough room.
    std::string unsized(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx, unsized.data(), unsized.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    // ZSTD_compress2 returns either a length or an error code in the same number, so it is checked
    // before it is used as a size.
    ASSERT_FALSE(ZSTD_isError(n));
    unsized.resize(n);
    // Confirms the premise of this case: if the header did state a size, the block would repeat
    // the checks above.
    ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    auto out = decompress_bounded(unsized, content.size() + 1, content.size());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(*out == content);
  }
  // A bound equal to the content length must not lose the last byte.
  auto exact = decompress_bounded(frame, content.size(), content.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), content.size());
  // A bound below the content length gives the first 1000 bytes and no error, even when the
  // expected size is larger than the bound.
  auto shorter = decompress_bounded(frame, 1000, content.size());
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(*shorter, content.substr(0, 1000));
}

TEST(ContentArgument, ExactlyOneOfContentOrBase64) {
  constexpr const char* ONE = "provide exactly one of content or base64";
  struct Case {
    nlohmann::json arguments;
    std::optional<std::string> bytes;  // nullopt: fails with `error`
    std::string error;
  };
  // A member counts as provided if it is a string, even an empty one: two empty strings are
  // refused as two sources, while a number or null beside a valid string is ignored. Base64 is
  // read strictly. "QQ==" and "QR==" differ only in leftover bits of the second symbol that carry
  // no data, and these must be zero, so the error names R, character 82. Missing padding and line
  // breaks are refused as well.
  const std::vector<Case> cases = {
      {{{"content", ""}}, std::string(), ""},
      {{{"base64", ""}}, std::string(), ""},
      {{{"content", "line\r\nnext"}}, std::string("line\r\nnext"), ""},
      {{{"content", "caf\xc3\xa9"}}, std::string("caf\xc3\xa9"), ""},
      {{{"base64", "AAEC/w=="}}, std::string("\x00\x01\x02\xff", 4), ""},
      {{{"base64", "QUJD"}}, std::string("ABC"), ""},
      {{{"content", 5}, {"base64", "QQ=="}}, std::string("A"), ""},
      {{{"content", "x"}, {"base64", nullptr}}, std::string("x"), ""},
      {{{"content", ""}, {"base64", ""}}, std::nullopt, ONE},
      {{{"content", "a"}, {"base64", "QQ=="}}, std::nullopt, ONE},
      {{{"content", 5}}, std::nullopt, ONE},
      {{{"content", nullptr}}, std::nullopt, ONE},
      {nlohmann::json::object(), std::nullopt, ONE},
      {nullptr, std::nullopt, ONE},
      {"content", std::nullopt, ONE},
      {nlohmann::json::array({"a"}), std::nullopt, ONE},
      {{{"base64", "QQ"}}, std::nullopt, "Invalid padding"},
      {{{"base64", "QR=="}}, std::nullopt, "Invalid last symbol 82, offset 1."},
      {{{"base64", "QUJD\nQUJD"}}, std::nullopt, "Invalid symbol 10, offset 4."},
      {{{"base64", "QUJDR"}}, std::nullopt, "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto got = content_argument(c.arguments);
    // The optional decides the branch, so an expected empty string is still checked as a success.
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      EXPECT_EQ(message_of(got), c.error);
    }
  }
}

}  // namespace
}  // namespace trelm
