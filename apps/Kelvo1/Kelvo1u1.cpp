/*
 * Runs a window that asks a temperature sensor for a reading over TCP and logs each reply. A click
 * on Send connects first when there is no connection; CliSocketSessionConnected then sends the
 * query, while later clicks and ticks of the auto-read timer send it directly. Replies come as
 * lines from the socket, pass through CliSocketDataAvailable, ProcessLine and ShowRecord, and end
 * in the memo through Display. SendQuery has to reset the byte count and the refused flag before a
 * query, as the receiving side judges by them.
 */
#include "Kelvo1/Kelvo1u1.h"

#include <nuv/IniFiles/IniFiles.h>
#include "Kelvo1/Kelvo1uAbt.h"
#include "clients/ClientOptions.h"
#include "sensor/SensorRecord.h"

namespace nuv {

TKelvo1f1* Kelvo1f1 = nullptr;

namespace {

const char kStartAutoRead[] = "Start auto-read";
const char kStopAutoRead[] = "Stop auto-read";
constexpr UINT kReadAgainMs = 2000;
// The reply record's terminator, used as the socket's line end.
const std::string kLineEnd = "\xFF";
// The longest line held without its line end; longer ones are dropped by the line layer.
constexpr int kLineLimit = 44;
// One reply is one record: at most the longest line and its line end.
const std::size_t kMaxReplyBytes = kLineLimit + kLineEnd.size();

TButton* MakeButton(TForm* form, TControl* parent, const char* name, const char* caption,
                    int left, int top, int width) {
  auto* b = form->AddControl<TButton>(name, parent);
  b->SetCaption(caption);
  b->SetBounds(left, top, width, 25);
  return b;
}

TLabel* MakeLabel(TForm* form, TControl* parent, const char* name, const char* caption, int left,
                  int top) {
  auto* l = form->AddControl<TLabel>(name, parent);
  l->SetCaption(caption);
  l->SetLeft(left);
  l->SetTop(top);
  return l;
}

}  // namespace

void DescribeKelvo1Controls(TCommandLine& cmd) {
  DescribeClientControls(cmd, "Button1",
                         "Start auto-read: ask again every 2 seconds, or at\n"
                         "--interval (while connected); Stop auto-read: stop asking");
}

TKelvo1f1::TKelvo1f1(TComponent* owner) : TForm(owner) {
  SetName("Kelvo1f1");
  // The design size; the window system places the window until the ini file says where.
  SetWidth(560);
  SetHeight(380);

  Panel1 = AddControl<TPanel>("Panel1", this);
  Panel1->SetAlign(alTop);
  Panel1->SetHeight(72);
  Label2 = MakeLabel(this, Panel1, "Label2", "Server", 8, 12);
  ServerEdit = AddControl<TEdit>("ServerEdit", Panel1);
  ServerEdit->SetBounds(52, 8, 121, 21);
  ServerEdit->SetText("localhost");
  Label1 = MakeLabel(this, Panel1, "Label1", "Port", 184, 12);
  PortEdit = AddControl<TEdit>("PortEdit", Panel1);
  PortEdit->SetBounds(216, 8, 73, 21);
  PortEdit->SetText("telnet");
  SendButton = MakeButton(this, Panel1, "SendButton", "&Send", 300, 6, 75);
  SendButton->SetDefault(true);
  DisconnectButton = MakeButton(this, Panel1, "DisconnectButton", "&Disconnect", 380, 6, 85);
  DisconnectButton->SetEnabled(false);
  Button1 = MakeButton(this, Panel1, "Button1", "&About", 470, 6, 75);
  buReadAgain = MakeButton(this, Panel1, "buReadAgain", "&Enable Auto-read", 8, 38, 121);
  buReadAgain->SetEnabled(false);
  buClearMemo = MakeButton(this, Panel1, "buClearMemo", "&Clear data", 134, 38, 85);
  buQuit = MakeButton(this, Panel1, "buQuit", "&Quit", 224, 38, 75);
  Label3 = MakeLabel(this, Panel1, "Label3", "A sensor tool of the Nuv project.", 310, 44);

  DisplayMemo = AddControl<TMemo>("DisplayMemo", this);
  DisplayMemo->SetAlign(alClient);
  DisplayMemo->SetScrollBars(ssBoth);

  CliSocket = new TWSocket(this);
  CliSocket->SetName("CliSocket");
  CliSocket->SetLineMode(true);
  CliSocket->SetLineEnd(kLineEnd);
  // Echo and line editing are for typed text; a reply is binary and its bytes must arrive as sent.
  CliSocket->SetLineEcho(false);
  CliSocket->SetLineEdit(false);
  CliSocket->SetKeepAliveOnOff(wsKeepAliveOnSystem);

  tiReadAgain = new TTimer(this);
  tiReadAgain->SetName("tiReadAgain");

  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  SendButton->OnClick = [this](TObject* s) { SendButtonClick(s); };
  DisconnectButton->OnClick = [this](TObject* s) { DisconnectButtonClick(s); };
  buReadAgain->OnClick = [this](TObject* s) { buReadAgainClick(s); };
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };
  buClearMemo->OnClick = [this](TObject* s) { buClearMemoClick(s); };
  buQuit->OnClick = [this](TObject* s) { buQuitClick(s); };
  tiReadAgain->OnTimer = [this](TObject* s) { tiReadAgainTimer(s); };
  CliSocket->OnSessionConnected = [this](TObject* s, WORD e) { CliSocketSessionConnected(s, e); };
  CliSocket->OnDataAvailable = [this](TObject* s, WORD e) { CliSocketDataAvailable(s, e); };
  CliSocket->OnSessionClosed = [this](TObject* s, WORD e) { CliSocketSessionClosed(s, e); };
}

TKelvo1f1::~TKelvo1f1() {
  // Cleared only when it points to this very form, so destroying another instance leaves it alone.
  // MainFormStatus in the start-up then sees null instead of a dead form.
  if (Kelvo1f1 == this) Kelvo1f1 = nullptr;
}

// Puts the timer and the auto-read button in their idle state. The caption set here replaces the
// design caption, which buReadAgainClick would take for a running auto-read.
void TKelvo1f1::FormCreate(TObject*) {
  SetCaption("Kelvo1: Adapted NUV demo \"Client\". ver: 24 Sep 2011");
  tiReadAgain->SetInterval(kReadAgainMs);
  tiReadAgain->SetEnabled(false);
  buReadAgain->SetEnabled(false);
  buReadAgain->SetCaption(kStartAutoRead);
}

void TKelvo1f1::FormShow(TObject*) {
  // The show event can come more than once; loading again would overwrite the server, port and
  // placement the user has changed since, and empty the log.
  if (initialized_) return;
  initialized_ = true;
  const std::string given = Application != nullptr ? Application->CommandLine().IniFile() : "";
  iniFileName_ = given.empty() ? DefaultIniFileName() : given;
  {
    TNuvUtf8IniFile ini(iniFileName_, true);
    // The current value is also the default, so a key absent from the file leaves the window as it
    // is.
    SetTop(ini.ReadInteger("Window", "Top", Top()));
    SetLeft(ini.ReadInteger("Window", "Left", Left()));
    SetWidth(ini.ReadInteger("Window", "Width", Width()));
    SetHeight(ini.ReadInteger("Window", "Height", Height()));
    PortEdit->SetText(ini.ReadString("Data", "Port", "telnet"));
    ServerEdit->SetText(ini.ReadString("Data", "Server", "localhost"));
  }
  DisplayMemo->Lines()->Clear();
  SendButton->SetFocus();
}

void TKelvo1f1::FormClose(TObject*, TCloseAction&) {
  if (iniFileName_.empty()) return;  // never shown: nothing was read, nothing to keep
  TNuvUtf8IniFile ini(iniFileName_, true);
  ini.WriteInteger("Window", "Top", Top());
  ini.WriteInteger("Window", "Left", Left());
  ini.WriteInteger("Window", "Width", Width());
  ini.WriteInteger("Window", "Height", Height());
  ini.WriteString("Data", "Server", ServerEdit->Text());
  ini.WriteString("Data", "Port", PortEdit->Text());
  ini.UpdateFile();
}

void TKelvo1f1::Display(const std::string& msg) { DisplayLogLine(*DisplayMemo, msg); }

// Connects or asks, depending on the socket's state. Without a connection it only starts one; the
// query follows from CliSocketSessionConnected, so one click is enough for a reading.
void TKelvo1f1::SendButtonClick(TObject*) {
  if (CliSocket->State() == wsConnected) {
    SendQuery();
    return;
  }
  CliSocket->SetProto("tcp");
  CliSocket->SetPort(PortEdit->Text());
  CliSocket->SetAddr(ServerEdit->Text());
  CliSocket->SetLineMode(true);
  CliSocket->SetLineEnd(kLineEnd);
  CliSocket->SetLineLimit(kLineLimit);
  queryStatus_.Connect([this] { CliSocket->Connect(); });
  // Off while the connection is being made, so that a second click can't start another;
  // CliSocketSessionConnected turns it on again for success and failure alike.
  SendButton->SetEnabled(false);
}

void TKelvo1f1::tiReadAgainTimer(TObject* Sender) { SendButtonClick(Sender); }

void TKelvo1f1::SendQuery() {
  // The count and the flag belong to one query. Left set, a refusal would make
  // CliSocketDataAvailable drop the new reply as well.
  replyBytes_ = 0;
  refused_ = false;
  queryStatus_.Asked();
  try {
    CliSocket->SendStr(std::string(SensorQuery));
  } catch (const Exception& e) {
    // A send that throws is recorded as a failed connection and logged; the exception goes no
    // further, so the click or timer tick that asked ends normally.
    queryStatus_.ConnectFailed();
    Display(std::string(e.ClassName()) + ": " + e.Message());
  }
  SendButton->SetFocus();
}

void TKelvo1f1::DisconnectButtonClick(TObject*) { CliSocket->Close(); }

void TKelvo1f1::buReadAgainClick(TObject*) {
  // The caption serves as the on/off state. Starting sends nothing by itself: the first query goes
  // out with the first tick, 2000 ms later by default.
  if (buReadAgain->Caption() == kStartAutoRead) {
    tiReadAgain->SetEnabled(true);
    buReadAgain->SetCaption(kStopAutoRead);
  } else {
    tiReadAgain->SetEnabled(false);
    buReadAgain->SetCaption(kStartAutoRead);
  }
}

void TKelvo1f1::Button1Click(TObject*) {
  if (Kelvo1fAbt != nullptr) Kelvo1fAbt->Show();
}

void TKelvo1f1::buClearMemoClick(TObject*) { DisplayMemo->Lines()->Clear(); }

void TKelvo1f1::buQuitClick(TObject*) { Close(); }

void TKelvo1f1::CliSocketSessionConnected(TObject*, WORD ErrCode) {
  SendButton->SetEnabled(true);
  if (ErrCode != 0) {
    queryStatus_.ConnectFailed();
    Display("Can't connect, error #" + std::to_string(ErrCode));
    return;
  }
  DisconnectButton->SetEnabled(true);
  buReadAgain->SetEnabled(true);
  SendQuery();
}

void TKelvo1f1::CliSocketDataAvailable(TObject*, WORD) {
  // The line layer offers one line, its line end included; zero bytes are data too.
  const int len = CliSocket->Receive(rcvBuf_, static_cast<int>(sizeof rcvBuf_) - 1);
  const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;
  // Tested only after Receive, so that the lines of a refused reply are still taken out of the
  // socket.
  if (refused_) return;
  // Lines past one reply's worth since the query are not a reply (a peer streaming line
  // ends, say): said once, then read and dropped until the next query.
  replyBytes_ += n;
  // The limit is 44 + 1 = 45 bytes. A longest line with its line end just passes; if a further
  // line of a single byte follows before the next query, the count is 46 and the reply is refused.
  if (replyBytes_ > kMaxReplyBytes) {
    refused_ = true;
    queryStatus_.Answered(false);
    Display(ImpossibleDataLine);
    return;
  }
  ProcessLine(std::string(rcvBuf_, n));
}

void TKelvo1f1::ProcessLine(const std::string& line) {
  const std::string& end = CliSocket->LineEnd();
  std::string record = line;
  // Takes off one line end at most, and only at the tail: 01 02 FF becomes 01 02, and a line
  // without it goes on unchanged. The size test comes first, as the subtraction would wrap round
  // for a shorter line.
  if (record.size() >= end.size() && record.compare(record.size() - end.size(), end.size(), end) == 0)
    record.resize(record.size() - end.size());
  ShowRecord(record);
}

void TKelvo1f1::ShowRecord(const std::string& record) {
  // The nuv:: is needed: inside the class the plain name finds this method, not the free function.
  // The form is rfWithoutTerminator because ProcessLine has taken the terminator off.
  queryStatus_.Answered(nuv::ShowRecord(record, TRecordForm::rfWithoutTerminator,
                                        [this](const std::string& line) { Display(line); }));
}

void TKelvo1f1::CliSocketSessionClosed(TObject*, WORD ErrCode) {
  queryStatus_.Closed(ErrCode);
  // Stopped with the connection, since a tick without one would go to SendButtonClick and connect
  // again.
  tiReadAgain->SetEnabled(false);
  buReadAgain->SetEnabled(false);
  buReadAgain->SetCaption(kStartAutoRead);
  DisconnectButton->SetEnabled(false);
  Display(ErrCode != 0 ? "Disconnected, error #" + std::to_string(ErrCode) : "Disconnected");
}

}  // namespace nuv
