// A minimal ZIP archive writer: whole-file entries compressed with raw Deflate, written
// without data descriptors, extra fields or ZIP64, so that the same inputs always give the
// same bytes. Entries larger than the classic format allows are refused, never truncated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace trelm {

struct ZipEntryOptions {
  int deflate_level = 6;
  std::uint16_t dos_time = 0;       // 00:00:00
  std::uint16_t dos_date = 0x0021;  // 1980-01-01
  std::uint32_t unix_mode = 0100644;
};

class ZipWriter {
 public:
  // Creates (or truncates) the archive file.
  static Result<ZipWriter> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ~ZipWriter();

  Status add(std::string_view name, std::span<const std::uint8_t> content,
             const ZipEntryOptions& options = {});
  // Writes the central directory and closes the file; nothing may be added afterwards.
  Status finish();

 private:
  struct CentralRecord {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint16_t flags = 0;
    ZipEntryOptions options;
  };

  ZipWriter(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  Status write_bytes(std::span<const std::uint8_t> bytes);

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::uint64_t offset_ = 0;
  std::vector<CentralRecord> entries_;
};

// Raw Deflate (no zlib or gzip wrapper) of `input` at `level`.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input, int level);

}  // namespace trelm
