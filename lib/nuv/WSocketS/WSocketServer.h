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
/// Thread rules: the accept, the events and the freeing of clients run on the server's
/// thread, which its clients share. Disconnect frees the client at once: never call it
/// from inside that client's own handlers (close it there; the notice frees it later).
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

  TWSocketClientConnectEvent OnClientDisconnect;
  TWSocketClientConnectEvent OnClientConnect;
  TWSocketClientCreateEvent OnClientCreate;

 protected:
  /// Moves the components inserted since the last call into the list when they are clients.
  void SortInserted();
  bool Holds(const TComponent* component);
  void FreeClient(TComponent* client);
  void FreeUnconnected(TComponent* client);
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
  bool creatingClient_ = false;
  // Two: one for the connection to be closed, and room for what follows it (the failed
  // client's destruction, the report and its handlers: a log file to open, or a checking
  // tool's pipe; the undefined-behaviour sanitizer opens one to check an object's type).
  int spares_[2] = {-1, -1};
  bool holdShortage_ = false;      // while Accept runs for a new client
  std::string shortage_;           // the report held back
  bool outOfDescriptors_ = false;  // an episode: reported, no accept has succeeded since
  HWND pauseWnd_ = 0;              // the window of the pause timer, 0 when not pausing
};

class TWSocketServer : public TCustomWSocketServer {
 public:
  using TCustomWSocketServer::TCustomWSocketServer;
  const char* ClassName() const override { return "TWSocketServer"; }
};

}  // namespace nuv
