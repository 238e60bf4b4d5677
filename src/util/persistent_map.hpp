// PersistentMap: an ordered map from text keys (compared by their bytes as unsigned values, a
// prefix first) to values, whose copies share structure. Copying takes constant time; an edit
// copies only the nodes on the way from the root to the changed place, so every other copy keeps
// seeing its own contents. Nodes are never changed once shared, so copies may be read from many
// threads at once (each thread editing only its own copy). A map built from sorted input is
// built in linear time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelm {

template <class V>
class PersistentMap {
 public:
  using value_type = std::pair<const std::string, V>;

  // Node fan-out: at most MAX_FANOUT entries (leaves) or children (inner nodes) per node, at
  // least MIN_FANOUT except in the root.
  static constexpr std::size_t MAX_FANOUT = 32;
  static constexpr std::size_t MIN_FANOUT = MAX_FANOUT / 2;

 private:
  using ItemPtr = std::shared_ptr<const value_type>;
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  // A leaf holds its entries in `items`; an inner node holds its children and, in `items`, the
  // first entry of each child (whose key is the child's smallest). Entries are shared between
  // nodes and copies, and never change.
  struct Node {
    std::vector<ItemPtr> items;
    std::vector<NodePtr> children;
    bool leaf() const { return children.empty(); }
  };

 public:
  PersistentMap() = default;

  // Builds a map from entries in strictly ascending key order in linear time. Input that is not
  // strictly ascending is accepted too (a later entry of an equal key wins), at the cost of one
  // insertion per entry.
  static PersistentMap from_sorted(std::vector<std::pair<std::string, V>> entries) {
    PersistentMap map;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!(std::string_view(entries[i - 1].first) < std::string_view(entries[i].first))) {
        for (auto& [key, value] : entries) map.insert(std::move(key), std::move(value));
        return map;
      }
    }
    if (entries.empty()) return map;
    std::vector<NodePtr> level;
    {
      const std::size_t n = entries.size();
      const std::size_t count = (n + MAX_FANOUT - 1) / MAX_FANOUT;
      level.reserve(count);
      std::size_t next = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t take = n / count + (i < n % count ? 1 : 0);
        auto leaf = std::make_shared<Node>();
        leaf->items.reserve(take);
        for (std::size_t k = 0; k < take; ++k, ++next) {
          leaf->items.push_back(std::make_shared<const value_type>(std::move(entries[next])));
        }
        level.push_back(std::move(leaf));
      }
    }
    while (level.size() > 1) {
      const std::size_t n = level.size();
      const std::size_t count = (n + MAX_FANOUT - 1) / MAX_FANOUT;
      std::vector<NodePtr> upper;
      upper.reserve(count);
      std::size_t next = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t take = n / count + (i < n % count ? 1 : 0);
        auto inner = std::make_shared<Node>();
        inner->items.reserve(take);
        inner->children.reserve(take);
        for (std::size_t k = 0; k < take; ++k, ++next) {
          inner->items.push_back(level[next]->items.front());
          inner->children.push_back(std::move(level[next]));
        }
        upper.push_back(std::move(inner));
      }
      level = std::move(upper);
    }
    map.root_ = std::move(level.front());
    map.size_ = entries.size();
    return map;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value of `key`, or null when absent. Valid while this map is unchanged.
  const V* find(std::string_view key) const {
    const Node* node = root_.get();
    if (!node) return nullptr;
    while (!node->leaf()) {
      std::size_t i = child_index(*node, key);
      node = node->children[i].get();
    }
    auto it = lower(node->items, key);
    if (it != node->items.end() && key_of(*it) == key) return &(*it)->second;
    return nullptr;
  }

  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts `key` with `value`, replacing the value of an existing key. True when the key is new.
  bool insert(std::string key, V value) {
    auto item = std::make_shared<const value_type>(std::move(key), std::move(value));
    if (!root_) {
      root_ = std::make_shared<Node>();
      root_->items.push_back(std::move(item));
      size_ = 1;
      return true;
    }
    bool inserted = false;
    NodePtr right = insert_into(root_, item, inserted);
    if (right) {
      auto root = std::make_shared<Node>();
      root->items = {root_->items.front(), right->items.front()};
      root->children = {std::move(root_), std::move(right)};
      root_ = std::move(root);
    }
    if (inserted) ++size_;
    return inserted;
  }

  // Removes `key`; nothing happens when it is absent. True when it was present.
  bool erase(std::string_view key) {
    if (!contains(key)) return false;
    erase_from(root_, key);
    --size_;
    if (root_->leaf()) {
      if (root_->items.empty()) root_.reset();
    } else if (root_->children.size() == 1) {
      NodePtr only = root_->children.front();
      root_ = std::move(only);
    }
    return true;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;

    reference operator*() const { return *leaf_->items[index_]; }
    pointer operator->() const { return leaf_->items[index_].get(); }

    const_iterator& operator++() {
      if (++index_ < leaf_->items.size()) return *this;
      // Climb until an ancestor has a next child, then descend to its leftmost leaf.
      while (depth_ > 0) {
        Frame& f = path_[depth_ - 1];
        if (++f.index < f.node->children.size()) {
          descend(f.node->children[f.index].get());
          return *this;
        }
        --depth_;
      }
      leaf_ = nullptr;
      index_ = 0;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }

    bool operator==(const const_iterator& other) const {
      return leaf_ == other.leaf_ && index_ == other.index_;
    }

   private:
    friend class PersistentMap;
    struct Frame {
      const Node* node = nullptr;
      std::size_t index = 0;
    };

    explicit const_iterator(const Node* root) {
      if (root) descend(root);
    }

    void descend(const Node* node) {
      while (!node->leaf()) {
        path_[depth_++] = Frame{node, 0};
        node = node->children.front().get();
      }
      leaf_ = node;
      index_ = 0;
    }

    // Height is logarithmic with a base of at least MIN_FANOUT; 24 levels exceed any map that
    // fits in memory.
    std::array<Frame, 24> path_{};
    std::size_t depth_ = 0;
    const Node* leaf_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(root_.get()); }
  const_iterator end() const { return const_iterator(); }

  // The first entry whose key is not below `key` (end() when there is none), found in
  // logarithmic time; iterating from it continues in key order.
  const_iterator lower_bound(std::string_view key) const {
    const_iterator it;
    const Node* node = root_.get();
    if (!node) return it;
    while (!node->leaf()) {
      const std::size_t i = child_index(*node, key);
      it.path_[it.depth_++] = typename const_iterator::Frame{node, i};
      node = node->children[i].get();
    }
    it.leaf_ = node;
    it.index_ = static_cast<std::size_t>(lower(node->items, key) - node->items.begin());
    // Every key of this leaf is below `key`: the answer is the first entry of the next leaf.
    if (it.index_ == node->items.size()) {
      it.index_ = node->items.size() - 1;
      ++it;
    }
    return it;
  }

  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
  }

  // Checks the structure (a testing aid): keys strictly ascending, node sizes within bounds,
  // each inner node's items naming its children's first entries, all leaves at one depth, and
  // the count matching.
  bool check_structure() const {
    if (!root_) return size_ == 0;
    std::size_t count = 0;
    std::size_t leaf_depth = 0;
    const value_type* previous = nullptr;
    return check_node(*root_, true, 0, leaf_depth, count, previous) && count == size_;
  }

 private:
  static std::string_view key_of(const ItemPtr& item) { return item->first; }

  static typename std::vector<ItemPtr>::const_iterator lower(const std::vector<ItemPtr>& items,
                                                             std::string_view key) {
    return std::lower_bound(items.begin(), items.end(), key,
                            [](const ItemPtr& item, std::string_view k) { return key_of(item) < k; });
  }

  // The child whose range holds `key`: the last child whose first key is not above it (the
  // first child for a key below them all).
  static std::size_t child_index(const Node& node, std::string_view key) {
    auto it = std::upper_bound(node.items.begin(), node.items.end(), key,
                               [](std::string_view k, const ItemPtr& item) { return k < key_of(item); });
    std::size_t i = static_cast<std::size_t>(it - node.items.begin());
    return i == 0 ? 0 : i - 1;
  }

  // The node in `slot`, copied first when any other map or node shares it. A node referred to
  // only through this map's own path cannot be seen by anyone else, so it may change in place.
  static Node* writable(NodePtr& slot) {
    if (slot.use_count() != 1) slot = std::make_shared<Node>(*slot);
    return slot.get();
  }

  static NodePtr split(Node& node) {
    auto right = std::make_shared<Node>();
    const std::size_t half = node.items.size() / 2;
    right->items.assign(node.items.begin() + half, node.items.end());
    node.items.resize(half);
    if (!node.leaf()) {
      right->children.assign(std::make_move_iterator(node.children.begin() + half),
                             std::make_move_iterator(node.children.end()));
      node.children.resize(half);
    }
    return right;
  }

  static NodePtr insert_into(NodePtr& slot, const ItemPtr& item, bool& inserted) {
    Node* node = writable(slot);
    const std::string_view key = key_of(item);
    if (node->leaf()) {
      auto it = lower(node->items, key);
      auto pos = node->items.begin() + (it - node->items.cbegin());
      if (pos != node->items.end() && key_of(*pos) == key) {
        *pos = item;
        inserted = false;
      } else {
        node->items.insert(pos, item);
        inserted = true;
      }
    } else {
      const std::size_t i = child_index(*node, key);
      NodePtr right = insert_into(node->children[i], item, inserted);
      node->items[i] = node->children[i]->items.front();
      if (right) {
        node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(i) + 1, right->items.front());
        node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(right));
      }
    }
    if (node->items.size() > MAX_FANOUT) return split(*node);
    return nullptr;
  }

  // Removes a key known to be present.
  static void erase_from(NodePtr& slot, std::string_view key) {
    Node* node = writable(slot);
    if (node->leaf()) {
      auto it = lower(node->items, key);
      node->items.erase(node->items.begin() + (it - node->items.cbegin()));
      return;
    }
    const std::size_t i = child_index(*node, key);
    erase_from(node->children[i], key);
    Node& child = *node->children[i];
    if (child.items.empty()) {
      node->items.erase(node->items.begin() + static_cast<std::ptrdiff_t>(i));
      node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    node->items[i] = child.items.front();
    if (child.items.size() < MIN_FANOUT && node->children.size() > 1) rebalance(*node, i);
  }

  // Joins an underfull child with a neighbour, or shares their entries evenly when together
  // they would overflow.
  static void rebalance(Node& parent, std::size_t i) {
    const std::size_t l = i > 0 ? i - 1 : i;
    const std::size_t r = l + 1;
    Node* left = writable(parent.children[l]);
    Node* right = writable(parent.children[r]);
    const std::size_t total = left->items.size() + right->items.size();
    if (total <= MAX_FANOUT) {
      left->items.insert(left->items.end(), right->items.begin(), right->items.end());
      left->children.insert(left->children.end(), std::make_move_iterator(right->children.begin()),
                            std::make_move_iterator(right->children.end()));
      parent.items.erase(parent.items.begin() + static_cast<std::ptrdiff_t>(r));
      parent.children.erase(parent.children.begin() + static_cast<std::ptrdiff_t>(r));
      parent.items[l] = left->items.front();
      return;
    }
    const std::size_t want_left = total / 2;
    if (left->items.size() > want_left) {
      const auto move = static_cast<std::ptrdiff_t>(left->items.size() - want_left);
      right->items.insert(right->items.begin(), left->items.end() - move, left->items.end());
      left->items.resize(want_left);
      if (!left->leaf()) {
        right->children.insert(right->children.begin(), std::make_move_iterator(left->children.end() - move),
                               std::make_move_iterator(left->children.end()));
        left->children.resize(want_left);
      }
    } else {
      const auto move = static_cast<std::ptrdiff_t>(want_left - left->items.size());
      left->items.insert(left->items.end(), right->items.begin(), right->items.begin() + move);
      right->items.erase(right->items.begin(), right->items.begin() + move);
      if (!right->leaf()) {
        left->children.insert(left->children.end(), std::make_move_iterator(right->children.begin()),
                              std::make_move_iterator(right->children.begin() + move));
        right->children.erase(right->children.begin(), right->children.begin() + move);
      }
    }
    parent.items[l] = left->items.front();
    parent.items[r] = right->items.front();
  }

  static bool check_node(const Node& node, bool is_root, std::size_t depth, std::size_t& leaf_depth,
                         std::size_t& count, const value_type*& previous) {
    const std::size_t n = node.items.size();
    if (n == 0 || n > MAX_FANOUT) return false;
    if (!is_root && n < MIN_FANOUT) return false;
    if (node.leaf()) {
      if (leaf_depth == 0) leaf_depth = depth + 1;
      if (leaf_depth != depth + 1) return false;
      for (const auto& item : node.items) {
        if (previous && !(std::string_view(previous->first) < std::string_view(item->first))) return false;
        previous = item.get();
        ++count;
      }
      return true;
    }
    if (node.children.size() != n) return false;
    if (is_root && n < 2) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (node.items[i] != node.children[i]->items.front()) return false;
      if (!check_node(*node.children[i], false, depth + 1, leaf_depth, count, previous)) return false;
    }
    return true;
  }

  NodePtr root_;
  std::size_t size_ = 0;
};

}  // namespace trelm
