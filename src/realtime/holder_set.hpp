#pragma once

// A set of pointers that stays small while it holds few: most users are held by the lists of a
// handful of friends, and the smallest open-addressed set takes 280 bytes for that. Up to
// kLargeFrom members it is one array, searched whole (a cache line or two); past that it is an
// open-addressed set, so that a user whom thousands of lists hold still costs O(1) per change.
// The members' order is unspecified.

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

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
    explicit const_iterator(typename std::vector<T*>::const_iterator at) : in_array_(at) {}
    explicit const_iterator(typename Set::const_iterator at) : in_set_(at), large_(true) {}

    typename std::vector<T*>::const_iterator in_array_{};
    typename Set::const_iterator in_set_{};
    bool large_ = false;
  };

  HolderSet() = default;
  // A moved-from set is empty: the manager searches lists for a set whose members it took.
  HolderSet(HolderSet&& o) noexcept : few_(std::exchange(o.few_, {})), many_(std::move(o.many_)) {}
  HolderSet& operator=(HolderSet&& o) noexcept {
    few_ = std::exchange(o.few_, {});
    many_ = std::move(o.many_);
    return *this;
  }

  const_iterator begin() const {
    return many_ ? const_iterator(many_->cbegin()) : const_iterator(few_.cbegin());
  }
  const_iterator end() const {
    return many_ ? const_iterator(many_->cend()) : const_iterator(few_.cend());
  }
  std::size_t size() const { return many_ ? many_->size() : few_.size(); }
  bool empty() const { return size() == 0; }
  bool contains(T* p) const {
    return many_ ? many_->contains(p) : std::find(few_.begin(), few_.end(), p) != few_.end();
  }

  // False when `p` is a member already.
  bool insert(T* p) {
    if (many_) return many_->insert(p).second;
    if (contains(p)) return false;
    // Room for a few at once: most sets never grow past it.
    if (few_.capacity() == 0) few_.reserve(4);
    few_.push_back(p);
    if (few_.size() > kLargeFrom) {
      many_ = std::make_unique<Set>(few_.begin(), few_.end());
      std::vector<T*>().swap(few_);
    }
    return true;
  }

  // True when `p` was a member.
  bool erase(T* p) {
    if (many_) return many_->erase(p) == 1;
    auto at = std::find(few_.begin(), few_.end(), p);
    if (at == few_.end()) return false;
    *at = few_.back();  // the order is free, so the last member fills the gap
    few_.pop_back();
    return true;
  }

  // The members into the cache ahead of a search: several sets in a row overlap their misses.
  void Prefetch() const {
    __builtin_prefetch(many_ ? static_cast<const void*>(many_.get()) : few_.data());
  }

 private:
  std::vector<T*> few_;        // the members while at most kLargeFrom
  std::unique_ptr<Set> many_;  // instead of `few_`, once past it
};

}  // namespace realtime
