#include "git/temporary_view.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>


#include "engine/engine.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "platform/tree_fs.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::WriteOptions;

// Configures the view so that nothing Git does on its own interferes with the copy.
Status configure_view(git_repository* view, const std::filesystem::path& git_dir,
                      const std::filesystem::path& work_tree) {
  std::filesystem::path hooks = git_dir / "disabled-hooks";
  // The hooks directory exists and stays empty: any hook Git looks for is absent.
  TreeDir made = TRELM_TRY(TreeDir::create(hooks.string()));
  (void)made;
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, view); rc < 0) return git_fail(rc);
  ConfigPtr config(raw);
  const std::string worktree_form = libgit2_path(work_tree.string());
  const std::string hooks_form = libgit2_path(hooks.string());
  const std::pair<const char*, std::string> values[] = {
      {"core.bare", "false"},         {"core.autocrlf", "false"}, {"core.symlinks", "false"},
      {"core.logAllRefUpdates", "false"}, {"gc.auto", "0"},       {"core.filemode", "false"},
      {"core.worktree", worktree_form}, {"core.hooksPath", hooks_form},
  };
  for (const auto& [key, value] : values) {
    if (int rc = git_config_set_string(config.get(), key, value.c_str()); rc < 0) return git_fail(rc);
  }
  return {};
}

// SHA-1, for the checksums that close a pack and its index (Git refuses either when its trailer
// does not match). Object ids are not computed here: they come verified from the database. The
// system's crypto library does the hashing: it is several times faster than a plain loop, which
// matters over the hundreds of megabytes of a large repository's first pack.
class PackChecksum {
 public:
  PackChecksum() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1;
  }
  ~PackChecksum() { EVP_MD_CTX_free(context_); }
  PackChecksum(const PackChecksum&) = delete;
  PackChecksum& operator=(const PackChecksum&) = delete;

  void update(const unsigned char* data, std::size_t size) {
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_, data, size) == 1;
  }

  Result<std::array<unsigned char, 20>> finish() {
    std::array<unsigned char, 20> out{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size())
      return fail("SHA-1 computation failed");
    ok_ = false;  // a context is finished once
    return out;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_ = false;
};

// One file being written: every byte also goes through the SHA-1 that closes it, and the bytes
// of the current object through a CRC-32 (the pack index records one per object).
class HashedFile {
 public:
  explicit HashedFile(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}

  bool good() const { return out_.good(); }
  std::uint64_t offset() const { return offset_; }
  void start_object() { crc_ = crc32(0, nullptr, 0); }
  std::uint32_t object_crc() const { return static_cast<std::uint32_t>(crc_); }

  Status write(const unsigned char* data, std::size_t size) {
    checksum_.update(data, size);
    for (std::size_t done = 0; done < size;) {
      const uInt take = static_cast<uInt>(std::min<std::size_t>(size - done, std::size_t{1} << 30));
      crc_ = crc32(crc_, data + done, take);
      done += take;
    }
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) return fail("cannot write {}", path_.string());
    offset_ += size;
    return {};
  }

  // Appends the SHA-1 of everything written and closes the file; answers that SHA-1.
  Result<std::array<unsigned char, 20>> finish() {
    const std::array<unsigned char, 20> sum = TRELM_TRY(checksum_.finish());
    out_.write(reinterpret_cast<const char*>(sum.data()), sum.size());
    out_.close();
    if (!out_) return fail("cannot write {}", path_.string());
    return sum;
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  PackChecksum checksum_;
  uLong crc_ = 0;
  std::uint64_t offset_ = 0;
};

struct DeflateStream {
  z_stream stream{};
  bool ready = false;
  ~DeflateStream() {
    if (ready) deflateEnd(&stream);
  }
};

// Below this size an object goes into the pack uncompressed: resetting a compressor costs more
// than it saves on small contents, and most objects of a repository are small.
constexpr std::size_t SMALL_OBJECT_BYTES = 8192;

// `content` as a zlib stream of stored (uncompressed) blocks.
Status write_stored_zlib(HashedFile& pack, std::string_view content) {
  const unsigned char zlib_header[2] = {0x78, 0x01};
  TRELM_TRY_VOID(pack.write(zlib_header, sizeof zlib_header));
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t offset = 0;
  do {
    const std::size_t take = std::min<std::size_t>(content.size() - offset, 0xFFFF);
    const bool last = offset + take == content.size();
    const unsigned char block[5] = {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(take),
                                    static_cast<unsigned char>(take >> 8), static_cast<unsigned char>(~take),
                                    static_cast<unsigned char>(~take >> 8)};
    TRELM_TRY_VOID(pack.write(block, sizeof block));
    TRELM_TRY_VOID(pack.write(data + offset, take));
    offset += take;
  } while (offset < content.size());
  const uLong sum = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(content.size()));
  const unsigned char trailer[4] = {static_cast<unsigned char>(sum >> 24), static_cast<unsigned char>(sum >> 16),
                                    static_cast<unsigned char>(sum >> 8), static_cast<unsigned char>(sum)};
  return pack.write(trailer, sizeof trailer);
}

// Appends one whole (undeltified) object: its type and size header, then its zlib stream. The
// fastest level keeps the first preparation near the speed of a plain checkout.
Status write_pack_object(HashedFile& pack, DeflateStream& deflater, std::vector<unsigned char>& scratch,
                         std::uint8_t type, std::string_view content) {
  unsigned char header[16];
  std::size_t used = 0;
  std::uint64_t size = content.size();
  unsigned char byte = static_cast<unsigned char>((type << 4) | (size & 0x0F));
  size >>= 4;
  while (size != 0) {
    header[used++] = byte | 0x80;
    byte = static_cast<unsigned char>(size & 0x7F);
    size >>= 7;
  }
  header[used++] = byte;
  TRELM_TRY_VOID(pack.write(header, used));
  if (content.size() < SMALL_OBJECT_BYTES) return write_stored_zlib(pack, content);

  if (!deflater.ready) {
    if (deflateInit(&deflater.stream, Z_BEST_SPEED) != Z_OK) return fail("zlib initialisation failed");
    deflater.ready = true;
  } else if (deflateReset(&deflater.stream) != Z_OK) {
    return fail("zlib reset failed");
  }
  // zlib counts in 32 bits: the input goes in slices, the output comes out through the scratch
  // buffer, so contents of any length fit.
  constexpr std::size_t SLICE = std::size_t{1} << 30;
  scratch.resize(std::size_t{1} << 18);
  z_stream& z = deflater.stream;
  std::size_t offset = 0;
  while (true) {
    if (z.avail_in == 0 && offset < content.size()) {
      const std::size_t take = std::min(SLICE, content.size() - offset);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + offset));
      z.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    const int flush = offset == content.size() ? Z_FINISH : Z_NO_FLUSH;
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int rc = deflate(&z, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("zlib compression failed");
    TRELM_TRY_VOID(pack.write(scratch.data(), scratch.size() - z.avail_out));
    if (rc == Z_STREAM_END) return {};
  }
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

struct PackedObject {
  git_oid id;
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
};

// The index of a pack (version 2): fan-out table, sorted ids, CRC-32s, offsets (large ones in a
// table of their own), the pack's checksum, then the index's own.
Status write_pack_index(const std::filesystem::path& path, std::vector<PackedObject>& objects,
                        const std::array<unsigned char, 20>& pack_sum) {
  std::sort(objects.begin(), objects.end(),
            [](const PackedObject& a, const PackedObject& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
  std::string out("\377tOc", 4);
  put_u32(out, 2);
  std::uint32_t fanout[256] = {};
  for (const PackedObject& object : objects) ++fanout[object.id.id[0]];
  std::uint32_t running = 0;
  for (std::uint32_t& bucket : fanout) {
    running += bucket;
    put_u32(out, running);
  }
  for (const PackedObject& object : objects) out.append(reinterpret_cast<const char*>(object.id.id), GIT_OID_RAWSZ);
  for (const PackedObject& object : objects) put_u32(out, object.crc);
  std::string large;
  std::uint32_t large_count = 0;
  for (const PackedObject& object : objects) {
    if (object.offset < 0x80000000u) {
      put_u32(out, static_cast<std::uint32_t>(object.offset));
    } else {
      put_u32(out, 0x80000000u | large_count++);
      put_u32(large, static_cast<std::uint32_t>(object.offset >> 32));
      put_u32(large, static_cast<std::uint32_t>(object.offset));
    }
  }
  out += large;
  out.append(reinterpret_cast<const char*>(pack_sum.data()), pack_sum.size());
  HashedFile file(path);
  TRELM_TRY_VOID(file.write(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
  TRELM_TRY(file.finish());
  return {};
}

// Writes `missing` as one pack with its index into the view's object directory. The files get
// their final names only when complete (the index last, since Git finds packs by their index).
Status write_pack(kelb::Database& database, const std::filesystem::path& pack_dir, const std::vector<git_oid>& missing) {
  const std::uint32_t count = static_cast<std::uint32_t>(missing.size());
  if (count != missing.size()) return fail("too many objects for one pack");
  const std::filesystem::path pack_temp = pack_dir / ".trelm-tmp-pack";
  const std::filesystem::path index_temp = pack_dir / ".trelm-tmp-idx";
  std::error_code ec;
  std::filesystem::create_directories(pack_dir, ec);
  if (ec) return fail("cannot create {}: {}", pack_dir.string(), ec.message());
  HashedFile pack(pack_temp);
  if (!pack.good()) return fail("cannot create {}", pack_temp.string());
  const unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2,
                                    static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                                    static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  TRELM_TRY_VOID(pack.write(header, sizeof header));
  std::vector<PackedObject> objects;
  objects.reserve(missing.size());
  DeflateStream deflater;
  std::vector<unsigned char> scratch;
  for (const git_oid& id : missing) {
    // The record's content was checked against its id while loading, so the index below
    // names every object rightly.
    LoadedGitObject object = TRELM_TRY(load_git_object(database, id));
    const std::uint64_t offset = pack.offset();
    pack.start_object();
    TRELM_TRY_VOID(write_pack_object(pack, deflater, scratch, object.type, object.content));
    objects.push_back(PackedObject{id, pack.object_crc(), offset});
  }
  const std::array<unsigned char, 20> pack_sum = TRELM_TRY(pack.finish());
  TRELM_TRY_VOID(write_pack_index(index_temp, objects, pack_sum));
  git_oid name;
  std::memcpy(name.id, pack_sum.data(), GIT_OID_RAWSZ);
  const std::string stem = "pack-" + oid_hex(name);
  std::filesystem::rename(pack_temp, pack_dir / (stem + ".pack"), ec);
  if (!ec) std::filesystem::rename(index_temp, pack_dir / (stem + ".idx"), ec);
  if (ec) return fail("cannot store pack {}: {}", stem, ec.message());
  return {};
}

// Every member object that the view lacks, written as one pack (thousands of loose files cost
// far more than one stream). Objects already present are skipped, so a re-preparation writes
// only what is new.
Status export_objects(kelb::Database& database, const Repository& repository, git_repository* view,
                      const std::filesystem::path& git_dir) {
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, view); rc < 0) return git_fail(rc);
  OdbPtr odb(raw);
  auto ids = TRELM_TRY(list_repository_objects(database, repository.id));
  // One refresh, then lookups that do not rescan the object directory on every miss (which
  // would cost a directory scan per object of a first preparation).
  if (int rc = git_odb_refresh(odb.get()); rc < 0) return git_fail(rc);
  std::vector<git_oid> missing;
  for (const git_oid& id : ids)
    if (!git_odb_exists_ext(odb.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH)) missing.push_back(id);
  if (missing.empty()) return {};
  const std::filesystem::path pack_dir = git_dir / "objects" / "pack";
  Status written = write_pack(database, pack_dir, missing);
  if (!written) {
    // A half-written pack is never found by Git; it goes rather than wait for the clean-up.
    std::error_code ignored;
    std::filesystem::remove(pack_dir / ".trelm-tmp-pack", ignored);
    std::filesystem::remove(pack_dir / ".trelm-tmp-idx", ignored);
    return written;
  }
  if (int rc = git_odb_refresh(odb.get()); rc < 0) return git_fail(rc);
  for (const git_oid& id : missing)
    if (!git_odb_exists_ext(odb.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH)) return fail("object export mismatch");
  return {};
}

Status sync_references(const Repository& repository, git_repository* view) {
  std::vector<std::string> names;
  {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_new(&raw, view); rc < 0) return git_fail(rc);
    ReferenceIteratorPtr it(raw);
    for (;;) {
      git_reference* ref = nullptr;
      int rc = git_reference_next(&ref, it.get());
      if (rc == GIT_ITEROVER) break;
      if (rc < 0) continue;  // an unreadable reference is passed over
      ReferencePtr owned(ref);
      std::string name = git_reference_name(ref);
      if (!is_valid_utf8(name)) continue;
      names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    if (repository.refs.contains(name)) continue;
    git_reference* raw = nullptr;
    if (int rc = git_reference_lookup(&raw, view, name.c_str()); rc < 0) return git_fail(rc);
    ReferencePtr ref(raw);
    if (int rc = git_reference_delete(ref.get()); rc < 0) return git_fail(rc);
  }
  for (const auto& [name, target] : repository.refs) {
    if (name == "HEAD") continue;
    git_oid id;
    if (int rc = git_oid_fromstrn(&id, target.data(), target.size()); rc < 0) return git_fail(rc);
    git_reference* raw = nullptr;
    if (int rc = git_reference_create(&raw, view, name.c_str(), &id, 1, "trelm temporary view"); rc < 0)
      return git_fail(rc);
    ReferencePtr ref(raw);
  }
  return {};
}

Result<git_oid> write_revision_tree(git_repository* view, const VirtualTree& tree,
                                    const TemporaryViewContentReader& read_content) {
  VirtualTree copy = tree;
  for (const auto& [path, entry] : tree) {
    if (entry.source == "git") continue;
    std::string content = TRELM_TRY(read_content(entry));
    git_oid blob;
    if (int rc = git_blob_create_from_buffer(&blob, view, content.data(), content.size()); rc < 0)
      return git_fail(rc);
    copy.insert(std::string(path), Entry{"git", oid_hex(blob), entry.mode, entry.size});
  }
  return virtual_tree_to_git_tree(view, copy);
}

// Whether the file just laid out at `path` is what an index entry of `mode` and `size` describes:
// a regular file of that size with the matching owner-execute bit, or for a link either a link
// or (as links are written when the view does not use them) a regular file holding its target.
bool stat_matches(const struct stat& st, std::uint32_t mode, std::uint64_t size) {
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  switch (mode) {
    case GIT_FILEMODE_BLOB:
      return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0;
    case GIT_FILEMODE_BLOB_EXECUTABLE:
      return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
    case GIT_FILEMODE_LINK:
      return S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
    default:
      return false;
  }
}

// Writes the index holding the revision's tree, each entry carrying the stat data of its file in
// the work tree. Without stat data Git and libgit2 cannot tell an untouched file from an edited
// one and re-hash every file of the copy on every status or diff. A file that does not look like
// its entry gets none and is hashed as before. The index is written after every file was looked
// at, so its own time is not older than any recorded one: a file edited in the same clock tick
// as the index counts as racy and is hashed by Git and libgit2 rather than trusted.
Status load_index(git_repository* view, const git_oid& root, const std::filesystem::path& git_dir,
                  const std::filesystem::path& work_tree, const VirtualTree& tree) {
  // Started afresh: a former index would lend its stat data to entries that kept their ids
  // although their files were written again since.
  std::error_code ec;
  std::filesystem::remove(git_dir / "index", ec);
  if (ec) return fail("cannot remove {}: {}", (git_dir / "index").string(), ec.message());
  git_index* raw_index = nullptr;
  if (int rc = git_repository_index(&raw_index, view); rc < 0) return git_fail(rc);
  IndexPtr index(raw_index);
  if (int rc = git_index_read(index.get(), 1); rc < 0) return git_fail(rc);
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, view, &root); rc < 0) return git_fail(rc);
  TreePtr root_tree(raw_tree);
  if (int rc = git_index_read_tree(index.get(), root_tree.get()); rc < 0) return git_fail(rc);

  std::vector<git_index_entry> updated;
  std::vector<std::string> paths;  // owns the paths of `updated`
  const std::size_t count = git_index_entrycount(index.get());
  updated.reserve(count);
  paths.reserve(count);
  std::string full = work_tree.string();
  full.push_back('/');
  const std::size_t prefix = full.size();
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr) continue;
    const Entry* recorded = tree.get(entry->path);
    if (recorded == nullptr) continue;
    full.resize(prefix);
    full += entry->path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (!stat_matches(st, entry->mode, recorded->size)) continue;
    git_index_entry filled = *entry;
    filled.ctime.seconds = static_cast<std::int32_t>(st.st_ctim.tv_sec);
    filled.ctime.nanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    filled.mtime.seconds = static_cast<std::int32_t>(st.st_mtim.tv_sec);
    filled.mtime.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    filled.dev = static_cast<std::uint32_t>(st.st_dev);
    filled.ino = static_cast<std::uint32_t>(st.st_ino);
    filled.uid = static_cast<std::uint32_t>(st.st_uid);
    filled.gid = static_cast<std::uint32_t>(st.st_gid);
    filled.file_size = static_cast<std::uint32_t>(st.st_size);
    paths.emplace_back(entry->path);
    updated.push_back(filled);
  }
  for (std::size_t i = 0; i < updated.size(); ++i) {
    updated[i].path = paths[i].c_str();
    if (int rc = git_index_add(index.get(), &updated[i]); rc < 0) return git_fail(rc);
  }
  // Adding entries drops the index's cache of tree ids; computing it again restores it (Git
  // counts the trees it names as reachable) and checks that the entries still make `root`.
  git_oid written;
  if (int rc = git_index_write_tree(&written, index.get()); rc < 0) return git_fail(rc);
  if (!git_oid_equal(&written, &root)) return fail("temporary view index does not match its tree");
  if (int rc = git_index_write(index.get()); rc < 0) return git_fail(rc);
  return {};
}

}  // namespace

TemporaryViewContentReader engine_content_reader(const Engine& engine, const Repository& repository,
                                                 GitReaderContext& git) {
  return [&engine, id = repository.id, &git](const Entry& entry) {
    return engine.read_entry_content(id, entry, git);
  };
}

Result<RepositoryPtr> materialize_temporary_view(kelb::Database& database, const Repository& repository,
                                                 const std::filesystem::path& git_dir,
                                                 const std::filesystem::path& work_tree,
                                                 std::string_view base_commit, const VirtualTree& tree,
                                                 const TemporaryViewContentReader& read_content) {
  ensure_libgit2();
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH;
  options.mode = 0;
  git_repository* raw = nullptr;
  const std::string git_dir_text = git_dir.string();
  if (int rc = git_repository_init_ext(&raw, git_dir_text.c_str(), &options); rc < 0) return git_fail(rc);
  RepositoryPtr view(raw);

  TRELM_TRY_VOID(configure_view(view.get(), git_dir, work_tree));
  const std::string work_tree_text = work_tree.string();
  if (int rc = git_repository_set_workdir(view.get(), work_tree_text.c_str(), 0); rc < 0) return git_fail(rc);
  TRELM_TRY_VOID(export_objects(database, repository, view.get(), git_dir));
  TRELM_TRY_VOID(sync_references(repository, view.get()));

  git_oid base = TRELM_TRY(parse_oid(base_commit));
  if (int rc = git_repository_set_head_detached(view.get(), &base); rc < 0) return git_fail(rc);

  git_oid root = TRELM_TRY(write_revision_tree(view.get(), tree, read_content));
  TRELM_TRY_VOID(load_index(view.get(), root, git_dir, work_tree, tree));

  platform::TreeDir work = TRELM_TRY(platform::TreeDir::open(work_tree_text));
  TRELM_TRY_VOID(work.write_file(".git", "gitdir: " + libgit2_path(git_dir_text) + "\n", platform::WriteOptions{}));
  return view;
}

}  // namespace trelm
