/*
 * Runs a simulated temperature sensor as a form with a log memo, a socket server and a one-second
 * timer. FormCreate picks the ini file, FormShow restores the window from it and posts
 * WM_APPSTARTUP, and WMAppStartup then starts listening from the message loop. Accepted clients
 * are put in line mode, and a complete line goes through ClientDataAvailable to AnswerQuery, which
 * replies itself or hands the query to faults_ when that is set. The timer only moves
 * counterByte_, which the plain reply reads as it is sent.
 */
#include "Ombrix/Ombrix1.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <nuv/IniFiles/IniFiles.h>
#include "Ombrix/OmbrixFaults.h"
#include <nuv/WSocket/WSocket.h>
#include "sensor/SensorRecord.h"

#ifndef NUV_VERSION
// Has to be a string literal: the start-up lines join it to their text at compile time.
#define NUV_VERSION "0.0.0"
#endif

namespace nuv {

TOmbrixForm* OmbrixForm = nullptr;

namespace {

const char* const kSection = "WindowOmbrix";

// The reply record: three readings, 257 and 510 sixteenths, then 256 + the counter.
constexpr std::uint8_t kReplyHead[] = {0xBB, 0x82, 0x03, 0x01, 0x01, 0x01, 0xFE, 0x01};
// Ends a record. With the eight head bytes and the counter byte it makes ten: BB 82 03 01 01 01 FE
// 01 05 FF for a counter of 5, whose third reading is 0x0105 = 261 sixteenths.
constexpr std::uint8_t kReplyEnd = 0xFF;
// What a client may leave unread of its replies before it is closed.
constexpr int kUnreadRepliesLimit = 64 * 1024;

// Rounded down, also for a window larger than the screen.
int HalfRoundedDown(int v) { return static_cast<int>(std::floor(v / 2.0)); }

}  // namespace

std::string DurationText(TDateTime elapsed) {
  // A TDateTime counts days, hence 86400000 ms. Rounding to milliseconds first keeps a span a hair
  // under a whole second from losing it: 3660.9999999 s becomes 3661000 ms and shows as 01:01:01.
  long long ms = std::llround(elapsed * 86400000.0);
  if (ms < 0) ms = 0;
  const long long secs = ms / 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

TOmbrixForm::TOmbrixForm(TComponent* owner) : TForm(owner) {
  SetName("OmbrixForm");
  SetCaption("OmbrixForm");
  SetBounds(0, 0, 640, 420);

  ToolPanel = new TPanel(this);
  ToolPanel->SetName("ToolPanel");
  ToolPanel->SetParent(this);
  ToolPanel->SetAlign(alTop);
  ToolPanel->SetHeight(41);

  DisplayMemo = new TMemo(this);
  DisplayMemo->SetName("DisplayMemo");
  DisplayMemo->SetParent(this);
  DisplayMemo->SetAlign(alClient);
  DisplayMemo->SetFontName("Courier New");
  DisplayMemo->SetScrollBars(ssBoth);

  WSocketServer1 = new TWSocketServer(this);
  WSocketServer1->SetName("WSocketServer1");
  WSocketServer1->SetMaxClients(0);
  WSocketServer1->SetBanner("Welcome to Ombrix");
  WSocketServer1->SetBannerTooBusy("Sorry, too many clients");
  WSocketServer1->SetLineMode(false);
  WSocketServer1->OnClientConnect = [this](TObject* s, TWSocketClient* c, WORD e) {
    WSocketServer1ClientConnect(s, c, e);
  };
  WSocketServer1->OnClientDisconnect = [this](TObject* s, TWSocketClient* c, WORD e) {
    WSocketServer1ClientDisconnect(s, c, e);
  };
  WSocketServer1->OnBgException = [this](TObject* s, Exception& e, bool& canClose) {
    WSocketServer1BgException(s, e, canClose);
  };

  tiCounter = new TTimer(this);
  tiCounter->SetName("tiCounter");
  tiCounter->SetInterval(1000);
  tiCounter->SetEnabled(true);
  tiCounter->OnTimer = [this](TObject* s) { tiCounterTimer(s); };

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
}

TOmbrixForm::~TOmbrixForm() {
  delete WSocketServer1;
  WSocketServer1 = nullptr;
  if (OmbrixForm == this) OmbrixForm = nullptr;
}

void TOmbrixForm::FormCreate(TObject*) {
  counterByte_ = 1;
  // --ini FILE replaces the default file (whose folder is then not even created).
  const std::string given = Application != nullptr ? Application->CommandLine().IniFile() : "";
  iniFileName_ = given.empty() ? DefaultIniFileName() : given;
}

void TOmbrixForm::FormShow(TObject*) {
  // A form can be shown again after it was hidden. Only the first show restores the window and
  // posts the start-up, so the server is not told to listen twice.
  if (initialized_) return;
  initialized_ = true;
  {
    TNuvUtf8IniFile ini(iniFileName_, true);
    SetWidth(ini.ReadInteger(kSection, "Width", Width()));
    SetHeight(ini.ReadInteger(kSection, "Height", Height()));
    // Top and Left are read after Width and Height, since their defaults centre the restored size.
    // A window 101 pixels wider than the screen gets Left = floor(-101 / 2) = -51.
    SetTop(ini.ReadInteger(kSection, "Top", HalfRoundedDown(Screen->Height() - Height())));
    SetLeft(ini.ReadInteger(kSection, "Left", HalfRoundedDown(Screen->Width() - Width())));
  }
  DisplayMemo->Lines()->Clear();
  PostMessage(Handle(), WM_APPSTARTUP, 0, 0);
}

// Takes the start-up message itself and passes the others to TForm. An exception from the start-up
// is reported here instead of leaving the message handler; outside console mode the form then
// stays open without a listening server.
void TOmbrixForm::WndProc(TMessage& msg) {
  if (msg.Msg != WM_APPSTARTUP) {
    TForm::WndProc(msg);
    return;
  }
  try {
    WMAppStartup(msg);
  } catch (...) {
    Application->HandleException(this);
    // In console mode a simulator that cannot listen has nothing to do: it ends with
    // status 1, without the closing (no ini file written for a run that never started).
    if (Application->ConsoleMode()) {
      Application->SetExitCode(1);
      Application->Terminate();
    }
  }
}

void TOmbrixForm::WMAppStartup(TMessage&) {
  Display("Ombrix " NUV_VERSION ", a simulated network temperature sensor. (c) Nuv developers");
  Display("WSocket " NUV_VERSION ", the Nuv asynchronous socket. (c) Nuv developers");
  Display("WSocketS " NUV_VERSION ", the Nuv server socket. (c) Nuv developers");

  std::string name;  // empty when the call fails
  WSocket_Guarded_gethostname(name);
  Display(" I am \"" + name + "\"");

  std::string ips;
  TStrings* list = LocalIPList();
  for (int i = 0; i < list->Count(); ++i) ips += list->Strings(i) + "\r\n";
  Display(" IP: " + ips);

  // Port, family and address must be in place before Listen. A failing Listen throws to WndProc,
  // so faults_->Started, which begins the refuse cycle, runs only once the server is listening.
  WSocketServer1->SetProto("tcp");
  WSocketServer1->SetPort(listenPort_);
  WSocketServer1->SetSocketFamily(ListenFamily());
  WSocketServer1->SetAddr(listenAddr_);
  // Room for a burst of connections arriving faster than they are accepted.
  WSocketServer1->SetListenBacklog(SOMAXCONN);
  WSocketServer1->SetClientClass(&NewWSocketClient<TOmbrixClient>);
  WSocketServer1->Listen();
  if (faults_ != nullptr) faults_->Started();
  Display("Waiting for clients...");
}

void TOmbrixForm::SetOptions(const TOmbrixOptions& options) {
  delete faults_;
  faults_ = options.Any() ? new TOmbrixFaults(this, options) : nullptr;
}

void TOmbrixForm::Display(const std::string& Msg) { DisplayLogLine(*DisplayMemo, Msg); }

void TOmbrixForm::WSocketServer1ClientConnect(TObject*, TWSocketClient* Client, WORD) {
  auto* client = dynamic_cast<TOmbrixClient*>(Client);
  Display("Client connected. Remote: " + Client->GetPeerAddr() + "/" + Client->GetPeerPort() +
          " Local: " + Client->GetXAddr() + "/" + Client->GetXPort());
  Display("There is now " + std::to_string(WSocketServer1->ClientCount()) + " clients connected.");
  Client->SetBanner("");
  // A line from the client ends at byte 0x82, not at CR LF. ClientDataAvailable gets it whole, and
  // input that passes the limit of 80 without that byte goes to ClientLineLimit.
  Client->SetLineEnd("\x82");
  Client->SetLineMode(true);
  Client->SetLineEdit(true);
  Client->SetLineLimit(80);
  Client->OnDataAvailable = [this](TObject* s, WORD e) { ClientDataAvailable(s, e); };
  Client->OnLineLimitExceeded = [this](TObject* s, int n, bool& clear) {
    ClientLineLimit(s, n, clear);
  };
  Client->OnBgException = [this](TObject* s, Exception& e, bool& canClose) {
    ClientBgException(s, e, canClose);
  };
  Client->SetSendBufferLimit(kUnreadRepliesLimit);
  Client->OnSendBufferLimit = [this](TObject* s, bool over) { ClientSendBufferLimit(s, over); };
  if (client != nullptr) client->SetConnectTime(Now());
}

void TOmbrixForm::WSocketServer1ClientDisconnect(TObject*, TWSocketClient* Client, WORD) {
  auto* client = dynamic_cast<TOmbrixClient*>(Client);
  // Without a connect time the span is counted from now and shows as 00:00:00.
  const TDateTime since = client != nullptr ? client->ConnectTime() : Now();
  Display("Client disconnecting: " + Client->GetPeerAddr() + "   Duration: " +
          DurationText(Now() - since));
  // The leaving client is still in the list during this event.
  Display("There is now " + std::to_string(WSocketServer1->ClientCount() - 1) +
          " clients connected.");
}

void TOmbrixForm::WSocketServer1BgException(TObject*, Exception& E, bool& CanClose) {
  Display(std::string("Server exception occured: ") + E.ClassName() + ": " + E.Message());
  // False keeps the server running after an error of its own; ClientBgException answers true, so
  // that a failing client is dropped alone.
  CanClose = false;
}

void TOmbrixForm::ClientDataAvailable(TObject* Sender, WORD) {
  auto* client = dynamic_cast<TOmbrixClient*>(Sender);
  if (client == nullptr) return;
  client->SetReceivedLine(client->ReceiveStr());
  Display("Received from " + client->GetPeerAddr() + ": '" + client->ReceivedLine() + "'");
  AnswerQuery(client);
}

void TOmbrixForm::AnswerQuery(TOmbrixClient* Client) {
  // The whole line must match, its line end included. Any other line has been logged by
  // ClientDataAvailable and gets no reply.
  if (Client->ReceivedLine() != SensorQuery) return;
  if (faults_ != nullptr) {
    faults_->Answer(Client);
    return;
  }
  // A client closed on the way (it reads no replies) gets no more of the record.
  auto send = [Client](const std::uint8_t& b) {
    return Client->State() == wsConnected && Client->Send(&b, 1) == 1;
  };
  for (const std::uint8_t& b : kReplyHead)
    if (!send(b)) return;
  // The end byte goes out only after the counter byte did, so a record that was broken off does
  // not look complete.
  if (send(counterByte_)) send(kReplyEnd);
}

void TOmbrixForm::ClientLineLimit(TObject* Sender, int, bool& ClearData) {
  auto* client = dynamic_cast<TWSocketClient*>(Sender);
  if (client == nullptr) return;
  Display("Line limit exceeded from " + client->GetPeerAddr() + ". Closing.");
  ClearData = true;
  client->Close();
}

void TOmbrixForm::ClientSendBufferLimit(TObject* Sender, bool Over) {
  auto* client = dynamic_cast<TWSocketClient*>(Sender);
  if (client == nullptr || !Over) return;
  Display("Client " + client->GetPeerAddr() + " reads no replies (" +
          std::to_string(client->BufferedByteCount()) + " bytes unsent). Closing.");
  // Abort and not Close: the unsent bytes are given up, since a client that reads nothing would
  // not take them.
  client->Abort();
}

void TOmbrixForm::ClientBgException(TObject*, Exception& E, bool& CanClose) {
  Display(std::string("Client exception occured: ") + E.ClassName() + ": " + E.Message());
  CanClose = true;
}

// 1, 2, ..., 254, 1, ...: never 0x00 or 0xFF, so no reply byte looks like a line end.
void TOmbrixForm::tiCounterTimer(TObject*) {
  // The wrap is tested before the addition: 253 becomes 254, 254 becomes 1.
  counterByte_ = counterByte_ == 0xFE ? 1 : static_cast<std::uint8_t>(counterByte_ + 1);
}

// Writes the four keys FormShow reads, in the same section; renaming one here alone would lose
// that setting at the next start.
void TOmbrixForm::FormClose(TObject*, TCloseAction&) {
  // ANSI as the clients write theirs: a key of someone else's in the file keeps its bytes.
  TNuvUtf8IniFile ini(iniFileName_, true);
  ini.WriteInteger(kSection, "Top", Top());
  ini.WriteInteger(kSection, "Left", Left());
  ini.WriteInteger(kSection, "Width", Width());
  ini.WriteInteger(kSection, "Height", Height());
  ini.UpdateFile();
}

}  // namespace nuv
