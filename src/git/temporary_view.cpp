#include "git/temporary_view.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>


#include "engine/engine.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "git/sha1.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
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

// One file being written: every byte also goes through the SHA-1 that closes it.
class HashedFile {
 public:
  explicit HashedFile(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}

  bool good() const { return out_.good(); }
  std::uint64_t offset() const { return offset_; }

  Status write(const unsigned char* data, std::size_t size) {
    checksum_.update(data, size);
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) return fail("cannot write {}", path_.string());
    offset_ += size;
    return {};
  }
  Status write(std::string_view bytes) {
    return write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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
  Sha1 checksum_;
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

void append_bytes(std::string& out, const unsigned char* data, std::size_t size) {
  out.append(reinterpret_cast<const char*>(data), size);
}

// `content` as a zlib stream of stored (uncompressed) blocks.
void append_stored_zlib(std::string& out, std::string_view content) {
  const unsigned char zlib_header[2] = {0x78, 0x01};
  append_bytes(out, zlib_header, sizeof zlib_header);
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  std::size_t offset = 0;
  do {
    const std::size_t take = std::min<std::size_t>(content.size() - offset, 0xFFFF);
    const bool last = offset + take == content.size();
    const unsigned char block[5] = {static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(take),
                                    static_cast<unsigned char>(take >> 8), static_cast<unsigned char>(~take),
                                    static_cast<unsigned char>(~take >> 8)};
    append_bytes(out, block, sizeof block);
    append_bytes(out, data + offset, take);
    offset += take;
  } while (offset < content.size());
  const uLong sum = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(content.size()));
  const unsigned char trailer[4] = {static_cast<unsigned char>(sum >> 24), static_cast<unsigned char>(sum >> 16),
                                    static_cast<unsigned char>(sum >> 8), static_cast<unsigned char>(sum)};
  append_bytes(out, trailer, sizeof trailer);
}

// Appends one whole (undeltified) pack entry: the object's type and size header, then its zlib
// stream. The fastest level keeps the first preparation near the speed of a plain checkout.
Status append_pack_object(std::string& out, DeflateStream& deflater, std::uint8_t type, std::string_view content) {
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
  append_bytes(out, header, used);
  if (content.size() < SMALL_OBJECT_BYTES) {
    append_stored_zlib(out, content);
    return {};
  }

  if (!deflater.ready) {
    if (deflateInit(&deflater.stream, Z_BEST_SPEED) != Z_OK) return fail("zlib initialisation failed");
    deflater.ready = true;
  } else if (deflateReset(&deflater.stream) != Z_OK) {
    return fail("zlib reset failed");
  }
  // zlib counts in 32 bits: the input goes in slices, the output straight into `out`, grown by
  // the bound of what the slice can give.
  constexpr std::size_t SLICE = std::size_t{1} << 30;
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
    const std::size_t room = std::max<std::size_t>(deflateBound(&z, z.avail_in), 1 << 12);
    const std::size_t before = out.size();
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&z, flush);
    out.resize(before + room - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("zlib compression failed");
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

// Objects are read, checked and encoded on a few threads, in blocks of consecutive ids, while
// this thread appends the finished blocks in order: the pack's bytes do not depend on the number
// of threads, and at most a few blocks per thread wait in memory.
constexpr std::size_t PACK_BLOCK_OBJECTS = 64;
constexpr std::size_t PACK_BLOCKS_AHEAD_PER_THREAD = 4;
constexpr unsigned PACK_THREADS_MAX = 4;

unsigned pack_threads(std::size_t blocks) {
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned wanted = std::clamp(cores / 2, 1u, PACK_THREADS_MAX);
  return static_cast<unsigned>(std::min<std::size_t>(wanted, blocks));
}

// The pack entries of one block of objects, one after another, with each entry's length and
// the CRC-32 that the pack index records for it.
struct EncodedBlock {
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
};

std::uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < bytes.size();) {
    const uInt take = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), take);
    done += take;
  }
  return static_cast<std::uint32_t>(crc);
}

Status encode_block(const GitReadSnapshot& snapshot, std::span<const git_oid> ids, DeflateStream& deflater,
                    EncodedBlock& out) {
  out.entries.reserve(ids.size());
  for (const git_oid& id : ids) {
    std::optional<std::string> record = TRELM_TRY(snapshot.record(id));
    if (!record) return fail("Git object missing from kelb");
    // The record's content is checked against its id here, so the index names every object
    // rightly and a damaged record never reaches a view.
    auto [type, content] = TRELM_TRY(GitObjectRecord::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(record->data()), record->size()), id));
    const std::size_t start = out.bytes.size();
    TRELM_TRY_VOID(append_pack_object(out.bytes, deflater, type, content));
    const std::string_view entry = std::string_view(out.bytes).substr(start);
    out.entries.emplace_back(entry.size(), crc_of(entry));
  }
  return {};
}

constexpr std::string_view PACK_TEMP = ".trelm-tmp-pack";
constexpr std::string_view INDEX_TEMP = ".trelm-tmp-idx";

// Writes `ids` as one pack with its index into `pack_dir` and answers the pair's name
// ("pack-" and the pack's checksum). The files get their final names only when complete (the
// index last, since Git finds packs by their index), read-only as Git keeps its packs.
Result<std::string> write_pack_files(const std::filesystem::path& pack_dir, const std::vector<git_oid>& ids,
                                     const std::function<Result<EncodedBlock>(std::size_t)>& next_block,
                                     std::size_t blocks) {
  const std::uint32_t count = static_cast<std::uint32_t>(ids.size());
  if (count != ids.size()) return fail("too many objects for one pack");
  const std::filesystem::path pack_temp = pack_dir / PACK_TEMP;
  const std::filesystem::path index_temp = pack_dir / INDEX_TEMP;
  HashedFile pack(pack_temp);
  if (!pack.good()) return fail("cannot create {}", pack_temp.string());
  const unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2,
                                    static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
                                    static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  TRELM_TRY_VOID(pack.write(header, sizeof header));
  std::vector<PackedObject> objects;
  objects.reserve(ids.size());
  for (std::size_t block = 0; block < blocks; ++block) {
    const EncodedBlock encoded = TRELM_TRY(next_block(block));
    std::uint64_t offset = pack.offset();
    for (std::size_t i = 0; i < encoded.entries.size(); ++i) {
      objects.push_back(PackedObject{ids[block * PACK_BLOCK_OBJECTS + i], encoded.entries[i].second, offset});
      offset += encoded.entries[i].first;
    }
    TRELM_TRY_VOID(pack.write(encoded.bytes));
  }
  if (objects.size() != ids.size()) return fail("object export mismatch");
  const std::array<unsigned char, 20> pack_sum = TRELM_TRY(pack.finish());
  TRELM_TRY_VOID(write_pack_index(index_temp, objects, pack_sum));
  git_oid name;
  std::memcpy(name.id, pack_sum.data(), GIT_OID_RAWSZ);
  const std::string stem = "pack-" + oid_hex(name);
  std::error_code ec;
  for (const auto& path : {pack_temp, index_temp}) {
    std::filesystem::permissions(path, std::filesystem::perms(0444), ec);
    if (ec) return fail("cannot store pack {}: {}", stem, ec.message());
  }
  std::filesystem::rename(pack_temp, pack_dir / (stem + ".pack"), ec);
  if (!ec) std::filesystem::rename(index_temp, pack_dir / (stem + ".idx"), ec);
  if (ec) return fail("cannot store pack {}: {}", stem, ec.message());
  return stem;
}

Result<std::string> write_pack(kelb::Database& database, const std::filesystem::path& pack_dir,
                               const std::vector<git_oid>& ids) {
  std::error_code ec;
  std::filesystem::create_directories(pack_dir, ec);
  if (ec) return fail("cannot create {}: {}", pack_dir.string(), ec.message());
  const std::size_t blocks = (ids.size() + PACK_BLOCK_OBJECTS - 1) / PACK_BLOCK_OBJECTS;
  const unsigned threads = pack_threads(blocks);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<EncodedBlock>> ready(blocks);
  std::size_t claimed = 0, consumed = 0;
  bool stopping = false;
  std::optional<Error> error;
  const auto stop_with = [&](Error e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::move(e);
    stopping = true;
  };
  const auto worker = [&] {
    auto snapshot = GitReadSnapshot::begin(database);
    if (!snapshot) {
      stop_with(snapshot.error());
      changed.notify_all();
      return;
    }
    DeflateStream deflater;
    for (;;) {
      std::size_t block = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stopping || claimed - consumed < PACK_BLOCKS_AHEAD_PER_THREAD * threads; });
        if (stopping || claimed == blocks) return;
        block = claimed++;
      }
      const std::size_t first = block * PACK_BLOCK_OBJECTS;
      EncodedBlock encoded;
      Status status = encode_block(**snapshot, std::span(ids).subspan(first, std::min(PACK_BLOCK_OBJECTS, ids.size() - first)),
                                   deflater, encoded);
      if (!status) {
        stop_with(status.error());
      } else {
        std::lock_guard<std::mutex> lock(mutex);
        ready[block] = std::move(encoded);
      }
      changed.notify_all();
    }
  };
  const auto take = [&](std::size_t block) -> Result<EncodedBlock> {
    EncodedBlock encoded;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return error.has_value() || ready[block].has_value(); });
      if (error) return std::unexpected(*error);
      encoded = std::move(*ready[block]);
      ready[block].reset();
      ++consumed;
    }
    changed.notify_all();
    return encoded;
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  Result<std::string> stem = write_pack_files(pack_dir, ids, take, blocks);
  if (!stem) stop_with(stem.error());
  changed.notify_all();
  for (std::thread& thread : pool) thread.join();
  if (!stem) {
    // A half-written pack is never found by Git; it goes rather than wait for the clean-up.
    std::filesystem::remove(pack_dir / PACK_TEMP, ec);
    std::filesystem::remove(pack_dir / INDEX_TEMP, ec);
  }
  return stem;
}

// ---- the packs kept for the views of one repository ----
//
// Every view of a repository needs the same objects, and a pack is never changed once written,
// so the packs are written once into the repository's store under the home and each view gets
// hard links to them. A view that repacks or prunes only drops its own links. A later view
// writes a further pack for the members that no stored pack holds (what a fetch brought); once
// there are many, the next one holds every member and replaces them in the store (views keep
// their links to the old ones).
constexpr std::size_t STORED_PACKS_MAX = 8;

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// The ids of the stored pack `stem`, ascending, when its index is whole (its own checksum holds,
// it names this pack) and the pack file starts and ends as that index says; nothing when the
// pair is damaged or incomplete, so that it is written again rather than handed to a view.
Result<std::optional<std::vector<git_oid>>> stored_pack_ids(const std::filesystem::path& store,
                                                            const std::string& stem) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(store / (stem + ".pack"), ec)) return std::nullopt;
  const std::string index = TRELM_TRY(platform::read_file(store / (stem + ".idx")));
  constexpr std::size_t TABLES = 8 + 256 * 4;
  if (index.size() < TABLES + 40 || index.compare(0, 4, "\377tOc") != 0 || get_u32(index, 4) != 2)
    return std::nullopt;
  const std::uint32_t count = get_u32(index, 8 + 255 * 4);
  if (index.size() < TABLES + std::size_t{count} * 28 + 40) return std::nullopt;
  Sha1 checksum;
  checksum.update(reinterpret_cast<const unsigned char*>(index.data()), index.size() - 20);
  const std::array<unsigned char, 20> sum = TRELM_TRY(checksum.finish());
  if (index.compare(index.size() - 20, 20, reinterpret_cast<const char*>(sum.data()), 20) != 0) return std::nullopt;
  const std::string_view pack_sum = std::string_view(index).substr(index.size() - 40, 20);
  git_oid name;
  std::memcpy(name.id, pack_sum.data(), GIT_OID_RAWSZ);
  if (stem != "pack-" + oid_hex(name)) return std::nullopt;

  std::ifstream pack(store / (stem + ".pack"), std::ios::binary);
  char head[12];
  char tail[20];
  if (!pack.read(head, sizeof head) || std::string_view(head, 4) != "PACK" ||
      get_u32(std::string_view(head, 12), 8) != count || !pack.seekg(-20, std::ios::end) ||
      !pack.read(tail, sizeof tail) || std::string_view(tail, 20) != pack_sum)
    return std::nullopt;

  std::vector<git_oid> ids(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(ids[i].id, index.data() + TABLES + std::size_t{i} * GIT_OID_RAWSZ, GIT_OID_RAWSZ);
    if (i > 0 && git_oid_cmp(&ids[i - 1], &ids[i]) >= 0) return std::nullopt;
  }
  return ids;
}

void remove_stored_pack(const std::filesystem::path& store, const std::string& stem) {
  std::error_code ignored;  // what cannot be removed now is looked at again next time
  std::filesystem::remove(store / (stem + ".idx"), ignored);
  std::filesystem::remove(store / (stem + ".pack"), ignored);
}

struct StoredPack {
  std::string stem;
  std::vector<git_oid> ids;
};

bool oid_less(const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; }

// The stored packs that may go into a view of the repository whose members are `members`
// (ascending): whole, and holding members only. Any other file of the store (an unfinished
// write, a damaged pair, a pack of objects the repository no longer has) is removed.
Result<std::vector<StoredPack>> usable_stored_packs(const std::filesystem::path& store,
                                                    const std::vector<git_oid>& members) {
  std::vector<std::string> stems;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".trelm-tmp-")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    } else if (name.starts_with("pack-") && name.ends_with(".idx")) {
      stems.push_back(name.substr(0, name.size() - 4));
    }
  }
  if (ec) return fail("cannot list {}: {}", store.string(), ec.message());
  std::sort(stems.begin(), stems.end());
  std::vector<StoredPack> packs;
  for (std::string& stem : stems) {
    std::optional<std::vector<git_oid>> ids = TRELM_TRY(stored_pack_ids(store, stem));
    if (!ids || !std::includes(members.begin(), members.end(), ids->begin(), ids->end(), oid_less)) {
      remove_stored_pack(store, stem);
      continue;
    }
    packs.push_back(StoredPack{std::move(stem), std::move(*ids)});
  }
  return packs;
}

// Whether `a` and `b` name the very same file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Gives the view the stored pack `stem`: a hard link to each file, or a copy where the view lies
// on another file system. A link already in the view stays; anything else of that name (a file a
// tool put there, a copy) is replaced, since only the store's file is known to hold the pack.
Status place_stored_pack(const std::filesystem::path& store, const std::filesystem::path& pack_dir,
                         const std::string& stem) {
  for (const char* extension : {".pack", ".idx"}) {  // the index last: Git finds packs by it
    const std::filesystem::path from = store / (stem + extension);
    const std::filesystem::path to = pack_dir / (stem + extension);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) {
      if (same_file(from, to)) continue;
      std::filesystem::remove(to, ec);
      if (ec) return fail("cannot place pack {} in the view: {}", stem, ec.message());
    }
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) {
      std::error_code copied;
      std::filesystem::copy_file(from, to, copied);
      if (copied) return fail("cannot place pack {} in the view: {}", stem, ec.message());
    }
  }
  return {};
}

// Every member object into the view: the stored packs linked in, and a new stored pack for the
// members none of them holds. `placed` gets the name of every pack file given to the view.
Status export_stored_objects(kelb::Database& database, const std::vector<git_oid>& members,
                             const std::filesystem::path& store, const std::filesystem::path& pack_dir,
                             std::vector<git_oid>& written, std::vector<std::string>& placed) {
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return fail("cannot create {}: {}", store.string(), ec.message());
  std::filesystem::create_directories(pack_dir, ec);
  if (ec) return fail("cannot create {}: {}", pack_dir.string(), ec.message());
  std::vector<StoredPack> packs = TRELM_TRY(usable_stored_packs(store, members));
  std::vector<git_oid> covered;
  for (const StoredPack& pack : packs) covered.insert(covered.end(), pack.ids.begin(), pack.ids.end());
  if (packs.size() > 1) std::sort(covered.begin(), covered.end(), oid_less);  // each pack's ids ascend
  std::set_difference(members.begin(), members.end(), covered.begin(), covered.end(), std::back_inserter(written),
                      oid_less);
  if (!written.empty()) {
    const bool consolidate = packs.size() >= STORED_PACKS_MAX;
    if (consolidate) written = members;
    const std::string stem = TRELM_TRY(write_pack(database, store, written));
    if (consolidate) {
      for (const StoredPack& pack : packs)
        if (pack.stem != stem) remove_stored_pack(store, pack.stem);
      packs.clear();
    }
    packs.push_back(StoredPack{stem, {}});
  }
  for (const StoredPack& pack : packs) {
    TRELM_TRY_VOID(place_stored_pack(store, pack_dir, pack.stem));
    placed.push_back(pack.stem + ".pack");
    placed.push_back(pack.stem + ".idx");
  }
  return {};
}

// ---- what a view's objects were made from ----
//
// Listing a large repository's members and checking its stored packs cost more than the rest of
// a re-preparation, and cannot change its result while the memberships and the view's pack
// files are as they were: the view still holds every member. So a view made from a pack store
// keeps a record of what its objects came from: the repository, the store, the header of the
// members table (its root checksum covers every page below it, so a membership added or removed
// anywhere in the home changes it) and the stamp of each pack file given to the view, taken
// after the preparation's last write to them. While all of it reads the same, the objects are
// left as they are. No record, one that does not parse, another repository or store, other
// memberships, or a pack file gone, replaced or written since: the objects go the whole way.
constexpr std::string_view VIEW_OBJECTS_HEADER = "trelm view objects 1\n";

// The text a record begins with for `repository`, `store` and the members table `members`.
std::string view_objects_head(const Repository& repository, const std::filesystem::path& store,
                              const kelb::ReadOnlyTable& members) {
  std::string text(VIEW_OBJECTS_HEADER);
  text += repository.id + "\n" + store.string() + "\n";
  if (const std::optional<kelb::BtreeHeader>& root = members.root()) {
    const auto bytes = root->to_bytes();
    text += platform::to_hex(bytes);
  } else {
    text += "empty";
  }
  return text + "\n";
}

// `head` followed by one line per pack file of `files` in `pack_dir`: its stamp and its name.
// None when one is gone or is not a plain pack file name.
Result<std::optional<std::string>> view_objects_text(std::string head, const std::filesystem::path& pack_dir,
                                                     const std::vector<std::string>& files) {
  std::optional<TreeDir> dir = TRELM_TRY(TreeDir::open_if_exists(pack_dir.string()));
  if (!dir) return std::optional<std::string>();
  for (const std::string& name : files) {
    if (!name.starts_with("pack-") || name.find_first_of("/\n ") != std::string::npos)
      return std::optional<std::string>();
    const std::optional<platform::FileStamp> stamp = TRELM_TRY(dir->stamp(name));
    if (!stamp) return std::optional<std::string>();
    head += fmt::format("{} {}\n", platform::stamp_text(*stamp), name);
  }
  return std::optional<std::string>(std::move(head));
}

// The record kept in `file` (its text), or none when it is absent, unreadable or a link.
std::optional<std::string> read_view_objects(const std::filesystem::path& file) {
  auto dir = TreeDir::open(file.parent_path().string());
  if (!dir) return std::nullopt;
  auto read = dir->read_file(file.filename().string(), 1 << 20);
  if (!read || read->outcome != platform::TreeFileRead::Outcome::regular || read->exceeds) return std::nullopt;
  return std::move(read->bytes);
}

// The pack file names of a record that begins with `head`; none when it does not.
std::optional<std::vector<std::string>> recorded_pack_files(std::string_view record, std::string_view head) {
  if (!record.starts_with(head)) return std::nullopt;
  record.remove_prefix(head.size());
  std::vector<std::string> files;
  while (!record.empty()) {
    const std::size_t end = record.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = record.substr(0, end);
    const std::size_t name = line.rfind(' ');
    if (name == std::string_view::npos) return std::nullopt;
    files.emplace_back(line.substr(name + 1));
    record.remove_prefix(end + 1);
  }
  if (files.empty()) return std::nullopt;
  return files;
}

// Takes away whatever is at the record `file` (a link itself, never what it points at; a
// directory with all it holds), since the view's tools can put anything there. Answers whether
// a record may be kept afterwards. What is no regular file is never read as a record, so when
// it cannot be taken away the preparation goes on without one, as before records were kept; a
// regular file that stays could vouch for objects that have changed, so that is an error.
Result<bool> remove_view_objects(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const TreeDir dir = TRELM_TRY(TreeDir::open(file.parent_path().string()));
  const std::optional<platform::TreeEntryInfo> info = TRELM_TRY(dir.info(name));
  if (!info) return true;
  const bool regular = info->kind == platform::TreeEntryKind::regular;
  Result<platform::RemoveOutcome> removed = dir.remove_file(name);
  if (removed && *removed == platform::RemoveOutcome::kept_directory)
    removed = dir.remove_tree(name, [](const TreeDir&) -> Status { return {}; });
  if (removed && (*removed == platform::RemoveOutcome::removed || *removed == platform::RemoveOutcome::missing))
    return true;
  if (regular) return removed ? fail("cannot remove {}", file.string()) : fail(removed.error());
  return false;
}

// What the objects of a view were made from, once they are in place: the record's head and the
// pack files that hold them.
struct ViewObjects {
  std::string head;
  std::vector<std::string> files;
};

// Every member object that the view lacks, written as one pack (thousands of loose files cost
// far more than one stream), or taken from the repository's pack store when there is one.
// Objects already present are not written again, so a re-preparation writes only what is new.
// With a pack store and a `record` file, answers what the objects were made from, and when the
// record shows the view's objects are still complete, leaves them as they are.
Result<std::optional<ViewObjects>> export_objects(kelb::Database& database, const Repository& repository,
                                                  git_repository* view, const std::filesystem::path& git_dir,
                                                  const std::filesystem::path& pack_store,
                                                  const std::filesystem::path& record) {
  const std::filesystem::path pack_dir = git_dir / "objects" / "pack";
  std::optional<ViewObjects> made;
  std::vector<git_oid> ids;
  {
    auto txn = database.begin_read();
    if (!txn) return kelb_fail(txn.error());
    auto members = txn->open_table(GIT_MEMBERS_TABLE);
    if (!members) return kelb_fail(members.error());
    if (!pack_store.empty() && !record.empty()) {
      made = ViewObjects{view_objects_head(repository, pack_store, *members), {}};
      if (const std::optional<std::string> recorded = read_view_objects(record)) {
        if (std::optional<std::vector<std::string>> files = recorded_pack_files(*recorded, made->head)) {
          // A pack file that cannot be looked at is doubt enough: the whole way then says why.
          const Result<std::optional<std::string>> now = view_objects_text(made->head, pack_dir, *files);
          if (now && *now == recorded) {
            made->files = std::move(*files);
            return made;
          }
        }
      }
      // The objects change now: until they are whole again nothing vouches for them.
      if (!TRELM_TRY(remove_view_objects(record))) made.reset();
    }
    ids = TRELM_TRY(list_repository_objects(*members, repository.id));
  }
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, view); rc < 0) return git_fail(rc);
  OdbPtr odb(raw);
  std::vector<git_oid> written;
  if (!pack_store.empty()) {
    std::vector<std::string> placed;
    TRELM_TRY_VOID(export_stored_objects(database, ids, pack_store, pack_dir, written, placed));
    if (made) made->files = std::move(placed);
  } else {
    // One refresh, then lookups that do not rescan the object directory on every miss (which
    // would cost a directory scan per object of a first preparation).
    if (int rc = git_odb_refresh(odb.get()); rc < 0) return git_fail(rc);
    for (const git_oid& id : ids)
      if (!git_odb_exists_ext(odb.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH)) written.push_back(id);
    if (written.empty()) return made;
    TRELM_TRY(write_pack(database, pack_dir, written));
  }
  if (int rc = git_odb_refresh(odb.get()); rc < 0) return git_fail(rc);
  for (const git_oid& id : written)
    if (!git_odb_exists_ext(odb.get(), &id, GIT_ODB_LOOKUP_NO_REFRESH)) return fail("object export mismatch");
  return made;
}

// Keeps the record of `objects` in `record` once the view is whole. Its stamps are taken now,
// after the preparation's own writes (Git freshens a pack's time when an object it holds is
// written again), and the file is written only when they moved.
Status keep_view_objects(const ViewObjects& objects, const std::filesystem::path& pack_dir,
                         const std::filesystem::path& record) {
  const std::optional<std::string> text = TRELM_TRY(view_objects_text(objects.head, pack_dir, objects.files));
  if (!text || read_view_objects(record) == text) return {};
  const TreeDir dir = TRELM_TRY(TreeDir::open(record.parent_path().string()));
  return dir.write_file(record.filename().string(), *text, platform::WriteOptions{});
}

// Whether the view's reference `name` is a direct one at `id`. Asked by name rather than taken
// from a listing: the listing passes over a loose reference file it cannot read and shows a
// packed one of the same name instead, while Git reads that broken file first. Such a file
// (emptied, cut short) is removed here, since writing the reference over it fails as well.
Result<bool> reference_is_at(git_repository* view, const std::filesystem::path& git_dir, const std::string& name,
                             const git_oid& id) {
  git_reference* raw = nullptr;
  const int rc = git_reference_lookup(&raw, view, name.c_str());
  if (rc == GIT_ENOTFOUND) return false;
  if (rc < 0) {
    const TreeDir dir = TRELM_TRY(TreeDir::open(git_dir.string()));
    TRELM_TRY(dir.remove_file(name));
    return false;
  }
  ReferencePtr ref(raw);
  if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) return false;
  const git_oid* target = git_reference_target(ref.get());
  return target != nullptr && git_oid_equal(target, &id);
}

// Deletes the view's references that are not registered and points each registered one at its
// id. One already at its id is left as it is: writing every reference again on each preparation
// costs a locked file write per reference, and leaves the same references.
Status sync_references(const Repository& repository, git_repository* view, const std::filesystem::path& git_dir) {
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
    if (TRELM_TRY(reference_is_at(view, git_dir, name, id))) continue;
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

std::filesystem::path view_pack_store(const std::filesystem::path& home, std::string_view repository_id) {
  return home / "view-packs" / std::string(repository_id);
}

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
                                                 const TemporaryViewContentReader& read_content,
                                                 const std::filesystem::path& pack_store,
                                                 const std::filesystem::path& objects_record) {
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
  const std::optional<ViewObjects> objects =
      TRELM_TRY(export_objects(database, repository, view.get(), git_dir, pack_store, objects_record));
  TRELM_TRY_VOID(sync_references(repository, view.get(), git_dir));

  git_oid base = TRELM_TRY(parse_oid(base_commit));
  if (int rc = git_repository_set_head_detached(view.get(), &base); rc < 0) return git_fail(rc);

  git_oid root = TRELM_TRY(write_revision_tree(view.get(), tree, read_content));
  TRELM_TRY_VOID(load_index(view.get(), root, git_dir, work_tree, tree));

  platform::TreeDir work = TRELM_TRY(platform::TreeDir::open(work_tree_text));
  TRELM_TRY_VOID(work.write_file(".git", "gitdir: " + libgit2_path(git_dir_text) + "\n", platform::WriteOptions{}));
  if (objects) TRELM_TRY_VOID(keep_view_objects(*objects, git_dir / "objects" / "pack", objects_record));
  return view;
}

}  // namespace trelm
