#pragma once

// A set of pointers that stays small while it holds few: most users are held by the lists of a
// handful of friends, and the smallest open-addressed set takes 280 bytes for that. One member
// lives in the set itself (in cluster mode most IDs of other relays are held by one list here);
// up to kLargeFrom it is one array, searched whole (a cache line or two); past that it is an
// open-addressed set, so that a user whom thousands of lists hold still costs O(1) per change.
// 16 bytes, since every registered user and every ID held from another relay has one, of which
// the last 6 are padding: a record that keeps the set as a [[no_unique_address]] member puts
// small members of its own there. The members' order is unspecified.

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

namespace realtime {

template <class T>
class HolderSet {
  using Set = boost::unordered_flat_set<T*>;

 public:
  static constexpr std::size_t kLargeFrom = 16;

  // Over the array, or over the set once large.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T* const&;

    const_iterator() = default;
    reference operator*() const { return large_ ? *in_set_ : *in_array_; }
    const_iterator& operator++() {
      large_ ? void(++in_set_) : void(++in_array_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const {
      return large_ ? in_set_ == o.in_set_ : in_array_ == o.in_array_;
    }

   private:
    friend class HolderSet;
    explicit const_iterator(T* const* at) : in_array_(at) {}
    explicit const_iterator(typename Set::const_iterator at) : in_set_(at), large_(true) {}

    T* const* in_array_ = nullptr;
    typename Set::const_iterator in_set_{};
    bool large_ = false;
  };

  HolderSet() = default;
  HolderSet(const HolderSet&) = delete;
  HolderSet& operator=(const HolderSet&) = delete;
  // A moved-from set is empty: the manager searches lists for a set whose members it took.
  HolderSet(HolderSet&& o) noexcept : store_(o.store_), size_(o.size_), room_(o.room_) {
    o.forget();
  }
  HolderSet& operator=(HolderSet&& o) noexcept {
    if (this != &o) {
      release();
      store_ = o.store_;
      size_ = o.size_;
      room_ = o.room_;
      o.forget();
    }
    return *this;
  }
  ~HolderSet() { release(); }

  const_iterator begin() const {
    return large() ? const_iterator(store_.many->cbegin()) : const_iterator(array());
  }
  const_iterator end() const {
    return large() ? const_iterator(store_.many->cend()) : const_iterator(array() + size_);
  }
  std::size_t size() const { return large() ? store_.many->size() : size_; }
  bool empty() const { return size() == 0; }
  bool contains(T* p) const {
    if (large()) return store_.many->contains(p);
    T* const* a = array();
    return std::find(a, a + size_, p) != a + size_;
  }

  // False when `p` is a member already.
  bool insert(T* p) {
    if (large()) return store_.many->insert(p).second;
    if (contains(p)) return false;
    if (size_ == room_) {
      if (room_ == kLargeFrom) {
        auto* many = new Set(store_.few, store_.few + size_);
        many->insert(p);
        delete[] store_.few;
        store_.many = many;
        room_ = 0;
        return true;
      }
      // Room for a few at once past the first: most sets never grow past four.
      const auto room = static_cast<std::uint8_t>(room_ == 1 ? 4 : room_ * 2);
      T** few = new T*[room];
      std::copy(array(), array() + size_, few);
      if (room_ > 1) delete[] store_.few;
      store_.few = few;
      room_ = room;
    }
    (room_ == 1 ? &store_.one : store_.few)[size_++] = p;
    return true;
  }

  // True when `p` was a member.
  bool erase(T* p) {
    if (large()) return store_.many->erase(p) == 1;
    T** a = room_ == 1 ? &store_.one : store_.few;
    T** at = std::find(a, a + size_, p);
    if (at == a + size_) return false;
    *at = a[--size_];  // the order is free, so the last member fills the gap
    return true;
  }

  // The members into the cache ahead of a search: several sets in a row overlap their misses.
  void Prefetch() const {
    if (room_ != 1) __builtin_prefetch(store_.few);  // the array, or the set's header
  }

 private:
  // room_ says which member of the union is in use: 1, `one` (the member kept inline); 0,
  // `many`; otherwise `few`, an array of room_ slots.
  union Store {
    T* one;
    T** few;
    Set* many;
  };

  bool large() const { return room_ == 0; }
  T* const* array() const { return room_ == 1 ? &store_.one : store_.few; }
  void release() {
    if (large()) {
      delete store_.many;
    } else if (room_ > 1) {
      delete[] store_.few;
    }
  }
  void forget() {
    store_.one = nullptr;
    size_ = 0;
    room_ = 1;
  }

  Store store_{nullptr};
  std::uint8_t size_ = 0;  // the members while not large
  std::uint8_t room_ = 1;
};

}  // namespace realtime
