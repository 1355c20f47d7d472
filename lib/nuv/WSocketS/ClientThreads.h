/// @file
/// TClientThreads: the worker threads of a server whose ClientThreads is above 0. The
/// server's thread accepts; each accepted handle goes to the next worker in turn, which
/// makes the client there, runs all its events and frees it (see TCustomWSocketServer).
///
/// Ownership: each worker is a component of its own thread and owns the clients it made,
/// so a client is created and freed on its thread and never through the server. The pool
/// keeps an index behind one lock, for the server's ClientCount, Client, IsClient,
/// Disconnect and the MaxClients count: an entry per connection handed to a worker and not
/// yet freed, in the order of the accepts, with the worker, the id and, once the worker has
/// made it, the client. Adding, removing, a place by number and the rank of an entry cost
/// O(log n); finding a client O(1).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <nuv/WSocket/TWSocket.h>
#include <nuv/WSocketS/WSocketClient.h>

namespace nuv {

class TCustomWSocketServer;
class TWSocketClient;
class TClientWorker;
using TWSocketClientClass = TWSocketClient* (*)(TComponent* owner);

/// What the server's thread hands a worker with each connection: the handle and what the
/// client gets of the server, read on the server's thread at the accept.
struct TClientHandOff {
  SOCKET handle = INVALID_SOCKET;
  std::uint64_t seq = 0;  // its place in the index
  int clientId = 0;
  TWSocketClientClass clientClass = nullptr;
  std::string name;
  TSharedText banner;
  TSharedText bannerTooBusy;
  int maxClients = 0;
  bool ssl = false;  // the client does the server's TLS handshake with sslContext
  std::shared_ptr<TSslContext> sslContext;
};

class TClientThreads {
 public:
  /// Starts count workers and returns once each has its window.
  TClientThreads(TCustomWSocketServer& server, int count);
  /// Stop().
  ~TClientThreads();
  TClientThreads(const TClientThreads&) = delete;
  TClientThreads& operator=(const TClientThreads&) = delete;

  /// Server's thread: gives the connection to the next worker; closes it when none takes it.
  void HandOff(std::unique_ptr<TClientHandOff> handOff);
  /// Frees every client on its own thread (no OnClientDisconnect) and joins the workers.
  /// Not from a worker.
  void Stop();

  /// The index, each call under the lock (any thread). Client is nil for a connection
  /// whose client is not made yet.
  /// @{
  int Count();
  TWSocketClient* Client(int index);
  bool Holds(const TObject* obj);
  /// @}
  /// From the client's own worker: at once. From another thread that is not a worker: at
  /// once too, the caller waiting while the worker does it (an exception of
  /// OnClientDisconnect comes back to the caller). From another worker: posted.
  /// @{
  void Disconnect(TWSocketClient* client);
  void DisconnectAll();
  /// @}

  // ---- for the workers ----------------------------------------------------------------
  void Note(std::uint64_t seq, TWSocketClient* client);
  void Forget(std::uint64_t seq);
  /// Entries accepted before this one and still there, and this one: what the count was
  /// when its turn came, had every client been made and greeted one after the other.
  int Rank(std::uint64_t seq);

 private:
  struct TWorker;
  struct TEntry {
    const TObject* client;
    int clientId;
    TClientWorker* worker;
  };
  // By seq, which grows with each accept, with each entry's rank among those left.
  using TIndex = __gnu_pbds::tree<std::uint64_t, TEntry, std::less<std::uint64_t>,
                                  __gnu_pbds::rb_tree_tag,
                                  __gnu_pbds::tree_order_statistics_node_update>;
  void Run(TWorker* w);
  TWorker* CallingWorker();
  TWorker* Find(const TClientWorker* worker);

  TCustomWSocketServer& server_;
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::size_t next_ = 0;    // the server's thread only
  std::uint64_t seq_ = 0;   // the server's thread only
  std::mutex lock_;  // guards index_ and byClient_
  TIndex index_;
  // The seq of each client made; a client's address is compared, never followed.
  std::unordered_map<const TObject*, std::uint64_t> byClient_;
};

}  // namespace nuv
