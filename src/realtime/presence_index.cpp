#include "realtime/presence_index.hpp"

#include <algorithm>

namespace realtime {

PresenceIndex::Entry& PresenceIndex::Register(const std::string& userID, Connection* conn) {
  auto [own, added] = lists_.try_emplace(userID);
  if (!added) Clear(*own);
  own->second.conn = conn;
  if (added && !peer_held_.empty()) {
    if (auto peer = peer_held_.find(userID); peer != peer_held_.end()) {
      moveHolders(peer->second, own->second.holders);
      peer_held_.erase(peer);
    }
  }
  return *own;
}

bool PresenceIndex::Add(Entry& owner, const std::string& heldID, Holders& heldSet) {
  if (!heldSet.insert(&owner)) return false;
  owner.second.push_back(heldID);
  owner.second.heldSets.push_back(&heldSet);
  return true;
}

bool PresenceIndex::AddAny(Entry& owner, const std::string& id) {
  if (auto local = lists_.find(id); local != lists_.end()) {
    return Add(owner, local->first, local->second.holders);
  }
  auto peer = peer_held_.try_emplace(id).first;
  return Add(owner, peer->first, peer->second);
}

bool PresenceIndex::Remove(Entry& owner, const Holders& heldSet) {
  auto& list = owner.second;
  // By the ID's set rather than by the ID: pointers, in a shorter array.
  auto at = std::find(list.heldSets.begin(), list.heldSets.end(), &heldSet);
  if (at == list.heldSets.end()) return false;
  list.erase(list.begin() + (at - list.heldSets.begin()));
  list.heldSets.erase(at);
  return true;
}

void PresenceIndex::Clear(Entry& owner) {
  auto& list = owner.second;
  // Every set is fetched into the cache first, then its members a batch at a time before any
  // is searched: fetches with nothing between them overlap their cache misses.
  for (Holders* heldSet : list.heldSets) __builtin_prefetch(heldSet);
  constexpr std::size_t kBatch = 16;
  for (std::size_t from = 0; from < list.size(); from += kBatch) {
    const std::size_t n = std::min(kBatch, list.size() - from);
    for (std::size_t i = 0; i < n; ++i) list.heldSets[from + i]->Prefetch();
    for (std::size_t i = 0; i < n; ++i) {
      Holders& heldSet = *list.heldSets[from + i];
      heldSet.erase(&owner);
      // An ID registered elsewhere is kept only while some list here holds it.
      if (heldSet.empty() && !peer_held_.empty()) {
        if (auto peer = peer_held_.find(list[from + i]);
            peer != peer_held_.end() && &peer->second == &heldSet) {
          peer_held_.erase(peer);
        }
      }
    }
  }
  list.clear();
  list.heldSets.clear();
}

void PresenceIndex::Detach(iterator own) {
  if (own == lists_.end()) return;
  Clear(*own);
  if (!own->second.holders.empty()) {
    moveHolders(own->second.holders, peer_held_.try_emplace(own->first).first->second);
  }
  lists_.erase(own);
}

PresenceIndex::Holders* PresenceIndex::PeerHolders(const std::string& id) {
  auto peer = peer_held_.find(id);
  return peer == peer_held_.end() ? nullptr : &peer->second;
}

std::vector<std::string> PresenceIndex::PeerIDs() const {
  std::vector<std::string> ids;
  ids.reserve(peer_held_.size());
  for (const auto& entry : peer_held_) ids.push_back(entry.first);
  return ids;
}

void PresenceIndex::moveHolders(Holders& from, Holders& to) {
  for (Entry* owner : from) {
    auto& sets = owner->second.heldSets;
    std::replace(sets.begin(), sets.end(), &from, &to);
  }
  to = std::move(from);
}

const PresenceIndex::Holders* PresenceIndex::setOf(const std::string& id) const {
  auto here = lists_.find(id);
  auto peer = peer_held_.find(id);
  if (here != lists_.end()) return peer == peer_held_.end() ? &here->second.holders : nullptr;
  return peer == peer_held_.end() ? nullptr : &peer->second;
}

bool PresenceIndex::entryConsistent(const Entry& entry) const {
  const auto& list = entry.second;
  if (list.heldSets.size() != list.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::count(list.begin(), list.end(), list[i]) != 1) return false;
    const Holders* heldSet = setOf(list[i]);
    if (heldSet == nullptr || list.heldSets[i] != heldSet ||
        !heldSet->contains(const_cast<Entry*>(&entry))) {
      return false;
    }
  }
  return true;
}

}  // namespace realtime
