#pragma once

// The presence index: every registered user's online-friends list, and its reverse, the lists
// that hold each ID (the IDs registered here in their entries, those registered on other relays
// in a table of their own). The manager keeps it under its lock; nothing here waits or writes to
// a connection, so each call is one step. Only used from the io_context's one thread.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "realtime/connection.hpp"
#include "realtime/holder_set.hpp"

namespace realtime {

class PresenceIndex {
 public:
  struct OnlineList;
  using Entry = std::pair<const std::string, OnlineList>;
  // The lists that hold one user, as their entries in the table. Contiguous: with a million
  // users online every node of a node-based set is a cache miss of its own.
  using Holders = HolderSet<Entry>;

  // A user's online-friends list (the vector itself), kept with what the operations on the user
  // need next, so that one lookup of the user reaches all of it: with a million users online
  // each further lookup is a cache miss or more.
  struct OnlineList : std::vector<std::string> {
    // The lists that hold this user: the user's part of the reverse index.
    Holders holders;
    // For each ID of the list, at the same position, the holder set of that ID (the `holders` of
    // its entry here, or its set among the peers'), so that emptying the list looks nothing up.
    std::vector<Holders*> heldSets;
    // The user's connection, owned by the manager's connection table; null once it has left it.
    Connection* conn = nullptr;
  };

  // Node-based: the lists point at the entries' holder sets.
  using Table = std::unordered_map<std::string, OnlineList>;
  using iterator = Table::iterator;
  using const_iterator = Table::const_iterator;

  iterator find(const std::string& id) { return lists_.find(id); }
  const_iterator find(const std::string& id) const { return lists_.find(id); }
  iterator end() { return lists_.end(); }
  const_iterator begin() const { return lists_.begin(); }
  const_iterator end() const { return lists_.end(); }
  bool contains(const std::string& id) const { return lists_.contains(id); }
  std::size_t size() const { return lists_.size(); }
  bool empty() const { return lists_.empty(); }

  // The entry of `userID`, registering on `conn`: a new one takes over the holders that lists
  // gave the user while it was registered on another relay; an existing one (the index points
  // at it) keeps its holders and has its list emptied.
  Entry& Register(const std::string& userID, Connection* conn);
  // The entry goes; the caller has emptied its list and every list holding it.
  void Erase(iterator own) { lists_.erase(own); }

  // Appends `heldID` to the list of `owner` unless the list holds it already; `heldSet` is the
  // ID's holder set. True when it was appended.
  bool Add(Entry& owner, const std::string& heldID, Holders& heldSet);
  // Appends `id` to `owner`'s list whether or not `id` is registered here (cluster mode).
  bool AddAny(Entry& owner, const std::string& id);
  // Takes the ID whose holder set is `heldSet` out of `owner`'s list; true when it was there.
  bool Remove(Entry& owner, const Holders& heldSet);
  // Empties the list of `owner` and takes it out of the reverse index.
  void Clear(Entry& owner);
  // `own` leaves the table while other lists keep holding its ID, now as one registered
  // elsewhere.
  void Detach(iterator own);

  // Cluster mode: the holder set of an ID registered on another relay, or null.
  Holders* PeerHolders(const std::string& id);
  void ErasePeer(const std::string& id) { peer_held_.erase(id); }
  // The IDs that lists hold as registered on other relays.
  std::vector<std::string> PeerIDs() const;

  // True when the reverse index matches the lists exactly, no list holds an ID twice or one
  // registered nowhere, and each entry's connection is `connOf` its ID. Walks everything.
  template <class ConnOf>
  bool Consistent(ConnOf connOf) const;

 private:
  // Moves the holder set of one ID from `from` to `to` and points its lists at the new place.
  static void moveHolders(Holders& from, Holders& to);
  // The holder set that the lists point at for `id`: in its entry, or among the peers' (never
  // both, never neither); null when that does not hold.
  const Holders* setOf(const std::string& id) const;
  bool entryConsistent(const Entry& entry) const;

  Table lists_;
  // Cluster mode: the IDs that lists hold but that are registered on other relays, with their
  // holder sets (the rest of the reverse index; empty on a single relay). Node-based, since the
  // lists point at the sets.
  std::unordered_map<std::string, Holders> peer_held_;
};

template <class ConnOf>
bool PresenceIndex::Consistent(ConnOf connOf) const {
  std::size_t listed = 0, indexed = 0;
  for (const auto& entry : lists_) {
    if (entry.second.conn != connOf(entry.first) || !entryConsistent(entry)) return false;
    listed += entry.second.size();
    indexed += entry.second.holders.size();
  }
  for (const auto& [id, holding] : peer_held_) {
    if (holding.empty() || lists_.contains(id)) return false;
    indexed += holding.size();
  }
  // Each list entry is in its ID's set (above), so equal totals leave no set member without one.
  return indexed == listed;
}

}  // namespace realtime
