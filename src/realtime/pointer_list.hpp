#pragma once

// A vector of pointers in 16 bytes rather than std::vector's 24: every registered user's entry
// has one (its online-friends list), and the 8 bytes are what takes the entry past a 64-byte
// chunk. Counts are 32-bit: a list holds at most the user's friends. Only what the lists use.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace realtime {

template <class T>
class PointerList {
 public:
  using value_type = T*;
  using iterator = T**;
  using const_iterator = T* const*;

  PointerList() = default;
  PointerList(const PointerList&) = delete;
  PointerList& operator=(const PointerList&) = delete;
  ~PointerList() { delete[] data_; }

  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  T** data() { return data_; }
  T* const* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return room_; }
  bool empty() const { return size_ == 0; }
  T* operator[](std::size_t i) const { return data_[i]; }
  T* back() const { return data_[size_ - 1]; }

  // Room for `n` in all, given at once.
  void reserve(std::size_t n) {
    if (n > room_) regrow(n);
  }
  void push_back(T* p) {
    if (size_ == room_) regrow(room_ == 0 ? 1 : std::size_t{room_} * 2);
    data_[size_++] = p;
  }
  // Keeps the order of the rest.
  iterator erase(iterator at) {
    std::copy(at + 1, end(), at);
    --size_;
    return at;
  }
  // Keeps the room, as std::vector does: a registration again fills it anew.
  void clear() { size_ = 0; }

 private:
  void regrow(std::size_t room) {
    T** grown = new T*[room];
    std::copy(begin(), end(), grown);
    delete[] data_;
    data_ = grown;
    room_ = static_cast<std::uint32_t>(room);
  }

  T** data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t room_ = 0;
};

}  // namespace realtime
