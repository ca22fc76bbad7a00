#pragma once

// The presence index: every registered user's entry (its connection and online-friends list),
// and the reverse of the lists, the lists that hold each ID (the IDs registered here in their
// entries, those registered on other relays in a table of their own). The manager keeps it under
// its lock; nothing here waits or writes to a connection, so each call is one step. Only used
// from the io_context's one thread.

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/connection.hpp"
#include "realtime/holder_set.hpp"

namespace realtime {

class PresenceIndex {
 public:
  struct Entry;
  // The lists that hold one ID, as their entries. Contiguous: with a million users online every
  // node of a node-based set is a cache miss of its own.
  using Holders = HolderSet<Entry>;

  // One ID that lists hold, with the lists that hold it. A list names its IDs by these, so that
  // it keeps 8 bytes per ID rather than a copy of the ID, and emptying it looks nothing up.
  // The ID's bytes follow the record in its own block (made by `newHeld`/`newEntry`, freed by
  // `destroy`): in cluster mode each user here holds ~10 of these, and a string of its own
  // would add 32 bytes, or a second block for a long ID.
  struct Held {
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    std::string_view id() const;

    // The two members below live in the set's padding: a record of an ID of up to 8 bytes is
    // then 24 bytes, one 32-byte chunk.
    [[no_unique_address]] Holders holders;

   protected:
    friend class PresenceIndex;
    Held(std::size_t idSize, bool entry)
        : entry_(entry), id_size_(static_cast<std::uint32_t>(idSize)) {}
    ~Held() = default;

   private:
    // Where the ID's bytes start: after an entry's members, or after this record's.
    bool entry_;
    std::uint32_t id_size_;
  };
  static_assert(sizeof(Held) == sizeof(Holders), "the record's members fit in the set's padding");

  // A registered user: its ID and holders, what the operations on the user need next, so that
  // one lookup of the user reaches all of it (with a million users online each further lookup
  // is a cache miss or more).
  struct Entry : Held {
    // The online-friends list, in order of addition: registered IDs only, each at most once.
    std::vector<Held*> list;
    // The registered connection; null while the user leaves (its entry still in place for the
    // notices).
    std::shared_ptr<Connection> conn;

   private:
    friend class PresenceIndex;
    explicit Entry(std::size_t idSize) : Held(idSize, true) {}
    ~Entry() = default;
  };

  PresenceIndex() = default;
  PresenceIndex(const PresenceIndex&) = delete;
  PresenceIndex& operator=(const PresenceIndex&) = delete;
  ~PresenceIndex();

  // The entry of `id`, or null.
  Entry* find(std::string_view id) const {
    auto at = lists_.find(id);
    return at == lists_.end() ? nullptr : *at;
  }
  bool contains(std::string_view id) const { return lists_.contains(id); }
  std::size_t size() const { return lists_.size(); }
  bool empty() const { return lists_.empty(); }
  // Every entry, in no order.
  template <class F>
  void ForEach(F f) const {
    for (Entry* entry : lists_) f(*entry);
  }

  // The entry of `userID`, registering `conn`: a new one takes over the holders that lists gave
  // the user while it was registered on another relay; an existing one (the lists point at it)
  // keeps its holders and has its list emptied.
  Entry& Register(std::string_view userID, std::shared_ptr<Connection> conn);
  // The entry goes; the caller has emptied its list and every list holding it.
  void Erase(Entry& own);

  // Appends `held` to the list of `owner` unless the list holds it already. True when appended.
  bool Add(Entry& owner, Held& held);
  // Appends `id` to `owner`'s list whether or not `id` is registered here (cluster mode).
  bool AddAny(Entry& owner, std::string_view id);
  // Takes `held` out of `owner`'s list; true when it was there.
  bool Remove(Entry& owner, const Held& held);
  // Empties the list of `owner` and takes it out of the reverse index.
  void Clear(Entry& owner);
  // `own` (null: nothing) leaves the table while other lists keep holding its ID, now as one
  // registered elsewhere.
  void Detach(Entry* own);

  // Cluster mode: an ID registered on another relay that lists here hold, or null.
  Held* PeerHeld(std::string_view id) const {
    auto at = peer_held_.find(id);
    return at == peer_held_.end() ? nullptr : *at;
  }
  void ErasePeer(std::string_view id);
  // The IDs that lists hold as registered on other relays.
  std::vector<std::string> PeerIDs() const;

  // True when the reverse index matches the lists exactly, and no list holds an ID twice or one
  // registered nowhere. Walks everything.
  bool Consistent() const;

 private:
  // Open addressing over the records, which stay where they were made: lists and holder sets
  // point at them. The hash is the ID's, and the ID is looked up without a record.
  template <class T>
  struct ById {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    std::size_t operator()(const T* r) const { return (*this)(r->id()); }
    bool operator()(const T* a, const T* b) const { return a->id() == b->id(); }
    bool operator()(std::string_view id, const T* r) const { return id == r->id(); }
    bool operator()(const T* r, std::string_view id) const { return id == r->id(); }
  };
  template <class T>
  using Table = boost::unordered_flat_set<T*, ById<T>, ById<T>>;

  // The records with their IDs in one block each; `destroy` frees either kind.
  static Held* newHeld(std::string_view id);
  static Entry* newEntry(std::string_view id);
  static void destroy(Held* record);

  // Moves the holders of one ID from `from` to `to` and points their lists at the new place.
  static void moveHolders(Held& from, Held& to);
  // The record that the lists point at for `id`: its entry, or one among the peers' (never
  // both, never neither); null when that does not hold.
  const Held* heldOf(std::string_view id) const;
  bool entryConsistent(const Entry& entry) const;

  Table<Entry> lists_;
  // Cluster mode: the IDs that lists hold but that are registered on other relays, with their
  // holders (the rest of the reverse index; empty on a single relay).
  Table<Held> peer_held_;
};

inline std::string_view PresenceIndex::Held::id() const {
  const std::size_t at = entry_ ? sizeof(Entry) : sizeof(Held);
  return {reinterpret_cast<const char*>(this) + at, id_size_};
}

}  // namespace realtime
