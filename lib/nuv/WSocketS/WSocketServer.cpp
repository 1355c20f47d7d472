// TCustomWSocketServer: the client list, accepting a connection into a new client, the
// closed notice, Disconnect and the destructor.
#include <nuv/WSocketS/WSocketServer.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include <nuv/WSocket/WSocketBinding.h>
#include <nuv/WSocketS/ClientThreads.h>

namespace nuv {

TCustomWSocketServer::TCustomWSocketServer(TComponent* owner) : TWSocket(owner) {
  // The socket's constructor reserved its own numbers only: take the window again, now
  // with MsgClientClosed among them.
  DeallocateSocketHWnd();
  AllocateSocketHWnd();
  clientList_ = std::make_unique<TPtrOrder<TObject>>();
  clientClass_ = &NewWSocketClient<TWSocketClient>;
  banner_ = "Welcome to Quorvane NUV Ombrix";
  bannerTooBusy_ = "Sorry, too many clients";
}

TCustomWSocketServer::~TCustomWSocketServer() {
  StopClientThreads();
  SortInserted();
  for (int i = ClientCount() - 1; i >= 0; --i) {
    if (i >= clientList_->Count()) continue;  // a client's destruction took others with it
    delete static_cast<TWSocketClient*>(clientList_->At(i));
  }
  clientList_.reset();
  inserted_.clear();
  // Our overrides (FreeMsgHandlers among them) must still run for the close and the release.
  DestroySocket();
  FinalCleanup(true);
  ReleaseSpares();
}

// ---- message numbers -------------------------------------------------------------------

int TCustomWSocketServer::MsgHandlersCount() { return TWSocket::MsgHandlersCount() + 1; }

void TCustomWSocketServer::AllocateMsgHandlers() {
  TWSocket::AllocateMsgHandlers();
  msgClientClosed_ = wndHandler_->AllocateMsgHandler(this);
}

void TCustomWSocketServer::FreeMsgHandlers() {
  StopAcceptPause();  // its timer is on the window that goes
  if (wndHandler_ != nullptr) wndHandler_->FreeMsgHandler(msgClientClosed_);
  TWSocket::FreeMsgHandlers();
}

void TCustomWSocketServer::WndProc(TMessage& msg) {
  if (msg.Msg != msgClientClosed_) {
    TWSocket::WndProc(msg);
    return;
  }
  try {
    WMClientClosed(msg);
  } catch (Exception& e) {
    HandleBackGroundException(e);
  }
}

// ---- the client list ------------------------------------------------------------------------

void TCustomWSocketServer::Notification(TComponent* component, TOperation operation) {
  TWSocket::Notification(component, operation);
  if (!clientList_ || component == nullptr) return;
  if (operation == TOperation::opInsert) {
    // Our owner's other components are announced to us too; only our own count.
    if (component->Owner() == this) inserted_.push_back(component);
    return;
  }
  clientList_->Remove(component);
  // Noted components are sorted out at once after an accept: the few left are the newest.
  auto it = std::find(inserted_.rbegin(), inserted_.rend(), component);
  if (it != inserted_.rend()) inserted_.erase(std::next(it).base());
}

void TCustomWSocketServer::SortInserted() {
  // While our accept builds a client, what was inserted may still be under construction.
  if (inserted_.empty() || creatingClient_ || !clientList_) return;
  sorting_.clear();
  sorting_.swap(inserted_);
  for (TComponent* c : sorting_) {
    if (auto* client = dynamic_cast<TWSocketClient*>(c)) clientList_->Add(client);
  }
  sorting_.clear();
}

bool TCustomWSocketServer::Holds(const TComponent* component) {
  SortInserted();
  const TObject* object = component;
  return clientList_ && clientList_->Contains(object);
}

int TCustomWSocketServer::ClientCount() {
  if (threads_) return threads_->Count();
  SortInserted();
  return clientList_ ? clientList_->Count() : 0;
}

TWSocketClient* TCustomWSocketServer::Client(int index) {
  if (threads_) return threads_->Client(index);
  if (index < 0 || index >= ClientCount()) return nullptr;
  return static_cast<TWSocketClient*>(clientList_->At(index));
}

bool TCustomWSocketServer::IsClient(const TObject* obj) {
  if (threads_) return threads_->Holds(obj);
  SortInserted();
  return clientList_ && clientList_->Contains(obj);
}

void TCustomWSocketServer::FreeClient(TComponent* client) {
  // A handler may have freed it already (Disconnect from OnClientDisconnect).
  if (Holds(client)) delete client;
}

void TCustomWSocketServer::FreeUnconnected(TComponent* component) {
  if (!Holds(component)) return;
  auto* client = static_cast<TWSocketClient*>(component);
  // A handle the client took without making it a connection is ours to close.
  if (client->State() == wsClosed && client->HSocket() != INVALID_SOCKET)
    WSocket_Guarded_closesocket(client->HSocket());
  delete client;
}

// ---- events -------------------------------------------------------------------------------

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient* client) {
  if (OnClientCreate) OnClientCreate(this, client);
}

void TCustomWSocketServer::TriggerClientConnect(TWSocketClient* client, WORD error) {
  if (OnClientConnect) OnClientConnect(this, client, error);
}

void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient* client, WORD error) {
  if (OnClientDisconnect) OnClientDisconnect(this, client, error);
}

// ---- accepting ------------------------------------------------------------------------------

void TCustomWSocketServer::RefuseConnection(TComponent* client) {
  try {
    const SOCKET h = Accept();
    if (h != INVALID_SOCKET) WSocket_Guarded_closesocket(h);
  } catch (...) {
  }
  try {
    if (client != nullptr) FreeUnconnected(client);
  } catch (...) {
  }
}

void TCustomWSocketServer::TriggerSessionAvailable(WORD errCode) {
  TWSocket::TriggerSessionAvailable(errCode);
  if (errCode != 0) return;
  // Out of descriptors: the pause's timer asks for the notification again.
  if (pauseWnd_ != 0) return;
  TakeSpares();
  if (clientNumber_ >= MaxClientNumber) clientNumber_ = 0;
  ++clientNumber_;
  if (threads_) {
    HandOffConnection();
    return;
  }

  TWSocketClient* client = nullptr;
  TComponent* made = nullptr;  // for identity checks once handlers have run
  try {
    creatingClient_ = true;
    client = clientClass_(this);
    made = client;
    creatingClient_ = false;
    SortInserted();
    client->SetClientId(clientNumber_);
    TriggerClientCreate(client);
  } catch (...) {
    creatingClient_ = false;
    RefuseConnection(made);
    throw;
  }

  client->SetName(Name() + "Client" + std::to_string(clientNumber_));
  client->SetBanner(SharedBanner());
  client->SetServer(this);
  client->SetNuvLogger(NuvLogger());
  if (SslEnable()) client->SetServerSsl(SslContext());

  SOCKET h = INVALID_SOCKET;
  try {
    h = AcceptClientHandle();
    // Without a connection Dup would only add a report of its own: Accept has reported
    // why (through OnError), or descriptors ran out (reported below, once an episode).
    if (h != INVALID_SOCKET) client->Dup(h);
  } catch (...) {
    FreeUnconnected(made);
    throw;
  }
  if (h == INVALID_SOCKET) {
    FreeUnconnected(made);
    ReportShortage();
    return;
  }
  // A failure reported through OnError leaves a client without a connection: free it
  // rather than keep it in the list for ever.
  if (Holds(made) && client->State() != wsConnected && !client->SessionClosedFlag()) {
    FreeUnconnected(made);
    return;
  }

  TriggerClientConnect(client, errCode);
  if (!Holds(made) || client->State() != wsConnected) return;
  if (maxClients_ > 0 && maxClients_ < ClientCount()) {
    client->SetBanner(SharedBannerTooBusy());
    client->SendBanner();
    client->Close();
  } else {
    client->SendBanner();
  }
}

void TCustomWSocketServer::HandOffConnection() {
  auto handOff = std::make_unique<TClientHandOff>();
  handOff->clientId = clientNumber_;
  handOff->clientClass = clientClass_;
  handOff->name = Name() + "Client" + std::to_string(clientNumber_);
  handOff->banner = SharedBanner();
  handOff->bannerTooBusy = SharedBannerTooBusy();
  handOff->maxClients = maxClients_;
  handOff->ssl = SslEnable();
  if (handOff->ssl) handOff->sslContext = SslContext();
  handOff->handle = AcceptClientHandle();
  if (handOff->handle == INVALID_SOCKET) {
    ReportShortage();
    return;
  }
  threads_->HandOff(std::move(handOff));
}

// ---- worker threads --------------------------------------------------------------------

void TCustomWSocketServer::SetClientThreads(int n) {
  if (threads_) {
    TWSocket::RaiseException("Cannot change ClientThreads while its threads run");
    return;
  }
  clientThreads_ = std::max(n, 0);
}

void TCustomWSocketServer::StopClientThreads() { threads_.reset(); }

// ---- out of descriptors ----------------------------------------------------------------

namespace {

bool IsShortage(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

}  // namespace

void TCustomWSocketServer::RaiseException(const std::string& msg) {
  if (holdShortage_ && IsShortage(LastError())) {
    shortage_ = msg;
    return;
  }
  TWSocket::RaiseException(msg);
}

void TCustomWSocketServer::ReportShortage() {
  std::string report;
  report.swap(shortage_);
  if (!report.empty() && !outOfDescriptors_) {
    outOfDescriptors_ = true;
    TWSocket::RaiseException(report);
  }
}

SOCKET TCustomWSocketServer::AcceptClientHandle() {
  shortage_.clear();
  holdShortage_ = true;
  SOCKET h;
  try {
    h = Accept();
  } catch (...) {
    holdShortage_ = false;
    throw;
  }
  holdShortage_ = false;
  if (h != INVALID_SOCKET) {
    outOfDescriptors_ = false;
    return h;
  }
  if (shortage_.empty()) return INVALID_SOCKET;
  // The spares make room to take the waiting connection and close it. Taken without
  // Accept: the application gets no Sin or AcceptedHSocket of a connection it never sees.
  ReleaseSpares();
  const SOCKET shed = WSocket_accept(hSocket_, nullptr, nullptr);
  if (shed != INVALID_SOCKET) {
    WSocket_Guarded_closesocket(shed);
  } else if (IsShortage(WSocket_WSAGetLastError())) {
    // Someone else took the room: wait a while rather than try again at once. Without a
    // timer, the notification the failed accept posted again is the next try.
    StartAcceptPause();
  }
  return INVALID_SOCKET;
}

void TCustomWSocketServer::TakeSpares() {
  for (int& fd : spares_) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void TCustomWSocketServer::ReleaseSpares() {
  for (int& fd : spares_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TCustomWSocketServer::StartAcceptPause() {
  const HWND wnd = Handle();
  // The timer's id is the server itself; the timer goes with the window or the server.
  if (SetTimer(wnd, reinterpret_cast<UINT_PTR>(this), AcceptRetryDelay, &AcceptPauseOver) != 0)
    pauseWnd_ = wnd;
}

void TCustomWSocketServer::StopAcceptPause() {
  if (pauseWnd_ == 0) return;
  KillTimer(pauseWnd_, reinterpret_cast<UINT_PTR>(this));
  pauseWnd_ = 0;
}

const TSharedText& TCustomWSocketServer::Shared(TSharedText& shared, const std::string& text) {
  if (shared.Text() != text) shared = TSharedText(text);
  return shared;
}

void TCustomWSocketServer::AcceptPauseOver(HWND, UINT, UINT_PTR id, DWORD) {
  auto* server = reinterpret_cast<TCustomWSocketServer*>(id);
  server->StopAcceptPause();
  server->TakeSpares();
  // Asking again posts the notification when a connection is still waiting; a socket the
  // application paused waits for its Resume.
  if (server->State() == wsListening && !server->Paused())
    WSocket_WSAAsyncSelect(server->HSocket(), server->Handle(), server->MsgAsyncSelect(),
                           server->SelectEvent());
}

void TCustomWSocketServer::TriggerChangeState(TSocketState oldState, TSocketState newState) {
  TWSocket::TriggerChangeState(oldState, newState);
  if (newState == wsListening && socketType_ == SOCK_STREAM) {
    if (clientThreads_ > 0 && !threads_)
      threads_ = std::make_unique<TClientThreads>(*this, clientThreads_);
    TakeSpares();
    // The thread's first timer takes a descriptor of its own: set one now, so that a
    // pause can be timed when none is left.
    if (pauseWnd_ == 0) {
      StartAcceptPause();
      StopAcceptPause();
    }
  } else if (newState == wsClosed) {
    StopAcceptPause();
    ReleaseSpares();
    outOfDescriptors_ = false;
  }
}

// ---- closing clients -------------------------------------------------------------------------

void TCustomWSocketServer::WMClientClosed(TMessage& msg) {
  auto* component = reinterpret_cast<TComponent*>(msg.LParam);
  // The client was freed already, or its memory now holds another client.
  if (!Holds(component)) return;
  auto* client = static_cast<TWSocketClient*>(component);
  if (client->ClientId() != static_cast<int>(msg.WParam >> 16)) return;
  try {
    TriggerClientDisconnect(client, static_cast<WORD>(msg.WParam & 0xFFFF));
  } catch (...) {
    FreeClient(component);
    throw;
  }
  FreeClient(component);
}

int TCustomWSocketServer::Disconnect(TWSocketClient* client) {
  if (threads_) {
    threads_->Disconnect(client);
    return 0;
  }
  if (!Holds(client)) return 0;
  TMessage msg;
  msg.Msg = msgClientClosed_;
  msg.WParam = ClientClosedWParam(WSAECONNABORTED, client->ClientId());
  msg.LParam = ClientClosedLParam(client);
  WMClientClosed(msg);
  return 0;
}

int TCustomWSocketServer::DisconnectAll() {
  if (threads_) {
    threads_->DisconnectAll();
    return 0;
  }
  while (ClientCount() > 0) Disconnect(Client(0));
  return 0;
}

}  // namespace nuv
