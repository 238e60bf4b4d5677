/*
 * Checks how the `config.toml` in a home directory is loaded, written and validated, mostly by
 * comparing whole texts and whole Config values. A test puts a file into its own temporary home,
 * calls load_config on that home, and compares the result with an expected Config or error text.
 * The cases fix an order of failure: unreadable bytes and syntax first, then unknown keys and
 * wrong values in byte order of the keys, then the range rules of validate. Errors from the first
 * two stages carry a line, a column and a caret block, apart from bad UTF-8; validation errors are
 * one plain sentence.
 */
#include "records/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/default_config.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;

// The expected bytes both for the file made by write_default_config and for
// config_to_toml(Config{}), so changing a default value means changing this text too.
const std::string DEFAULT_TEXT = test_support::DEFAULT_CONFIG_TEXT;

// The tail of each unknown-key message. The order is part of the expected text and is not
// alphabetical, so a new key has to be added here at the place where the message lists it.
const std::string KEY_LIST =
    "one of `compression_level`, `port`, `max_file_bytes`, `max_results`, `task_timeout_seconds`, "
    "`max_output_bytes`, `max_cached_bases`, `max_run_history`, `temporary_ttl_seconds`, "
    "`temporary_max_ttl_seconds`, `max_temporary_copies`, `max_recovery_bytes`, `auto_compact`, "
    "`compact_interval_seconds`, `compact_idle_seconds`, `compact_min_reclaim_bytes`";

// Gives each test a fresh directory to use as the home, so no test sees a config.toml left by
// another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern must
    // be a mutable string rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "trelm-config-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions come back first, because deleting entries needs write and search rights on
    // the directory. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(home_, fs::perms::owner_all, ec);
    fs::remove_all(home_, ec);
  }
  // Binary mode keeps bytes such as "\r\n" and "\xff" as given. The stream is a temporary, so it
  // is flushed and closed when the statement ends, before a following load_config opens the file.
  void write(const std::string& text) {
    std::ofstream(home_ / "config.toml", std::ios::binary | std::ios::trunc) << text;
  }
  std::string read() const {
    std::ifstream in(home_ / "config.toml", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The error text of loading `text`, or "" when it loads.
  std::string error_of(const std::string& text) {
    write(text);
    auto config = load_config(home_);
    return config ? std::string() : config.error().to_string();
  }
  // Created in SetUp and deleted with all its contents in TearDown.
  fs::path home_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto config = load_config(home_);
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(*config, Config{});
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(ConfigTest, WriteDefaultConfigWritesTheDefaultsThatLoadBack) {
  // Neither `a` nor `b` exists yet, so the call has to create both levels before it can write the
  // file.
  fs::path home = home_ / "a" / "b";
  ASSERT_TRUE(write_default_config(home));
  std::ifstream in(home / "config.toml", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), DEFAULT_TEXT);
  EXPECT_EQ(config_to_toml(Config{}), DEFAULT_TEXT);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: the created home must
  // be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = load_config(home);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, Config{});
}

TEST_F(ConfigTest, WriteDefaultConfigNeverChangesAnExistingEntry) {
  // This text cannot be parsed, so the test also shows that an existing file is left alone without
  // having to be valid.
  const std::string invalid = "this is = = not toml\n";
  write(invalid);
  ASSERT_TRUE(write_default_config(home_));
  EXPECT_EQ(read(), invalid);

  fs::remove(home_ / "config.toml");
  // A directory under the file's name also counts as an existing entry: writing the defaults
  // succeeds and does nothing, while loading fails with the plain system error text.
  fs::create_directory(home_ / "config.toml");
  EXPECT_TRUE(write_default_config(home_));
  EXPECT_TRUE(fs::is_directory(home_ / "config.toml"));
  auto loaded = load_config(home_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Is a directory");
}

TEST_F(ConfigTest, ConfigToTomlWritesTheGivenValues) {
  Config config;
  config.compression_level = -5;
  config.auto_compact = false;
  // 2^64 - 1 is above the signed 64-bit range, so it comes back intact only if both writer and
  // reader treat the field as unsigned.
  config.max_file_bytes = 18446744073709551615ull;
  std::string text = config_to_toml(config);
  EXPECT_TRUE(text.starts_with("compression_level = -5\nport = 0\nmax_file_bytes = 18446744073709551615\n"));
  // The newline on each side makes the match cover a whole line.
  EXPECT_NE(text.find("\nauto_compact = false\n"), std::string::npos);
  write(text);
  auto loaded = load_config(home_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, config);
}

// Each expected value starts as a default Config and changes only the keys in the text, so the
// comparison also proves that omitted keys keep their defaults.
TEST_F(ConfigTest, FilesThatLoad) {
  struct Case {
    std::string text;
    Config expected;
  };
  std::vector<Case> cases;
  cases.push_back({"", Config{}});
  cases.push_back({"# only a comment\n\n   # another\n", Config{}});
  {
    Config c;
    c.port = 8080;
    // No newline ends this text; the last line must still be read.
    cases.push_back({"port = 8080", c});
  }
  {
    Config c;
    c.compression_level = -7;
    cases.push_back({"compression_level = -7\n", c});
    c.compression_level = 22;
    cases.push_back({"compression_level = +22\n", c});
  }
  {
    // Zero is valid for these four keys, unlike the limits that ValidationMessagesInTheirOrder
    // rejects at zero.
    Config c;
    c.max_run_history = 0;
    c.compact_idle_seconds = 0;
    c.compact_min_reclaim_bytes = 0;
    c.port = 0;
    cases.push_back({"max_run_history = 0\ncompact_idle_seconds = 0\ncompact_min_reclaim_bytes = 0\nport = 0\n", c});
  }
  {
    Config c;
    c.compact_interval_seconds = 31536000;
    // Underscores between digits are dropped, giving 31536000, which is also the highest interval
    // validate accepts.
    cases.push_back({"compact_interval_seconds = 31_536_000\n", c});
  }
  {
    Config c;
    c.max_file_bytes = 18446744073709551615ull;
    // Sixteen hex F digits are 2^64 - 1, the same value as the decimal spelling above.
    c.max_recovery_bytes = 0xFFFFFFFFFFFFFFFFull;
    cases.push_back({"max_file_bytes = 18446744073709551615\nmax_recovery_bytes = 0xFFFF_FFFF_FFFF_FFFF\n", c});
  }
  {
    Config c;
    c.auto_compact = false;
    c.port = 65535;
    c.temporary_ttl_seconds = 86400;
    // Covers quoted keys of both kinds, CRLF line ends, a trailing comment and octal: 0o177777 is
    // 65535, the top of the port range.
    cases.push_back({"\"auto_compact\" = false\r\n'port' = 0o177777 # max\r\ntemporary_ttl_seconds = 86400\n", c});
  }
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = load_config(home_);
    ASSERT_TRUE(loaded) << c.text << "\n" << loaded.error().to_string();
    EXPECT_EQ(*loaded, c.expected) << c.text;
  }
}

TEST_F(ConfigTest, ValueErrorsArePositionedAtTheValue) {
  // `port = ` takes seven characters, so the value starts at column 8, and five carets cover the
  // five digits of 70000.
  EXPECT_EQ(error_of("compression_level = 3\nport = 70000\n"),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = 70000\n"
            "  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16\n");

  struct Case {
    std::string text;
    std::string message;  // last line of the positioned block
  };
  // The wording depends on the size of the integer. From -2^63 to 2^64 - 1 a misfit is an invalid
  // value; beyond that it is an invalid type, shown `as i128`, or `as u128` from 2^127 upward.
  // Below -2^127 or from 2^128 on, the number itself overflows. The message prints the parsed
  // value, not its spelling: 0x11170 appears as 70000 and 1.5e3 as 1500.0.
  const std::vector<Case> cases = {
      {"port = -1", "invalid value: integer `-1`, expected u16"},
      {"port = 0x11170", "invalid value: integer `70000`, expected u16"},
      {"compression_level = 3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"compression_level = -2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"task_timeout_seconds = -1", "invalid value: integer `-1`, expected u64"},
      {"max_results = -9223372036854775808", "invalid value: integer `-9223372036854775808`, expected usize"},
      {"max_file_bytes = 18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected usize"},
      {"port = -9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected u16"},
      {"max_recovery_bytes = 170141183460469231731687303715884105728",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64"},
      {"max_recovery_bytes = 340282366920938463463374607431768211455",
       "invalid type: integer `340282366920938463463374607431768211455` as u128, expected u64"},
      {"port = 340282366920938463463374607431768211456", "integer number overflowed"},
      {"port = -170141183460469231731687303715884105729", "integer number overflowed"},
      {"port = 0x1_0000_0000_0000_0000_0000_0000_0000_0000", "integer number overflowed"},
      {"task_timeout_seconds = 600.0", "invalid type: floating point `600.0`, expected u64"},
      {"task_timeout_seconds = 1.5e3", "invalid type: floating point `1500.0`, expected u64"},
      {"port = 1e400", "floating-point number overflowed"},
      {"port = inf", "invalid type: floating point `inf`, expected u16"},
      {"port = true", "invalid type: boolean `true`, expected u16"},
      {"auto_compact = 1", "invalid type: integer `1`, expected a boolean"},
      {"auto_compact = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"port = 'say \"hi\"'", "invalid type: string \"say \\\"hi\\\"\", expected u16"},
      {"port = [1]", "invalid type: sequence, expected u16"},
      {"port = {}", "invalid type: map, expected u16"},
      {"port = 1979-05-27", "invalid type: map, expected u16"},
      {"port = 07:32:00", "invalid type: map, expected u16"},
      {"[port]\n", "invalid type: map, expected u16"},
      {"[[port]]\n", "invalid type: sequence, expected u16"},
      {"port.inner = 1\n", "invalid type: map, expected u16"},
      {"max_cached_bases = false", "invalid type: boolean `false`, expected usize"},
  };
  for (const auto& c : cases) {
    std::string error = error_of(c.text);
    ASSERT_TRUE(error.starts_with("TOML parse error at line 1, column ")) << c.text << "\n" << error;
    // The leading newline forces the message to be the whole last line, not just the end of a
    // longer one.
    EXPECT_TRUE(error.ends_with("\n" + c.message + "\n")) << c.text << "\n" << error;
  }
}

TEST_F(ConfigTest, UnknownKeysNameTheKeyAsWrittenAndListAllKeys) {
  // An unknown key is marked at the key rather than at its value. Matching is case-sensitive, so
  // `Port` is unknown although `port` exists.
  EXPECT_EQ(error_of("Port = 1\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | Port = 1\n"
            "  | ^^^^\n"
            "unknown field `Port`, expected " + KEY_LIST + "\n");
  // For a table header the mark covers the name inside the brackets, hence column 2.
  EXPECT_EQ(error_of("port = 1\n\n[server]\nport = 2\n"),
            "TOML parse error at line 3, column 2\n"
            "  |\n"
            "3 | [server]\n"
            "  |  ^^^^^^\n"
            "unknown field `server`, expected " + KEY_LIST + "\n");
  EXPECT_TRUE(error_of("colour = \"blue\"").ends_with("unknown field `colour`, expected " + KEY_LIST + "\n"));
}

TEST_F(ConfigTest, KeysAreCheckedInByteOrderNotFileOrder) {
  std::string error = error_of("port = -1\nauto_compact = 1\n");
  EXPECT_TRUE(error.starts_with("TOML parse error at line 2, column 16\n")) << error;
  EXPECT_TRUE(error.ends_with("invalid type: integer `1`, expected a boolean\n")) << error;
  // "Zebra" sorts before every valid key, so it is reported before the bad port.
  error = error_of("port = -1\nZebra = 1\n");
  EXPECT_NE(error.find("unknown field `Zebra`"), std::string::npos) << error;
}

TEST_F(ConfigTest, SyntaxErrorsComeFromTheReader) {
  // The second occurrence of the key is the one marked.
  EXPECT_EQ(error_of("port = 1\nport = 2\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | port = 2\n"
            "  | ^^^^\n"
            "duplicate key\n");
  // A syntax error anywhere wins over conversion errors earlier in the file.
  std::string error = error_of("port = -1\nx = \n");
  EXPECT_TRUE(error.starts_with("TOML parse error at line 2, column ")) << error;
  // The byte 0xff cannot occur in UTF-8. This failure has no position block, so the whole text is
  // compared.
  EXPECT_EQ(error_of(std::string("port = \"\xff\"\n")), "stream did not contain valid UTF-8");
}

// validate reports one message, the first that applies: compression level, then limits, then
// compaction interval.
TEST_F(ConfigTest, ValidationMessagesInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string level = "compression_level must be -7..22";
  const std::string limits = "limits must be positive";
  const std::string interval = "compaction interval must be 1..31536000 seconds";
  // Values just outside a range pin its edges, such as -8 and 23 for -7..22. The third case breaks
  // all three rules and must report the level. A temporary_ttl_seconds of 100000 fails on its own
  // because it exceeds the default temporary_max_ttl_seconds.
  const std::vector<Case> cases = {
      {"compression_level = -8", level},
      {"compression_level = 23", level},
      {"compression_level = 23\nmax_results = 0\ncompact_interval_seconds = 0", level},
      {"max_file_bytes = 0", limits},
      {"max_results = 0", limits},
      {"max_output_bytes = 0", limits},
      {"task_timeout_seconds = 0", limits},
      {"max_cached_bases = 0", limits},
      {"temporary_ttl_seconds = 0", limits},
      {"temporary_ttl_seconds = 100000", limits},
      {"temporary_ttl_seconds = 10\ntemporary_max_ttl_seconds = 9", limits},
      {"max_temporary_copies = 0", limits},
      {"max_recovery_bytes = 0", limits},
      {"max_results = 0\ncompact_interval_seconds = 0", limits},
      {"compact_interval_seconds = 0", interval},
      {"compact_interval_seconds = 31536001", interval},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  Config config;
  // Calls validate directly, without a file: a lifetime equal to the maximum (10 and 10) passes,
  // and one second more fails.
  config.temporary_max_ttl_seconds = 10;
  config.temporary_ttl_seconds = 10;
  EXPECT_TRUE(config.validate());
  config.temporary_ttl_seconds = 11;
  EXPECT_EQ(config.validate().error().to_string(), limits);
}

TEST_F(ConfigTest, OnlyAMissingFileMeansDefaults) {
  // The "home" is a regular file: config.toml cannot be inspected, which must not read as "no settings".
  fs::path not_a_dir = home_ / "file";
  std::ofstream(not_a_dir) << "x";
  auto loaded = load_config(not_a_dir);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Not a directory");
  // Writing fails as well, since nothing can be created beneath a regular file.
  EXPECT_FALSE(write_default_config(not_a_dir));

  if (::geteuid() != 0) {  // permissions do not bind the superuser
    write("port = 1\n");
    // The file still exists but cannot be opened, so defaults would be the wrong answer. TearDown
    // can still delete it, because removal depends on the directory's permissions.
    fs::permissions(home_ / "config.toml", fs::perms::none);
    EXPECT_FALSE(load_config(home_));
  }
}

}  // namespace
}  // namespace trelm
