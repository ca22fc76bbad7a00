// A small CorvaneService for trying the relay locally. Who follows whom and every stored
// message live in one SQLite file.
//
//   demo-backend [--port N] [--db PATH] [--seed FILE]   serve (default port 5001)
//   demo-backend [--db PATH] follow FOLLOWER FOLLOWEE    add one pair and exit
//
// A seed file holds "follower followee" lines; blank lines and lines starting with # are
// skipped.

#include <grpcpp/grpcpp.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Chat.grpc.pb.h"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace {

// Owns the SQLite handle and puts every query behind one mutex, since gRPC may run handlers on
// several threads at once. Copying is disabled because two copies would close the same handle.
class Store {
 public:
  explicit Store(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      support::Fatalf("cannot open database %s: %s", path, sqlite3_errmsg(db_));
    }
    // Waits up to two seconds for a lock held by another process, such as a "follow" command run
    // while the server has the same file open, before reporting the database as busy.
    sqlite3_busy_timeout(db_, 2000);
    // IF NOT EXISTS lets an existing file be opened again with its rows kept. The primary key on
    // the pair is what makes a repeated follow detectable.
    const char* schema =
        "CREATE TABLE IF NOT EXISTS follows ("
        "  follower TEXT NOT NULL, followee TEXT NOT NULL, PRIMARY KEY (follower, followee));"
        "CREATE TABLE IF NOT EXISTS messages ("
        "  id INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT NOT NULL, receiver TEXT NOT NULL,"
        "  content TEXT NOT NULL,"
        "  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now')));";
    char* err = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &err) != SQLITE_OK) {
      // The text is copied before sqlite3_free releases SQLite's own buffer.
      std::string text = err ? err : "unknown error";
      sqlite3_free(err);
      support::Fatalf("cannot create tables in %s: %s", path, text);
    }
  }
  ~Store() { sqlite3_close(db_); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adding a pair that is already stored succeeds and changes nothing, so the pair keeps its rowid
  // and its place in the lists below.
  bool Follow(const std::string& follower, const std::string& followee) {
    return Run("INSERT OR IGNORE INTO follows (follower, followee) VALUES (?1, ?2)",
               {follower, followee}, nullptr);
  }

  // In the order the pairs were added.
  bool Following(const std::string& user, std::vector<std::string>* out) {
    return Run("SELECT followee FROM follows WHERE follower = ?1 ORDER BY rowid", {user}, out);
  }
  bool Followers(const std::string& user, std::vector<std::string>* out) {
    return Run("SELECT follower FROM follows WHERE followee = ?1 ORDER BY rowid", {user}, out);
  }

  bool AddMessage(const std::string& sender, const std::string& receiver,
                  const std::string& content) {
    return Run("INSERT INTO messages (sender, receiver, content) VALUES (?1, ?2, ?3)",
               {sender, receiver, content}, nullptr);
  }

  std::string LastError() {
    // The message belongs to the connection and a later call may overwrite it, so it is copied
    // while the lock is held.
    std::lock_guard<std::mutex> g(mu_);
    return sqlite3_errmsg(db_);
  }

 private:
  // Runs one statement with bound text values; collects the first column of each row.
  bool Run(const char* sql, const std::vector<std::string>& values,
           std::vector<std::string>* rows) {
    std::lock_guard<std::mutex> g(mu_);
    sqlite3_stmt* stmt = nullptr;
    // A statement that fails to compile leaves stmt null, so there is nothing to finalize on this
    // path.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      // SQL parameters count from 1, so values[0] fills ?1. Passing the byte length keeps any zero
      // bytes in the text, and SQLITE_TRANSIENT makes SQLite take its own copy.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                        static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (rows) {
        // The text is fetched before its length, because sqlite3_column_bytes then counts the
        // bytes of that UTF-8 form. A NULL column becomes an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        rows->emplace_back(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
    // The loop ends on SQLITE_DONE or on an error. After an error, rows may already hold part of
    // the result, so callers must check the return value before using it.
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// Protobuf refuses a string field that is not UTF-8, on both sides: an ID that is not UTF-8 must
// never be stored, nor answered if an older database holds one.
bool IsStorableID(const std::string& id) { return support::utf8::Valid(id); }

// Adds one pair, or ends the process with a message saying why not.
void FollowOrFail(Store& store, const std::string& follower, const std::string& followee,
                  const std::string& where) {
  for (const auto* id : {&follower, &followee}) {
    if (!IsStorableID(*id)) support::Fatalf("%suser ID \"%s\" is not valid UTF-8", where, *id);
  }
  if (!store.Follow(follower, followee)) {
    support::Fatalf("cannot store %s -> %s: %s", follower, followee, store.LastError());
  }
}

// Formats IDs for the log: a and b give "[a b]", and no IDs give "[]".
std::string Joined(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

class Service final : public CorvaneService::Service {
 public:
  explicit Service(Store* store) : store_(store) {}

  grpc::Status GetUserFollowingFollowers(grpc::ServerContext*, const UserID* req,
                                         UsersIDsListResponse* resp) override {
    std::vector<std::string> following, followers;
    if (!store_->Following(req->userid(), &following) ||
        !store_->Followers(req->userid(), &followers)) {
      return Failed("GetUserFollowingFollowers");
    }
    // The reply has no labels, only positions: the first list holds whom the user follows, the
    // second the followers. Both are added even when empty, so the positions hold.
    for (auto* ids : {&following, &followers}) {
      auto* list = resp->add_useridslists();
      // Bad IDs are removed from the vectors themselves, so the log line below shows exactly the
      // IDs that were sent.
      std::erase_if(*ids, [&](const std::string& id) {
        if (IsStorableID(id)) return false;
        support::Logf("GetUserFollowingFollowers %s: skipping stored ID \"%s\", not valid UTF-8",
                      req->userid(), id);
        return true;
      });
      for (const auto& id : *ids) list->add_useridslist(id);
    }
    support::Logf("GetUserFollowingFollowers %s: following %s, followers %s", req->userid(),
                  Joined(following), Joined(followers));
    return grpc::Status::OK;
  }

  grpc::Status SendMessage(grpc::ServerContext*, const MessageRequest* req,
                           MessageResponse* resp) override {
    // The reply says "stored" only after the insert has finished; the database fills in the id and
    // the time.
    if (!store_->AddMessage(req->sender(), req->receiver(), req->content())) {
      return Failed("SendMessage");
    }
    support::Logf("SendMessage from %s to %s: %s", req->sender(), req->receiver(), req->content());
    resp->set_message("stored");
    return grpc::Status::OK;
  }

 private:
  grpc::Status Failed(const char* method) {
    std::string err = store_->LastError();
    support::Logf("%s failed: %s", method, err);
    return grpc::Status(grpc::StatusCode::INTERNAL, err);
  }

  // Not owned; the Store must outlive the service, which main ensures by creating it first.
  Store* store_;
};

void Seed(Store& store, const std::string& path) {
  std::ifstream in(path);
  if (!in) support::Fatalf("cannot read seed file %s", path);
  std::string line;
  int number = 0, pairs = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string follower, followee, extra;
    // A successful read gives at least one character, so follower[0] exists. Blank lines fail the
    // read and are skipped.
    if (!(fields >> follower) || follower[0] == '#') continue;
    // Exactly two fields are required, so a comment after a pair, as in "a b # note", is an error.
    if (!(fields >> followee) || (fields >> extra)) {
      support::Fatalf("%s line %s: expected \"follower followee\"", path, std::to_string(number));
    }
    FollowOrFail(store, follower, followee, path + " line " + std::to_string(number) + ": ");
    ++pairs;
  }
  support::Logf("seeded %s pairs from %s", std::to_string(pairs), path);
}

[[noreturn]] void Usage() {
  support::Fatalf(
      "usage: demo-backend [--port N] [--db PATH] [--seed FILE] | [--db PATH] follow A B");
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "5001", db = "demo-backend.db", seed;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without a value, fails this test and falls through to the usage
    // message.
    if ((arg == "--port" || arg == "--db" || arg == "--seed") && i + 1 < argc) {
      (arg == "--port" ? port : arg == "--db" ? db : seed) = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      Usage();
    } else {
      words.push_back(arg);
    }
  }

  Store store(db);
  if (!words.empty()) {
    if (words.size() != 3 || words[0] != "follow") Usage();
    FollowOrFail(store, words[1], words[2], "follow: ");
    support::Logf("%s now follows %s", words[1], words[2]);
    return 0;
  }
  // Seeding finishes before the server starts, so the first request already sees every pair.
  if (!seed.empty()) Seed(store, seed);

  Service service(&store);
  grpc::ServerBuilder builder;
  // A stale server must never silently share the port with this one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Every address that "localhost" names, so the relay reaches it whichever it tries first.
  const std::string address = "localhost:" + port;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) support::Fatalf("demo-backend cannot listen on %s", address);
  support::Logf("demo-backend listening on %s, database %s", address, db);
  // Blocks here while gRPC runs the handlers on its own threads.
  server->Wait();
  return 0;
}
