#include "engine/blobs.hpp"

// The stable-output parameter of the decoder is only declared under this switch; it is an
// enumeration value passed to the ordinary parameter call.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "util/base64.hpp"
#include "util/blake3.hpp"

namespace trelm {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One encoder and one decoder per thread, reset before each use: making them anew costs more
// than compressing a small file.
ZSTD_CCtx* thread_encoder() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  return cctx.get();
}
ZSTD_DCtx* thread_decoder() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  return dctx.get();
}

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

bool is_new_content_mode(std::string_view mode) {
  return mode == "100644" || mode == "100755" || mode == "120000";
}

}  // namespace

std::string blob_key(std::string_view blob_id) {
  std::string key;
  key.reserve(2 + blob_id.size());
  key.append("b/");
  key.append(blob_id);
  return key;
}

Result<std::string> compress_blob(std::string_view content, int level) {
  ZSTD_CCtx* cctx = thread_encoder();
  if (cctx == nullptr) return fail("zstd encoder could not be created");
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  std::size_t rc = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));
  rc = ZSTD_CCtx_setPledgedSrcSize(cctx, content.size());
  if (ZSTD_isError(rc)) return fail(zstd_error(rc));
  // A buffer of the worst-case size, written without being cleared first: only the pages the
  // frame fills are ever touched.
  std::optional<Error> error;
  std::string out;
  out.resize_and_overwrite(ZSTD_compressBound(content.size()), [&](char* data, std::size_t capacity) {
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer ob{data, capacity, 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) {
      error = zstd_error(remaining);
    } else if (remaining != 0) {
      error = Error("zstd frame exceeds its size bound");
    }
    return error ? std::size_t{0} : ob.pos;
  });
  if (error) return fail(std::move(*error));
  if (out.capacity() - out.size() > out.size() / 4 + 4096) out.shrink_to_fit();
  return out;
}

namespace {

// The fast pass, for a frame whose header states the expected size: decoded straight into the
// result (the decoder keeps no window copy of its own). Nothing when the data do not fit that
// description (a second frame, a different length, damage): the careful pass then decides.
std::optional<std::string> decode_stated_size(ZSTD_DCtx* dctx, std::string_view compressed, std::size_t size) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1))) return std::nullopt;
  bool ok = false;
  std::string out;
  // One byte more than stated, so that anything beyond the stated end shows.
  out.resize_and_overwrite(size + 1, [&](char* data, std::size_t capacity) {
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    ZSTD_outBuffer ob{data, capacity, 0};
    for (;;) {
      const std::size_t in_before = in.pos;
      const std::size_t out_before = ob.pos;
      const std::size_t hint = ZSTD_decompressStream(dctx, &ob, &in);
      if (ZSTD_isError(hint)) break;
      if (hint == 0 && in.pos == in.size) {
        ok = ob.pos == size;
        break;
      }
      if (ob.pos == ob.size || (in.pos == in_before && ob.pos == out_before)) break;
    }
    return ok ? size : std::size_t{0};
  });
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 0);
  if (!ok) return std::nullopt;
  return out;
}

// The careful pass: streams through any zstd data, growing the output by doubling and stopping
// for good once `limit` bytes are out.
Result<std::string> decode_bounded(ZSTD_DCtx* dctx, std::string_view compressed, std::uint64_t limit,
                                   std::uint64_t first_size) {
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  std::string out;
  out.resize(static_cast<std::size_t>(std::min(limit, first_size)));
  std::size_t produced = 0;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;  // cut: the rest is never decoded
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit, std::max<std::size_t>(out.size() * 2, 4096))));
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t in_before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(hint)) return fail(zstd_error(hint));
    const bool progressed = in.pos != in_before || ob.pos != produced;
    produced = ob.pos;
    if (hint == 0 && in.pos == in.size) break;  // the last frame ended with the input
    if (!progressed && produced < out.size()) {
      return fail(in.pos == in.size ? "zstd data is truncated" : "zstd decoder made no progress");
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace

Result<std::string> decompress_bounded(std::string_view compressed, std::uint64_t limit,
                                       std::uint64_t expected_size) {
  ZSTD_DCtx* dctx = thread_decoder();
  if (dctx == nullptr) return fail("zstd decoder could not be created");
  // The decoder's own window limit (2^27 bytes by default) bounds its buffers; the output is
  // bounded here.
  const unsigned long long stated = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (stated == expected_size && expected_size < limit) {
    if (auto out = decode_stated_size(dctx, compressed, static_cast<std::size_t>(expected_size))) return std::move(*out);
  }
  // Room for the expected bytes and one more at first; a large first buffer only when the frame
  // header agrees with the expected size, so a damaged entry claiming a huge size cannot make a
  // tiny record allocate much.
  constexpr std::uint64_t UNCONFIRMED_START = 1 << 20;
  std::uint64_t start = expected_size == UINT64_MAX ? expected_size : expected_size + 1;
  if (start > UNCONFIRMED_START && stated != expected_size) start = UNCONFIRMED_START;
  return decode_bounded(dctx, compressed, limit, start);
}

namespace {

template <class Json>
Result<std::string> content_of(Json& arguments) {
  if (!arguments.is_object()) return std::unexpected(check_content_members(false, false).error());
  const auto content = arguments.find("content");
  const auto encoded = arguments.find("base64");
  const bool has_content = content != arguments.end() && content->is_string();
  const bool has_encoded = encoded != arguments.end() && encoded->is_string();
  TRELM_TRY_VOID(check_content_members(has_content, has_encoded));
  if (has_encoded) return decode_base64_content(encoded->template get_ref<const std::string&>());
  if constexpr (std::is_const_v<Json>) {
    return content->template get<std::string>();
  } else {
    return std::move(content->template get_ref<std::string&>());
  }
}

}  // namespace

Status check_content_members(bool has_content, bool has_base64) {
  if (has_content == has_base64) return fail("provide exactly one of content or base64");
  return {};
}

Result<std::string> decode_base64_content(std::string_view encoded) {
  std::vector<uint8_t> bytes = TRELM_TRY(base64_decode(encoded));
  return std::string(bytes.begin(), bytes.end());
}

Result<std::string> content_argument(const nlohmann::json& arguments) { return content_of(arguments); }

Result<std::string> content_argument(nlohmann::json&& arguments) { return content_of(arguments); }

Result<BlobEntry> Engine::make_blob_entry(std::string content, std::string_view mode) const {
  if (content.size() > config.max_file_bytes) return fail("file exceeds max_file_bytes");
  if (!is_new_content_mode(mode)) return fail("invalid file mode");
  BlobEntry blob;
  blob.entry.source = "blob";
  blob.entry.oid = blake3_hex(content);
  blob.entry.mode = std::string(mode);
  blob.entry.size = content.size();
  blob.compressed = TRELM_TRY(compress_blob(content, config.compression_level));
  return blob;
}

Result<std::string> Engine::read_entry_content(std::string_view repo, const Entry& entry,
                                               GitReaderContext& git) const {
  if (entry.mode == "160000") {
    return fail("submodule contents are not in this repository; register the submodule separately");
  }
  const std::uint64_t max_bytes = config.max_file_bytes;
  if (entry.size > max_bytes) return fail("file exceeds configured max_file_bytes");
  if (entry.source == "git") {
    // The Git side takes the engine as its handle; reading an object changes nothing in it.
    return services->load_repository_blob(const_cast<Engine&>(*this), repo, entry.oid, max_bytes, git);
  }
  if (entry.source != "blob") return fail("invalid content source");

  // In the call's read when it holds one open, else in a read of its own.
  std::optional<kelb::ReadTransaction> own;
  if (git.transaction == nullptr) {
    auto txn = database->begin_read();
    if (!txn) return fail(database_error(txn.error()));
    own.emplace(std::move(*txn));
  }
  auto table = (own ? *own : *git.transaction).open_table(RECORDS_TABLE);
  if (!table) return fail(database_error(table.error()));
  auto found = table->get(blob_key(entry.oid));
  if (!found) return fail(database_error(found.error()));
  if (!*found) return fail("missing blob");
  const kelb::Bytes stored = (*found)->value();
  // Decoded straight from the stored page; the output stops one byte past the limit.
  std::string content = TRELM_TRY(decompress_bounded(
      std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()), max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1, entry.size));
  if (content.size() != entry.size) return fail("blob size mismatch");
  if (blake3_hex(content) != entry.oid) return fail("blob integrity check failed");
  return content;
}

}  // namespace trelm
