/*
 * Checks the compressor and the archive writer against independent readers: deflate_raw output is
 * unpacked with zlib, and a finished archive is examined by the unzip and zipinfo commands, which
 * must be installed. A last test covers the error for a path that cannot be created.
 */
#include "util/zip_writer.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <zlib.h>

namespace trelm {
namespace {

using test_support::run;
std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& in, std::size_t size) {
  // The spare byte gives output that is too long room to show up as a size mismatch.
  std::vector<std::uint8_t> out(size + 1);
  z_stream s{};
  // Negative window bits select raw deflate data, with no zlib header or checksum.
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(ZipWriter, DeflateRoundTripsRandomAndRepetitiveData) {
  std::mt19937 rng(7);
  for (std::size_t size : {0u, 1u, 1000u, 70000u}) {
    std::vector<std::uint8_t> data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(size % 3 == 0 ? rng() : rng() % 4);
    auto packed = deflate_raw(data, 6);
    ASSERT_TRUE(packed);
    EXPECT_EQ(inflate_raw(*packed, size), data) << size;
  }
}

TEST(ZipWriter, ArchiveIsReadByUnzipWithFixedTimesAndModes) {
  // The process id keeps concurrent runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zipw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "a.zip";
  {
    auto zip = ZipWriter::create(path);
    ASSERT_TRUE(zip);
    std::string a = "hello\n", b(100000, 'x');
    ASSERT_TRUE(zip->add("top/a.txt", std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())));
    ASSERT_TRUE(zip->add("top/sub/b.txt", std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
    ASSERT_TRUE(zip->add("top/empty", {}));
    ASSERT_TRUE(zip->finish());
    // An archive can be finished only once.
    EXPECT_FALSE(zip->finish());
  }
  std::string test = run("unzip -t " + path.string() + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string listing = run("zipinfo " + path.string() + " 2>&1");
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  // 1 January 1980 is the earliest date the ZIP time format can hold.
  EXPECT_NE(listing.find("80-Jan-01 00:00 top/a.txt"), std::string::npos) << listing;
  EXPECT_EQ(run("unzip -p " + path.string() + " top/a.txt"), "hello\n");
  EXPECT_EQ(run("unzip -p " + path.string() + " top/sub/b.txt").size(), 100000u);
  std::filesystem::remove_all(dir);
}

TEST(ZipWriter, CreateReportsTheSystemError) {
  auto zip = ZipWriter::create("/nonexistent-dir-for-test/x.zip");
  ASSERT_FALSE(zip);
  // The error names the path first, then the system's text for the failure.
  EXPECT_EQ(zip.error().to_string(), "/nonexistent-dir-for-test/x.zip: No such file or directory");
}

}  // namespace
}  // namespace trelm
