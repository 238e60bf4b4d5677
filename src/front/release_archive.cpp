/*
 * Packs selected source files, and optionally one checked executable, under a single "trelm/"
 * prefix. write_source_package resolves the root and checks the executable before it opens the
 * output, then adds root files, subtrees and the executable in that order. Each file is loaded
 * whole into memory and passed to the one ZipWriter that all steps share. The first error ends the
 * run and is returned, so the writer's finish is reached only when every step succeeded.
 */
#include "front/release_archive.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"
#include "util/zip_writer.hpp"

namespace trelm {
namespace {

// Root files, in archive order: the build manifest, the preset file that pins the configure
// settings, the toolchain file, then the documents.
constexpr std::array<std::string_view, 10> ROOT_FILES = {
    "CMakeLists.txt", "CMakePresets.json", "toolchain.cmake", "README.md", "LICENSE",
    "SPEC.md",        "FORMAT.md",         "AGENTS.md",       "CHANGELOG.md", ".gitignore"};

// Subtrees, in archive order; the last is the build tool's own configuration folder.
constexpr std::array<std::string_view, 6> SUBTREES = {"src", "tests", "docs", "examples", ".github", "cmake"};

std::string system_error(const std::filesystem::path& path, int err) {
  return fmt::format("{}: {}", path.string(), std::strerror(err));
}

Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(system_error(path, errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. An empty file gives an empty vector, not an error.
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(system_error(path, errno));
  return data;
}

// Needs at + 3 to be inside the buffer. Bytes 80 00 00 00 give 128; the top byte is widened to
// unsigned first, because shifting a value of 0x80 or more by 24 would not fit in a signed int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Looks only at the file name and a few header bytes: the "MZ" mark, the offset stored at byte 60,
// and six bytes at that offset. The name comparison is exact, so "Trelm.exe" is refused.
Status check_release_binary(const std::filesystem::path& binary) {
  if (binary.filename() != "trelm.exe") return fail("release binary must be named trelm.exe");
  std::ifstream in(binary, std::ios::binary);
  if (!in) return fail(system_error(binary, errno));
  auto read_at = [&](std::uint64_t offset, std::size_t n) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(n);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
    // A file too short for the header, or a stored offset beyond its end, shows up here as a short
    // read.
    if (static_cast<std::size_t>(in.gcount()) != n) return fail("failed to fill whole buffer");
    return buf;
  };
  auto mz = TRELM_TRY(read_at(0, 2));
  if (mz[0] != 'M' || mz[1] != 'Z') return fail("only Windows PE release binaries are permitted");
  auto offset_bytes = TRELM_TRY(read_at(60, 4));
  std::uint32_t pe_offset = le32(offset_bytes, 0);
  auto pe = TRELM_TRY(read_at(pe_offset, 6));
  bool signature = pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0;
  // Little-endian as well: bytes 64 86 give 0x64 | 0x8600 = 0x8664.
  std::uint16_t machine = static_cast<std::uint16_t>(pe[4] | (pe[5] << 8));
  if (!signature || machine != 0x8664) return fail("release executable must target Windows x64");
  return {};
}

Status add_file(ZipWriter& zip, const std::filesystem::path& path, const std::string& name) {
  auto content = TRELM_TRY(read_whole(path));
  return zip.add(name, content);
}

// True when `path` is the archive being written, which must never be packed into itself.
bool is_output(const std::filesystem::path& path, const std::filesystem::path& output) {
  // Compares the files themselves, not the spelling of their paths, so a relative and an absolute
  // path to one file match. A failed comparison counts as "not the output".
  std::error_code ec;
  return std::filesystem::equivalent(path, output, ec);
}

// Unlike a root file, a subtree that is missing is an error. Only regular files get entries, so
// empty folders leave no trace in the archive.
Status add_subtree(ZipWriter& zip, const std::filesystem::path& root, std::string_view subtree,
                   const std::filesystem::path& output) {
  std::filesystem::path dir = root / subtree;
  std::error_code ec;
  // Depth first, in the order the file system lists entries; links are neither followed nor stored.
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec);
  if (ec) return fail("{}: {}", dir.string(), ec.message());
  for (auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail("{}: {}", it->path().string(), ec.message());
    auto status = it->symlink_status(ec);
    if (ec) return fail("{}: {}", it->path().string(), ec.message());
    if (!std::filesystem::is_regular_file(status) || is_output(it->path(), output)) continue;
    // Relative to the root, not to the subtree, so the subtree's name stays in the entry:
    // "src/front/main.cpp" becomes "trelm/src/front/main.cpp".
    std::string relative = it->path().lexically_relative(root).generic_string();
    if (!is_valid_utf8(relative)) return fail("non-UTF8 package path");
    TRELM_TRY_VOID(add_file(zip, it->path(), "trelm/" + relative));
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops; without
  // this check a partly walked subtree would pass as complete.
  if (ec) return fail("{}: {}", dir.string(), ec.message());
  return {};
}

}  // namespace

Status write_source_package(const std::filesystem::path& root_arg, const std::optional<std::filesystem::path>& binary,
                            const std::filesystem::path& output) {
  std::error_code ec;
  // The containment test below compares against canonical targets, so the root must be canonical
  // too; a root reached through a link would otherwise make its own files look outside.
  std::filesystem::path root = std::filesystem::canonical(root_arg, ec);
  if (ec) return fail("{}: {}", root_arg.string(), ec.message());
  if (binary) TRELM_TRY_VOID(check_release_binary(*binary));

  std::filesystem::path parent = output.parent_path();
  // A bare name such as "out.zip" has an empty parent, and there is nothing to create.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("{}: {}", parent.string(), ec.message());
  }
  auto zip = TRELM_TRY(ZipWriter::create(output));

  for (auto name : ROOT_FILES) {
    std::filesystem::path path = root / name;
    std::error_code e;
    // Symbolic links are followed for root files, but only to files inside the source root.
    if (!std::filesystem::is_regular_file(path, e)) continue;
    std::filesystem::path target = std::filesystem::canonical(path, e);
    if (e) return fail("{}: {}", path.string(), e.message());
    auto rel = target.lexically_relative(root);
    // With root /a/trelm, a link to /a/other/LICENSE gives "../other/LICENSE" and is refused. An
    // empty result means no relative path exists, as between two drives.
    if (rel.empty() || *rel.begin() == "..")
      return fail("{}: root file resolves outside the source root", path.string());
    if (is_output(path, output)) continue;
    TRELM_TRY_VOID(add_file(zip, path, "trelm/" + std::string(name)));
  }
  for (auto subtree : SUBTREES) TRELM_TRY_VOID(add_subtree(zip, root, subtree, output));
  if (binary) TRELM_TRY_VOID(add_file(zip, *binary, "trelm/bin/trelm.exe"));
  return zip.finish();
}

}  // namespace trelm
