#include "engine/paths.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

using namespace std::string_literals;

constexpr const char* NOT_RELATIVE = "path must be a relative, forward-slash path";
constexpr const char* UNSAFE = "unsafe path component";
constexpr const char* CONTROL = "control characters in path";
constexpr const char* NOT_UTF8 = "path is not valid UTF-8";

// The message of a failed status, or nullopt for a success.
template <class T>
std::optional<std::string> failure(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().to_string();
}

struct Case {
  std::string input;
  std::optional<std::string> error;  // nullopt: accepted
};

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out.size() > 60 ? out.substr(0, 60) + "...(" + std::to_string(s.size()) + " bytes)" : out;
}

TEST(ValidateIdentifier, AcceptsAndRejects) {
  const std::vector<Case> cases = {
      {"...", std::nullopt},
      {"-x", std::nullopt},
      {"A.b_c-9", std::nullopt},
      {"a", std::nullopt},
      {std::string(100, 'z'), std::nullopt},
      {std::string(101, 'z'), "invalid identifier"},
      {"", "invalid identifier"},
      {".", "invalid identifier"},
      {"..", "invalid identifier"},
      {"a b", "invalid identifier"},
      {"a/b", "invalid identifier"},
      {"a:b", "invalid identifier"},
      {"caf\xc3\xa9", "invalid identifier"},
      {"a\x80", "invalid identifier"},
      {"a\0b"s, "invalid identifier"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(validate_identifier(c.input)), c.error) << printable(c.input);
}

std::string long_path(size_t bytes) {
  // Components of "abcdefghi/" with the tail filled by letters, never ending in "/".
  std::string path;
  while (path.size() < bytes) path += (path.size() % 10 == 9) ? '/' : 'a';
  if (path.back() == '/') path.back() = 'b';
  return path;
}

TEST(ValidateRelativePath, AcceptsAndRejectsWithTheFirstBrokenRule) {
  ASSERT_EQ(long_path(30000).size(), 30000u);
  const std::vector<Case> cases = {
      {"a", std::nullopt},
      {"src/main.cpp", std::nullopt},
      {long_path(30000), std::nullopt},
      {".gitignore", std::nullopt},
      {".github/x", std::nullopt},
      {".git.x/y", std::nullopt},
      {".trelm", std::nullopt},
      {"x.trelm-y", std::nullopt},
      {"...", std::nullopt},
      {"a b/ c ", std::nullopt},
      {"nbsp\xc2\xa0here", std::nullopt},                 // U+00A0 is not a control
      {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", std::nullopt},  // CJK and an emoji
      {"", NOT_RELATIVE},
      {long_path(30001), NOT_RELATIVE},
      {"/a", NOT_RELATIVE},
      {"/", NOT_RELATIVE},
      {"a\\b", NOT_RELATIVE},
      {"a\0b"s, NOT_RELATIVE},
      {"a\\b/..", NOT_RELATIVE},  // the backslash test comes before the components
      {"a//b", UNSAFE},
      {"a/", UNSAFE},
      {"a/./b", UNSAFE},
      {"a/../b", UNSAFE},
      {".", UNSAFE},
      {"..", UNSAFE},
      {".GIT/config", UNSAFE},
      {"src/.Git", UNSAFE},
      {".git", UNSAFE},
      {".TRELM-data", UNSAFE},
      {".trelm-", UNSAFE},
      {"x/.TrElM-y/z", UNSAFE},
      {"a\xc2\x85" "b", CONTROL},  // U+0085
      {"a\xc2\x80", CONTROL},      // U+0080
      {"a\xc2\x9f", CONTROL},      // U+009F
      {"del\x7f", CONTROL},
      {"tab\there", CONTROL},
      {"line\nbreak", CONTROL},
      {"\x1f", CONTROL},
      // Each component is tested completely before the next one.
      {"a\x01/..", CONTROL},
      {"../a\x01", UNSAFE},
      {"ok/\x01/.git", CONTROL},
      // Text that is not UTF-8 at all.
      {"a\xff", NOT_UTF8},
      {"\xc0\x80", NOT_UTF8},          // overlong NUL
      {"\xed\xa0\x80", NOT_UTF8},      // surrogate
      {"\xe6\x97", NOT_UTF8},          // cut short
      {"\xf4\x90\x80\x80", NOT_UTF8},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    Result<std::string> result = validate_relative_path(c.input);
    EXPECT_EQ(failure(result), c.error) << printable(c.input);
    if (result) {
      EXPECT_EQ(*result, c.input);
    }
  }
}

TEST(CheckWindowsPortablePath, ReservedNamesAndCharacters) {
  const std::vector<Case> cases = {
      {"docs/con.txt", "reserved Windows path: docs/con.txt"},
      {"CON", "reserved Windows path: CON"},
      {"aux.tar.gz", "reserved Windows path: aux.tar.gz"},
      {"lpt0", "reserved Windows path: lpt0"},
      {"x/Com7.log", "reserved Windows path: x/Com7.log"},
      {"Nul", "reserved Windows path: Nul"},
      {"prn.x/y", "reserved Windows path: prn.x/y"},
      {"LPT9", "reserved Windows path: LPT9"},
      {"com10", std::nullopt},
      {"console", std::nullopt},
      {".con", std::nullopt},
      {"com", std::nullopt},
      {"coma.txt", std::nullopt},
      {"con_x/lpt", std::nullopt},
      {"a/b.txt", std::nullopt},
      {"a./b", "path is not Windows-portable: a./b"},
      {"b/a ", "path is not Windows-portable: b/a "},
      {"a:b", "path is not Windows-portable: a:b"},
      {"a<b", "path is not Windows-portable: a<b"},
      {"a>b", "path is not Windows-portable: a>b"},
      {"x/a|b", "path is not Windows-portable: x/a|b"},
      {"a?b", "path is not Windows-portable: a?b"},
      {"a*b", "path is not Windows-portable: a*b"},
      {"say\"hi\"", "path is not Windows-portable: say\"hi\""},
      {"x/...", "path is not Windows-portable: x/..."},
      // A trailing dot is reported before the reserved stem.
      {"con.", "path is not Windows-portable: con."},
      // Components are checked in order: the first broken one decides.
      {"con/a:b", "reserved Windows path: con/a:b"},
      {"a:b/con", "path is not Windows-portable: a:b/con"},
      // The relative-path rule comes first and keeps its own message.
      {"a//con", UNSAFE},
      {"/con", NOT_RELATIVE},
      {"con\x01", CONTROL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(check_windows_portable_path(c.input)), c.error) << printable(c.input);
}

TEST(UnixTime, WholeSecondsTruncatedAndZeroBeforeEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds_at(epoch), 0u);
  EXPECT_EQ(unix_seconds_at(epoch + milliseconds(1999)), 1u);
  EXPECT_EQ(unix_seconds_at(epoch + seconds(1700000000) + milliseconds(999)), 1700000000u);
  EXPECT_EQ(unix_seconds_at(epoch - nanoseconds(1)), 0u);
  EXPECT_EQ(unix_seconds_at(epoch - hours(24)), 0u);

  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  uint64_t now = unix_time_seconds();
  auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

// A fresh directory whose own path has no links in it.
class PhysicalPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string at(const std::string& rel) const { return base_ + "/" + rel; }
  void make_dir(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
  void make_link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }

  std::string base_;
};

TEST_F(PhysicalPaths, NormalizeRejectsRelativeAndDotDot) {
  EXPECT_EQ(failure(normalize_physical_path("relative/x")), "physical path must be absolute");
  EXPECT_EQ(failure(normalize_physical_path("")), "physical path must be absolute");
  EXPECT_EQ(failure(normalize_physical_path(at("a/../b"))), "physical path cannot contain dot components");
  EXPECT_EQ(failure(normalize_physical_path(at(".."))), "physical path cannot contain dot components");
  EXPECT_EQ(failure(normalize_physical_path(at("a\0b"s))), "physical path contains a NUL byte");
}

TEST_F(PhysicalPaths, NormalizeAppendsMissingNamesToTheDeepestExistingAncestor) {
  make_dir("d/e");
  std::ofstream(at("d/file")) << "x";
  EXPECT_EQ(normalize_physical_path(at("d/e")).value(), at("d/e"));
  EXPECT_EQ(normalize_physical_path(at("d/e/x/y/z")).value(), at("d/e/x/y/z"));
  EXPECT_EQ(normalize_physical_path(at("new1/new2/new3")).value(), at("new1/new2/new3"));
  // Doubled and trailing separators and "." names carry no meaning on this host.
  EXPECT_EQ(normalize_physical_path(base_ + "//d/./e///x/").value(), at("d/e/x"));
  // A file is an existing ancestor too.
  EXPECT_EQ(normalize_physical_path(at("d/file/under")).value(), at("d/file/under"));
  EXPECT_EQ(normalize_physical_path("/").value(), "/");
  EXPECT_FALSE(std::filesystem::exists(at("new1"))) << "nothing is created";
}

// The host's limits (4,095 bytes of path, 255 of a name) are checked on the path as it will be
// used, before anything on disk is looked at: a text that only its doubled separators and "."
// names make long passes.
TEST_F(PhysicalPaths, NormalizeRefusesPathsBeyondTheHostLimits) {
  const std::string too_long = "physical path is longer than 4095 bytes";
  const std::string long_name = "physical path has a name longer than 255 bytes";
  // Names of 99 bytes and a separator each, then one name that ends the path at `total` bytes.
  auto path_of = [&](size_t total) {
    std::string out = base_;
    while (out.size() + 100 < total) out += "/" + std::string(99, 'n');
    out += "/" + std::string(total - out.size() - 1, 'e');
    EXPECT_EQ(out.size(), total);
    return out;
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/d";
  const struct {
    std::string input;
    std::optional<std::string> error;
  } cases[] = {
      {path_of(4095), std::nullopt},
      {path_of(4096), too_long},
      {base_ + deep, too_long},
      {at(std::string(255, 'n')), std::nullopt},
      {at(std::string(256, 'n') + "/x"), long_name},
      {at(std::string(256, 'n')) + deep, too_long},
      // The same 4,095-byte path spelled with 2,000 more bytes of "./" and doubled separators.
      {base_ + std::string(1000, '/') + "/." + std::string(998, '/') + path_of(4095).substr(base_.size()), std::nullopt},
      // The other text checks keep coming first.
      {"relative" + deep, "physical path must be absolute"},
      {at("..") + deep, "physical path cannot contain dot components"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 200));
    auto normalized = normalize_physical_path(c.input);
    EXPECT_EQ(failure(normalized), c.error);
    EXPECT_EQ(failure(check_physical_path_text(c.input)), c.error);
    if (normalized) {
      EXPECT_EQ(normalized->size(), c.input.size() > 4095 ? 4095 : c.input.size());
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(base_)) << "nothing is created";
}

// The walk towards the root examines every ancestor of a path far longer than the host takes,
// and finds a link among the ancestors it can name.
TEST_F(PhysicalPaths, ReparseWalkOfAVeryDeepPathFindsTheLink) {
  make_dir("real");
  make_link(at("real"), "link");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/d";
  EXPECT_EQ(failure(reject_reparse_points(at("real") + deep)), std::nullopt);
  EXPECT_EQ(failure(reject_reparse_points(at("link") + deep)), "symlink in physical path: " + at("link"));
}

TEST_F(PhysicalPaths, LinkOnThePathOrAnyAncestorIsRefused) {
  make_dir("real/sub");
  make_link(at("real"), "link");
  make_link(at("nowhere"), "dangling");
  make_link("sub", "real/inner");

  EXPECT_EQ(failure(reject_reparse_points(at("real/sub/x"))), std::nullopt);
  EXPECT_EQ(failure(reject_reparse_points(at("missing/deeper"))), std::nullopt);
  // The link itself, a link above a missing name, a dangling link.
  EXPECT_EQ(failure(reject_reparse_points(at("link"))), "symlink in physical path: " + at("link"));
  EXPECT_EQ(failure(reject_reparse_points(at("link/"))), "symlink in physical path: " + at("link"));
  EXPECT_EQ(failure(reject_reparse_points(at("link/a/b/c"))), "symlink in physical path: " + at("link"));
  EXPECT_EQ(failure(reject_reparse_points(at("dangling/x"))), "symlink in physical path: " + at("dangling"));
  // The deepest link is named first.
  EXPECT_EQ(failure(reject_reparse_points(at("link/inner/f"))), "symlink in physical path: " + at("link/inner"));

  EXPECT_EQ(failure(normalize_physical_path(at("link/x/y/z"))), "symlink in physical path: " + at("link"));
  EXPECT_EQ(failure(normalize_physical_path(at("real/inner"))), "symlink in physical path: " + at("real/inner"));
}

}  // namespace
}  // namespace trelm
