/*
 * Holds file changes as flat records and turns them back into entries or JSON text. Records are
 * appended first and filled in afterwards, either as a checked blob or as a deletion. Lookup and
 * JSON writing then rely on the records having been sorted by path.
 */
#include "engine/change_list.hpp"

#include <algorithm>
#include <array>

#include "util/json_writer.hpp"

namespace trelm {

namespace {

// A change stores the position in this array, not the text: "100755" is held as 1. Reordering the
// list would change what existing records mean.
constexpr std::array<std::string_view, 3> MODES = {"100644", "100755", "120000"};
constexpr std::string_view BLOB_SOURCE = "blob";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ChangeList::Change& ChangeList::add(std::string_view path) {
  // The returned reference points into the vector, so a later add() that makes it grow leaves the
  // reference dangling.
  Change& change = changes_.emplace_back();
  change.path = paths_.keep(path);
  return change;
}

Status ChangeList::set_blob(Change& change, const Entry& entry) {
  const auto mode = std::find(MODES.begin(), MODES.end(), entry.mode);
  if (entry.source != BLOB_SOURCE || mode == MODES.end()) return fail("invalid file mode");
  if (!parse_blob_id(entry.oid, change.oid)) return fail("invalid blob id: {}", entry.oid);
  change.mode = static_cast<std::uint8_t>(mode - MODES.begin());
  change.size = entry.size;
  change.deleted = false;
  return {};
}

bool ChangeList::parse_blob_id(std::string_view hex, Blake3Digest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

void ChangeList::sort() {
  std::sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
}

const ChangeList::Change* ChangeList::find(std::string_view path) const {
  auto it = std::lower_bound(changes_.begin(), changes_.end(), path,
                             [](const Change& change, std::string_view p) { return change.path < p; });
  // The search stops at the first path not below the wanted one, which may be a different, later
  // path.
  if (it == changes_.end() || it->path != path) return nullptr;
  return &*it;
}

void ChangeList::entry_of(const Change& change, Entry& out) {
  out.source.assign(BLOB_SOURCE);
  out.oid = to_hex(change.oid);
  out.mode.assign(MODES[change.mode]);
  out.size = change.size;
}

void ChangeList::write_json(std::string& out) const {
  out += '{';
  Entry entry;
  bool first = true;
  for (const Change& change : changes_) {
    json::write_member_name(out, change.path, first);
    first = false;
    if (change.deleted) {
      json::write_null(out);
      continue;
    }
    entry_of(change, entry);
    entry.write_json(out);
  }
  out += '}';
}

std::size_t ChangeList::text_size_estimate() const {
  // Quotes, separators, the member names of an entry and its size: about this much beyond the
  // path, the id and the mode.
  constexpr std::size_t PER_CHANGE = 80;
  std::size_t bytes = 2;
  // With a 32-byte id, a 10-byte path counts 10 + 80 + 64 + 6 = 160 bytes.
  for (const Change& change : changes_) bytes += change.path.size() + PER_CHANGE + 2 * change.oid.size() + 6;
  return bytes;
}

}  // namespace trelm
