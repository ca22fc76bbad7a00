#include "realtime/presence_index.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace realtime {

namespace {

// A block for a record of `size` bytes with `id` after it.
void* blockFor(std::size_t size, std::string_view id) {
  char* block = static_cast<char*>(::operator new(size + id.size()));
  std::memcpy(block + size, id.data(), id.size());
  return block;
}

}  // namespace

PresenceIndex::Held* PresenceIndex::newHeld(std::string_view id) {
  return new (blockFor(sizeof(Held), id)) Held(id.size(), false);
}

PresenceIndex::Entry* PresenceIndex::newEntry(std::string_view id) {
  return new (blockFor(sizeof(Entry), id)) Entry(id.size());
}

void PresenceIndex::destroy(Held* record) {
  if (record->entry_) {
    static_cast<Entry*>(record)->~Entry();
  } else {
    record->~Held();
  }
  ::operator delete(static_cast<void*>(record));
}

PresenceIndex::~PresenceIndex() {
  for (Entry* entry : lists_) destroy(entry);
  for (Held* held : peer_held_) destroy(held);
}

PresenceIndex::Entry& PresenceIndex::Register(std::string_view userID,
                                              std::shared_ptr<Connection> conn) {
  Entry* own = find(userID);
  if (own) {
    Clear(*own);
  } else {
    own = newEntry(userID);
    lists_.insert(own);
    if (!peer_held_.empty()) {
      if (auto peer = peer_held_.find(userID); peer != peer_held_.end()) {
        Held* was = *peer;
        peer_held_.erase(peer);
        moveHolders(*was, *own);
        destroy(was);
      }
    }
  }
  own->conn = std::move(conn);
  return *own;
}

void PresenceIndex::Erase(Entry& own) {
  lists_.erase(own.id());
  destroy(&own);
}

bool PresenceIndex::Add(Entry& owner, Held& held) {
  if (!held.holders.insert(&owner)) return false;
  owner.list.push_back(&held);
  return true;
}

bool PresenceIndex::AddAny(Entry& owner, std::string_view id) {
  if (Entry* local = find(id)) return Add(owner, *local);
  Held* peer = PeerHeld(id);
  if (!peer) {
    peer = newHeld(id);
    peer_held_.insert(peer);
  }
  return Add(owner, *peer);
}

bool PresenceIndex::Remove(Entry& owner, const Held& held) {
  auto& list = owner.list;
  auto at = std::find(list.begin(), list.end(), &held);
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

void PresenceIndex::Clear(Entry& owner) {
  auto& list = owner.list;
  // Every record is fetched into the cache first, then its holders a batch at a time before any
  // is searched: fetches with nothing between them overlap their cache misses.
  for (Held* held : list) __builtin_prefetch(held);
  constexpr std::size_t kBatch = 16;
  for (std::size_t from = 0; from < list.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, list.size() - from);
    for (std::size_t i = 0; i < n; ++i) list[from + i]->holders.Prefetch();
    for (std::size_t i = 0; i < n; ++i) {
      Held& held = *list[from + i];
      held.holders.erase(&owner);
      // An ID registered elsewhere is kept only while some list here holds it.
      if (held.holders.empty() && !peer_held_.empty()) {
        if (auto peer = peer_held_.find(held.id()); peer != peer_held_.end() && *peer == &held) {
          peer_held_.erase(peer);
          destroy(&held);
        }
      }
    }
  }
  list.clear();
}

void PresenceIndex::Detach(Entry* own) {
  if (!own) return;
  Clear(*own);
  if (!own->holders.empty()) {
    Held* peer = newHeld(own->id());
    peer_held_.insert(peer);
    moveHolders(*own, *peer);
  }
  Erase(*own);
}

void PresenceIndex::ErasePeer(std::string_view id) {
  if (auto peer = peer_held_.find(id); peer != peer_held_.end()) {
    Held* held = *peer;
    peer_held_.erase(peer);
    destroy(held);
  }
}

std::vector<std::string> PresenceIndex::PeerIDs() const {
  std::vector<std::string> ids;
  ids.reserve(peer_held_.size());
  for (const Held* held : peer_held_) ids.emplace_back(held->id());
  return ids;
}

void PresenceIndex::moveHolders(Held& from, Held& to) {
  for (Entry* owner : from.holders)
    std::replace(owner->list.begin(), owner->list.end(), &from, &to);
  to.holders = std::move(from.holders);
}

const PresenceIndex::Held* PresenceIndex::heldOf(std::string_view id) const {
  const Entry* here = find(id);
  const Held* peer = PeerHeld(id);
  if (here) return peer ? nullptr : here;
  return peer;
}

bool PresenceIndex::entryConsistent(const Entry& entry) const {
  const auto& list = entry.list;
  for (const Held* held : list) {
    if (std::count(list.begin(), list.end(), held) != 1) return false;
    // The record the list points at is the one the tables have for its ID, and it knows the list.
    if (heldOf(held->id()) != held || !held->holders.contains(const_cast<Entry*>(&entry))) {
      return false;
    }
  }
  return true;
}

bool PresenceIndex::Consistent() const {
  std::size_t listed = 0, indexed = 0;
  for (const Entry* entry : lists_) {
    if (!entryConsistent(*entry)) return false;
    listed += entry->list.size();
    indexed += entry->holders.size();
  }
  for (const Held* held : peer_held_) {
    if (held->holders.empty() || lists_.contains(held->id())) return false;
    indexed += held->holders.size();
  }
  // Each list entry is in its ID's set (above), so equal totals leave no set member without one.
  return indexed == listed;
}

}  // namespace realtime
