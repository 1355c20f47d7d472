/// @file
/// TCustomWSocketServer: a listening socket that turns every accepted connection into a
/// client socket of its own (ClientClass), names and numbers it, greets or refuses it, and
/// frees it once the client's closed notice has been handled. TWSocketServer is the same
/// class under its published name.
///
/// The client list comes from ownership notifications alone: every component inserted
/// into the server is noted at its insertion and sorted out after its construction (a
/// component under construction cannot yet be asked what it is); removal notifications
/// take a client off the list, whoever destroys it. The list keeps the clients in the
/// order they came and finds one by its address, so accepting and freeing a client cost
/// the same however many are connected.
///
/// Thread rules (ClientThreads 0, the default): the accept, the events and the freeing of
/// clients run on the server's thread, which its clients share. Disconnect frees the client at once: never call it
/// from inside that client's own handlers (close it there; the notice frees it later).
///
/// Client threads (ClientThreads, set before Listen; 0 by default): with N above 0 the
/// first Listen starts N worker threads, each with its own message loop. The server's
/// thread still accepts, numbers the connection and takes the descriptor-shortage steps
/// below; the accepted handle then goes to the next worker in turn, which makes the client
/// there (ClientClass, owner the worker, Server() the server), and all of that client's
/// events run on that worker: OnClientCreate, OnClientConnect and OnClientDisconnect too,
/// so their handlers may run on several workers at once. What the client gets of the
/// server (Banner, BannerTooBusy, MaxClients, the name) is read at the accept; the events
/// and ClientClass are read on the workers, so set them before Listen. Clients get no
/// NuvLogger (a logger's component links belong to one thread); clients are MultiThreaded.
/// An exception escaping one of these events goes to the server's OnBgException on the
/// worker, and never aborts the listening socket from there.
/// - Ownership: each worker owns the clients it made and frees them on its own thread; the
///   server keeps an index of them behind a lock (no snapshot): an entry per connection
///   handed over and not yet freed, in the order of the accepts. ClientCount, Client and
///   IsClient read it from any thread, each call at one moment. ClientCount counts a
///   connection from its hand-over on; Client(i) is nil for one whose client is not made
///   yet, and between two calls workers add and free clients, so Client(i) may also be nil
///   below an earlier count. A pointer Client returns names a client of another thread
///   that may be freed at any time: compare it or pass it to Disconnect, never follow it
///   off that client's thread.
/// - MaxClients: a newcomer is refused when the connections accepted before it and still
///   there, and itself, are more than MaxClients, whichever workers hold them; so the first
///   MaxClients are served, as on one thread, and never more than MaxClients at once.
/// - Disconnect(client) and DisconnectAll from the server's thread (or any thread not a
///   worker) wait while each worker drops its clients (OnClientDisconnect with 10053 on
///   the worker, then the free); when they return, the clients are gone, connections
///   already handed over included. On a worker they drop that worker's own clients at once
///   and post the rest. A handler on a worker must therefore never wait for the server's
///   thread.
/// - Close stops accepting and leaves the clients served, as with no workers. Destroying the
///   server stops the workers first: each frees its clients on its own thread, without
///   OnClientDisconnect, and ends. A class derived from the server that overrides the
///   triggers calls StopClientThreads in its own destructor (the base's comes after the
///   overrides are gone).
///
/// TLS: with SslEnable on the server (and SslContext holding the certificate and key), each
/// client does the server's handshake from its adoption on; the listening socket itself
/// stays plain. OnClientConnect still fires at the accept; the greeting and whatever the
/// handlers send wait until the handshake is done, and a client whose handshake fails is
/// closed with the TLS error (OnClientDisconnect with it). A too-busy client is closed
/// before its handshake, so it gets no BannerTooBusy. The context is shared by the clients
/// on every worker thread.
///
/// Out of descriptors: a listening server holds two spare descriptors. When an accept
/// fails for lack of descriptors (or of buffers), the server lets them go, takes the
/// waiting connection and closes it, so that its peer hears at once and the notification
/// does not come straight back; the spares are taken again at the next notification, so
/// that the clean-up and the report run with room to spare. When even that accept fails,
/// the server stops accepting for AcceptRetryDelay ms and then asks again. The failure is
/// reported once per episode (through OnError or the background exception, with the
/// message of Accept); the episode ends with the next accept that succeeds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nuv/WSocket/TWSocket.h>
#include <nuv/WSocketS/WSocketClient.h>

namespace nuv {

class TClientThreads;
class TClientWorker;

using TWSocketClientCreateEvent = TNuvEvent<void(TObject* Sender, TWSocketClient* Client)>;
using TWSocketClientConnectEvent =
    TNuvEvent<void(TObject* Sender, TWSocketClient* Client, WORD Error)>;

/// The class of the clients a server creates: a factory for TWSocketClient or a descendant,
/// called with the server as owner.
using TWSocketClientClass = TWSocketClient* (*)(TComponent* owner);
template <class T>
TWSocketClient* NewWSocketClient(TComponent* owner) {
  return new T(owner);
}

/// Client numbers run from 1 to this value, then start again at 1.
inline constexpr int MaxClientNumber = 0x7FFFFF;

/// Milliseconds a server out of descriptors waits before it accepts again.
inline constexpr UINT AcceptRetryDelay = 100;

/// The client-closed notice: lParam the client object (compared, never followed, until the
/// server has found it in its list), wParam the error in its low 16 bits and the client's
/// id above them.
inline WPARAM ClientClosedWParam(WORD error, int clientId) {
  return static_cast<WPARAM>(error) | (static_cast<WPARAM>(static_cast<unsigned>(clientId)) << 16);
}
inline LPARAM ClientClosedLParam(TWSocketClient* client) {
  return reinterpret_cast<LPARAM>(static_cast<TComponent*>(client));
}

/// @copydoc nuv/WSocketS/WSocketServer.h
class TCustomWSocketServer : public TWSocket {
 public:
  explicit TCustomWSocketServer(TComponent* owner);
  /// Frees the clients still connected, without OnClientDisconnect.
  ~TCustomWSocketServer() override;
  const char* ClassName() const override { return "TCustomWSocketServer"; }

  // ---- virtual operations added, in slot order -----------------------------------------
 protected:
  virtual void TriggerClientCreate(TWSocketClient* client);
  virtual void TriggerClientConnect(TWSocketClient* client, WORD error);
  virtual void TriggerClientDisconnect(TWSocketClient* client, WORD error);

 public:
  virtual int ClientCount();
  /// The client at index, or nil outside 0 .. ClientCount - 1.
  virtual TWSocketClient* Client(int index);

 protected:
  virtual void WMClientClosed(TMessage& msg);

 public:
  /// Drops the client now: OnClientDisconnect with 10053, then the client is freed.
  virtual int Disconnect(TWSocketClient* client);
  virtual int DisconnectAll();

  bool IsClient(const TObject* obj);

  // ---- overrides ------------------------------------------------------------------------
  void WndProc(TMessage& msg) override;
  int MsgHandlersCount() override;
  void AllocateMsgHandlers() override;
  void FreeMsgHandlers() override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void TriggerSessionAvailable(WORD errCode) override;
  void TriggerChangeState(TSocketState oldState, TSocketState newState) override;
  /// Holds back a report of Accept that says descriptors or buffers ran out, while the
  /// accept of a new client runs.
  void RaiseException(const std::string& msg) override;

 public:
  // ---- properties -------------------------------------------------------------------------
  TWSocketClientClass ClientClass() const { return clientClass_; }
  void SetClientClass(TWSocketClientClass value) { clientClass_ = value; }
  const std::string& Banner() const { return banner_; }
  void SetBanner(const std::string& value) { banner_ = value; }
  const std::string& BannerTooBusy() const { return bannerTooBusy_; }
  void SetBannerTooBusy(const std::string& value) { bannerTooBusy_ = value; }
  /// 0: no limit.
  /// @{
  int MaxClients() const { return maxClients_; }
  void SetMaxClients(int value) { maxClients_ = value; }
  /// @}
  int ClientNumber() const { return clientNumber_; }
  UINT MsgClientClosed() const { return msgClientClosed_; }
  /// Worker threads for the clients; 0 (the default): every client on the server's thread.
  /// Read when listening starts them; refused while they run.
  /// @{
  int ClientThreads() const { return clientThreads_; }
  void SetClientThreads(int n);
  /// @}
  /// Stops the worker threads, each freeing its clients without OnClientDisconnect; the
  /// next Listen starts new ones (until then, what is accepted stays on the server's
  /// thread). Server's thread only.
  void StopClientThreads();

  TWSocketClientConnectEvent OnClientDisconnect;
  TWSocketClientConnectEvent OnClientConnect;
  TWSocketClientCreateEvent OnClientCreate;

 protected:
  /// Moves the components inserted since the last call into the list when they are clients.
  void SortInserted();
  bool Holds(const TComponent* component);
  void FreeClient(TComponent* client);
  void FreeUnconnected(TComponent* client);
  /// The accept with worker threads: the handle goes to the next worker.
  void HandOffConnection();
  /// After an accept that yielded no handle: the report of a descriptor shortage, once an
  /// episode.
  void ReportShortage();
  /// Steps taken when no client could be made: the waiting connection is taken and closed.
  void RefuseConnection(TComponent* client);
  /// The connection for a new client, or INVALID_SOCKET: after a reported failure, or when
  /// descriptors ran out (then shortage_ holds the report not yet made).
  SOCKET AcceptClientHandle();
  /// The spare descriptors: taken while there is room, let go when they are needed.
  /// @{
  void TakeSpares();
  void ReleaseSpares();
  /// @}
  /// Stops accepting for AcceptRetryDelay ms.
  void StartAcceptPause();
  void StopAcceptPause();
  /// Banner and BannerTooBusy as texts their clients share.
  /// @{
  const TSharedText& SharedBanner() { return Shared(sharedBanner_, banner_); }
  const TSharedText& SharedBannerTooBusy() { return Shared(sharedTooBusy_, bannerTooBusy_); }
  /// @}
  static const TSharedText& Shared(TSharedText& shared, const std::string& text);
  static void AcceptPauseOver(HWND wnd, UINT msg, UINT_PTR id, DWORD time);

  TWSocketClientClass clientClass_ = &NewWSocketClient<TWSocketClient>;
  /// The TWSocketClients, by their address as objects: a notice's client is looked up
  /// before it is known to be alive.
  std::unique_ptr<TPtrOrder<TObject>> clientList_;
  int clientNumber_ = 0;
  UINT msgClientClosed_ = 0;
  std::string banner_;
  std::string bannerTooBusy_;
  int maxClients_ = 0;

 private:
  std::vector<TComponent*> inserted_;
  std::vector<TComponent*> sorting_;  // SortInserted's, kept for its room
  TSharedText sharedBanner_;   // made again when banner_ has changed
  TSharedText sharedTooBusy_;  // the same of bannerTooBusy_
  bool creatingClient_ = false;
  // Two: one for the connection to be closed, and room for what follows it (the failed
  // client's destruction, the report and its handlers: a log file to open, or a checking
  // tool's pipe; the undefined-behaviour sanitizer opens one to check an object's type).
  int spares_[2] = {-1, -1};
  bool holdShortage_ = false;      // while Accept runs for a new client
  std::string shortage_;           // the report held back
  bool outOfDescriptors_ = false;  // an episode: reported, no accept has succeeded since
  HWND pauseWnd_ = 0;              // the window of the pause timer, 0 when not pausing
  int clientThreads_ = 0;
  std::unique_ptr<TClientThreads> threads_;  // while the workers run

  friend class TClientWorker;  // raises the client events on its thread
};

class TWSocketServer : public TCustomWSocketServer {
 public:
  using TCustomWSocketServer::TCustomWSocketServer;
  ~TWSocketServer() override { StopClientThreads(); }
  const char* ClassName() const override { return "TWSocketServer"; }
};

}  // namespace nuv
