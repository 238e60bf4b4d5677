/*
 * Compresses byte buffers with zlib and streams them into a classic ZIP file. create opens the
 * file, add writes a local header and its data for one entry, and finish writes the central
 * directory that readers use to find the entries. Both rely on write_bytes, which advances offset_
 * with every successful write, so offset_ is the position where the next header starts. add keeps
 * a record per entry in entries_, and finish turns those records into the directory. A null file_
 * marks the archive as finished, and add and finish then fail.
 */
#include "util/zip_writer.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace trelm {
namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint16_t VERSION_NEEDED = 20;              // Deflate
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 20;  // Unix host, so the mode bits count
constexpr std::uint16_t FLAG_UTF8_NAME = 0x0800;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint64_t MAX_32 = std::numeric_limits<std::uint32_t>::max();

// ZIP integers are little-endian, so bytes go out low first whatever the host order: 0x0800
// becomes 00 08.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The loop variable is unsigned because plain char may be signed, and a byte such as 0xC3 would
// then compare as negative and pass for ASCII.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input, int level) {
  z_stream stream{};
  // Negative window bits ask zlib for a raw stream, which is what a ZIP entry holds, with a 32 KiB
  // window.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("deflate initialisation failed");
  // deflateBound covers the worst case for this input, so a single Z_FINISH call can complete
  // without a loop to grow the buffer.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(input.size())) + 16);
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  // Checked after deflateEnd so that zlib's state is released on failure too. Anything but
  // Z_STREAM_END means the output is incomplete.
  if (rc != Z_STREAM_END) return fail("deflate failed");
  out.resize(produced);
  return out;
}

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return fail("{}: {}", path.string(), errno_text(errno));
  return ZipWriter(file, path);
}

// Clearing the source pointer leaves one owner of the FILE, so the moved-from destructor does not
// close it a second time.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : file_(other.file_), path_(std::move(other.path_)), offset_(other.offset_), entries_(std::move(other.entries_)) {
  other.file_ = nullptr;
}

ZipWriter::~ZipWriter() {
  if (file_) std::fclose(file_);
}

Status ZipWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  if (!file_) return fail("zip archive is already finished");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    return fail("{}: {}", path_.string(), errno_text(errno));
  offset_ += bytes.size();
  return {};
}

Status ZipWriter::add(std::string_view name, std::span<const std::uint8_t> content, const ZipEntryOptions& options) {
  // The length is stored in 16 bits, so this check keeps the later cast from cutting it.
  if (name.empty() || name.size() > 0xffff) return fail("zip entry name has an invalid length: {}", name.size());
  if (entries_.size() >= 0xffff) return fail("too many zip entries");
  // Sizes and offsets are 32-bit fields. offset_ is 64 bits wide, so it can pass that limit and be
  // detected instead of wrapping.
  if (content.size() > MAX_32 || offset_ > MAX_32) return fail("zip entry too large for a classic archive: {}", name);
  auto compressed = TRELM_TRY(deflate_raw(content, options.deflate_level));
  if (compressed.size() > MAX_32) return fail("zip entry too large for a classic archive: {}", name);

  CentralRecord record;
  record.name = std::string(name);
  record.crc = static_cast<std::uint32_t>(crc32_z(0, content.data(), content.size()));
  record.compressed_size = static_cast<std::uint32_t>(compressed.size());
  record.size = static_cast<std::uint32_t>(content.size());
  // Taken before the header is written, so it points at the entry's local signature.
  record.offset = static_cast<std::uint32_t>(offset_);
  record.flags = is_ascii(name) ? 0 : FLAG_UTF8_NAME;
  record.options = options;

  std::vector<std::uint8_t> header;
  put32(header, LOCAL_SIGNATURE);
  put16(header, VERSION_NEEDED);
  put16(header, record.flags);
  put16(header, METHOD_DEFLATE);
  put16(header, options.dos_time);
  put16(header, options.dos_date);
  put32(header, record.crc);
  put32(header, record.compressed_size);
  put32(header, record.size);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);  // no extra field
  put_bytes(header, name);
  TRELM_TRY_VOID(write_bytes(header));
  TRELM_TRY_VOID(write_bytes(compressed));
  // The record is kept only after both writes succeed, so the directory never lists an entry whose
  // data failed to write.
  entries_.push_back(std::move(record));
  return {};
}

Status ZipWriter::finish() {
  if (!file_) return fail("zip archive is already finished");
  if (offset_ > MAX_32) return fail("zip archive too large for a classic archive");
  std::uint32_t directory_offset = static_cast<std::uint32_t>(offset_);
  std::vector<std::uint8_t> directory;
  for (const auto& e : entries_) {
    put32(directory, CENTRAL_SIGNATURE);
    put16(directory, VERSION_MADE_BY);
    put16(directory, VERSION_NEEDED);
    put16(directory, e.flags);
    put16(directory, METHOD_DEFLATE);
    put16(directory, e.options.dos_time);
    put16(directory, e.options.dos_date);
    put32(directory, e.crc);
    put32(directory, e.compressed_size);
    put32(directory, e.size);
    put16(directory, static_cast<std::uint16_t>(e.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    // The Unix mode belongs in the upper half of the external attributes: 0100644 is 0x81A4,
    // stored as 0x81A40000.
    put32(directory, e.options.unix_mode << 16);
    put32(directory, e.offset);
    put_bytes(directory, e.name);
  }
  // Tested before the directory is written, so a refusal here adds nothing to the file.
  if (offset_ + directory.size() > MAX_32) return fail("zip archive too large for a classic archive");
  std::vector<std::uint8_t> end;
  put32(end, END_SIGNATURE);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, directory_offset);
  put16(end, 0);  // no comment
  TRELM_TRY_VOID(write_bytes(directory));
  TRELM_TRY_VOID(write_bytes(end));
  std::FILE* file = file_;
  // Cleared before the flush and close, so whatever they return, the destructor cannot close the
  // file again.
  file_ = nullptr;
  bool flushed = std::fflush(file) == 0;
  // Saved because fclose may overwrite errno before the flush error is reported.
  int flush_errno = errno;
  bool closed = std::fclose(file) == 0;
  if (!flushed) return fail("{}: {}", path_.string(), errno_text(flush_errno));
  if (!closed) return fail("{}: {}", path_.string(), errno_text(errno));
  return {};
}

}  // namespace trelm
