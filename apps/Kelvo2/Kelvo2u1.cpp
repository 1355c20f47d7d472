/*
 * Runs a window that asks a temperature sensor for a reading over TCP, once or at a set interval,
 * and logs the decoded reply. Send connects when there is no connection, and
 * CliSocketSessionConnected then sends the query; with a connection it asks at once. The socket
 * delivers raw pieces, which CliSocketDataAvailable gathers in replyBuffer_ and has judged after
 * each piece, until the record is shown or refused. SendQuery starts a round by emptying that
 * buffer, clearing refused_ and timedOut_, and restarting the time-out. The interval field and the
 * unit buttons end in SetReadInterval, and are locked while auto-read runs.
 */
#include "Kelvo2/Kelvo2u1.h"

#include <limits>
#include <memory>

#include <nuv/IniFiles/IniFiles.h>
#include "Kelvo2/Kelvo2uAbt.h"
#include "clients/ClientOptions.h"
#include "sensor/SensorRecord.h"

namespace nuv {

TKelvo2f1* Kelvo2f1 = nullptr;

namespace {

// buReadAgainClick reads the on/off state of auto-read from the caption, so whatever resets the
// button must set one of these two texts.
constexpr const char* kStartAutoRead = "Start auto-read";
constexpr const char* kStopAutoRead = "Stop auto-read";

template <class T>
T* Make(TForm* form, const char* name, TControl* parent, int left, int top, int width, int height) {
  T* c = form->AddControl<T>(name, parent);
  c->SetBounds(left, top, width, height);
  return c;
}

TTimer* MakeTimer(TForm* form, const char* name, UINT interval) {
  auto* t = new TTimer(form);
  t->SetName(name);
  t->SetEnabled(false);
  t->SetInterval(interval);
  return t;
}

// c := just right of before, gap pixels apart.
void PlaceRightOf(TControl* c, const TControl* before, int gap) {
  c->SetLeft(before->Left() + before->Width() + gap);
}

}  // namespace

void DescribeKelvo2Controls(TCommandLine& cmd) {
  DescribeClientControls(cmd, "buAbout",
                         "Start auto-read: ask again at the interval set (while\n"
                         "connected); Stop auto-read: stop asking");
  cmd.DescribeControl("eAutoReadInterval", "edit",
                      "the auto-read interval, a whole number (5 unless set)");
  cmd.DescribeControl("rbSeconds", "radio button", "the interval is in seconds (the default)");
  cmd.DescribeControl("rbMinutes", "radio button", "the interval is in minutes");
}

// Skips blanks and a sign, then builds the number digit by digit. value is written only on
// success, so the caller's variable keeps its content after a false. Blanks are accepted only in
// front: " 5" gives 5, "5 " fails.
bool TryTextToInt32(const std::string& text, std::int32_t& value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Stops an empty text, blanks alone and a lone sign, which would otherwise come out as 0.
  if (i == text.size()) return false;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // The bound is 2147483648, one above the largest value, because the sign is applied later and
    // -2147483648 is valid. Leaving at once also keeps v far from the 64-bit limit, however many
    // digits follow.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

TKelvo2f1::TKelvo2f1(TComponent* owner) : TForm(owner) {
  SetName("Kelvo2f1");
  // Design size only: the window system places the window until the ini file says where.
  SetWidth(560);
  SetHeight(420);

  Panel1 = Make<TPanel>(this, "Panel1", this, 0, 0, 560, 128);
  Panel1->SetAlign(alTop);
  Label1 = Make<TLabel>(this, "Label1", Panel1, 8, 12, 30, 13);
  Label1->SetCaption("Port");
  PortEdit = Make<TEdit>(this, "PortEdit", Panel1, 40, 8, 72, 21);
  PortEdit->SetText("telnet");
  Label2 = Make<TLabel>(this, "Label2", Panel1, 122, 12, 40, 13);
  Label2->SetCaption("Server");
  ServerEdit = Make<TEdit>(this, "ServerEdit", Panel1, 164, 8, 150, 21);
  ServerEdit->SetText("localhost");
  SendButton = Make<TButton>(this, "SendButton", Panel1, 324, 6, 75, 25);
  SendButton->SetCaption("&Send");
  SendButton->SetDefault(true);
  DisconnectButton = Make<TButton>(this, "DisconnectButton", Panel1, 406, 6, 80, 25);
  DisconnectButton->SetCaption("&Disconnect");
  DisconnectButton->SetEnabled(false);
  buReadAgain = Make<TButton>(this, "buReadAgain", Panel1, 8, 38, 120, 25);
  buReadAgain->SetCaption("&Enable Auto-read");
  buReadAgain->SetEnabled(false);
  buClearMemo = Make<TButton>(this, "buClearMemo", Panel1, 136, 38, 80, 25);
  buClearMemo->SetCaption("&Clear data");
  buAbout = Make<TButton>(this, "buAbout", Panel1, 324, 38, 75, 25);
  buAbout->SetCaption("&About");
  buQuit = Make<TButton>(this, "buQuit", Panel1, 406, 38, 80, 25);
  buQuit->SetCaption("&Quit");

  paSetInterval = Make<TPanel>(this, "paSetInterval", Panel1, 8, 70, 340, 30);
  laAutoReadInterval = Make<TLabel>(this, "laAutoReadInterval", paSetInterval, 8, 8, 90, 13);
  laAutoReadInterval->SetCaption("Auto-read every");
  eAutoReadInterval = Make<TEdit>(this, "eAutoReadInterval", paSetInterval, 104, 4, 56, 21);
  eAutoReadInterval->SetText("5");
  rbSeconds = Make<TRadioButton>(this, "rbSeconds", paSetInterval, 172, 6, 80, 17);
  rbSeconds->SetCaption("Seconds");
  rbSeconds->SetChecked(true);
  rbMinutes = Make<TRadioButton>(this, "rbMinutes", paSetInterval, 256, 6, 80, 17);
  rbMinutes->SetCaption("Minutes");
  // The label takes the width of its text in the window's font; the row follows it.
  PlaceRightOf(eAutoReadInterval, laAutoReadInterval, 8);
  // The row is set from left to right, since each call reads the position the one before has set.
  // With a label 90 wide the edit is at 8 + 90 + 8 = 106, rbSeconds at 106 + 56 + 12 = 174,
  // rbMinutes at 174 + 80 + 4 = 258, and the panel becomes 342 wide.
  PlaceRightOf(rbSeconds, eAutoReadInterval, 12);
  PlaceRightOf(rbMinutes, rbSeconds, 4);
  paSetInterval->SetWidth(rbMinutes->Left() + rbMinutes->Width() + 4);

  laProject = Make<TLabel>(this, "laProject", Panel1, 8, 108, 400, 13);
  laProject->SetCaption("Kelvo2 is one of the sensor tools of the Nuv project.");

  DisplayMemo = Make<TMemo>(this, "DisplayMemo", this, 0, 128, 560, 292);
  DisplayMemo->SetAlign(alClient);
  DisplayMemo->SetScrollBars(ssBoth);

  CliSocket = new TWSocket(this);
  CliSocket->SetName("CliSocket");
  CliSocket->SetKeepAliveOnOff(wsKeepAliveOnSystem);

  tiReadAgain = MakeTimer(this, "tiReadAgain", 1000);
  tiTimeoutForReplyToSend = MakeTimer(this, "tiTimeoutForReplyToSend", 5000);

  // The handlers go on last: the settings above are the design, not user actions.
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  SendButton->OnClick = [this](TObject* s) { SendButtonClick(s); };
  DisconnectButton->OnClick = [this](TObject* s) { DisconnectButtonClick(s); };
  buReadAgain->OnClick = [this](TObject* s) { buReadAgainClick(s); };
  buClearMemo->OnClick = [this](TObject* s) { buClearMemoClick(s); };
  buAbout->OnClick = [this](TObject* s) { buAboutClick(s); };
  buQuit->OnClick = [this](TObject* s) { buQuitClick(s); };
  eAutoReadInterval->OnChange = [this](TObject* s) { eAutoReadIntervalChange(s); };
  rbSeconds->OnClick = [this](TObject* s) { rbSecondsClick(s); };
  rbMinutes->OnClick = [this](TObject* s) { rbMinutesClick(s); };
  tiReadAgain->OnTimer = [this](TObject* s) { tiReadAgainTimer(s); };
  tiTimeoutForReplyToSend->OnTimer = [this](TObject* s) { tiTimeoutForReplyToSendTimer(s); };
  CliSocket->OnSessionConnected = [this](TObject* s, WORD e) { CliSocketSessionConnected(s, e); };
  CliSocket->OnDataAvailable = [this](TObject* s, WORD e) { CliSocketDataAvailable(s, e); };
  CliSocket->OnSessionClosed = [this](TObject* s, WORD e) { CliSocketSessionClosed(s, e); };
}

TKelvo2f1::~TKelvo2f1() {
  // The socket goes first and without its handlers: closing it must not reach controls
  // that are already gone.
  CliSocket->OnSessionConnected = nullptr;
  CliSocket->OnDataAvailable = nullptr;
  CliSocket->OnSessionClosed = nullptr;
  delete CliSocket;
  if (Kelvo2f1 == this) Kelvo2f1 = nullptr;
}

void TKelvo2f1::FormCreate(TObject*) {
  SetCaption("Kelvo2: Adapted NUV demo \"Client\". ver: 26 Sep 2011");
  tiReadAgain->SetInterval(120000);
  tiReadAgain->SetEnabled(false);
  buReadAgain->SetEnabled(false);
  buReadAgain->SetCaption(kStartAutoRead);
  replyBuffer_.clear();
  tiTimeoutForReplyToSend->SetEnabled(false);
  rbSeconds->SetChecked(true);
  eAutoReadInterval->SetText("5");
  // Called directly, since the field already holds "5" from the constructor and setting the same
  // text need not raise a change event. The 5000 ms it gives replace the 120000 set above;
  // rbSeconds has to be checked before this, as it decides the unit.
  SetReadInterval(5);
}

void TKelvo2f1::FormShow(TObject*) {
  // Only the first show loads the ini file; a later one would overwrite what the user has changed
  // since and empty the log.
  if (firstShown_) return;
  firstShown_ = true;
  iniFileName_ = Application != nullptr ? Application->CommandLine().IniFileOr(DefaultIniFileName())
                                        : DefaultIniFileName();
  {
    TNuvUtf8IniFile ini(iniFileName_, true);
    SetTop(ini.ReadInteger("Window", "Top", Top()));
    SetLeft(ini.ReadInteger("Window", "Left", Left()));
    SetWidth(ini.ReadInteger("Window", "Width", Width()));
    SetHeight(ini.ReadInteger("Window", "Height", Height()));
    PortEdit->SetText(ini.ReadString("Data", "Port", "telnet"));
    ServerEdit->SetText(ini.ReadString("Data", "Server", "localhost"));
  }
  DisplayMemo->Lines()->Clear();
  // The window is not on screen yet: the form gives the focus once it is.
  SetActiveControl(SendButton);
  SendButton->SetFocus();
}

void TKelvo2f1::FormClose(TObject*, TCloseAction&) {
  // Never shown: nothing was read, so there is nothing to keep.
  if (iniFileName_.empty()) return;
  TNuvUtf8IniFile ini(iniFileName_, true);
  ini.WriteInteger("Window", "Top", Top());
  ini.WriteInteger("Window", "Left", Left());
  ini.WriteInteger("Window", "Width", Width());
  ini.WriteInteger("Window", "Height", Height());
  ini.WriteString("Data", "Server", ServerEdit->Text());
  ini.WriteString("Data", "Port", PortEdit->Text());
  ini.UpdateFile();
}

void TKelvo2f1::Display(const std::string& msg) { DisplayLogLine(*DisplayMemo, msg); }

// The common path of the Send button, the auto-read timer and the start of auto-read. With no
// connection it only starts one; the query follows in CliSocketSessionConnected.
void TKelvo2f1::Send() {
  if (CliSocket->State() == wsConnected) {
    SendQuery();
    return;
  }
  CliSocket->SetProto("tcp");
  CliSocket->SetPort(PortEdit->Text());
  CliSocket->SetAddr(ServerEdit->Text());
  // In raw mode the socket hands over bytes as they come, with no regard to record bounds; finding
  // the end of a record is left to JudgeReply.
  CliSocket->SetLineMode(false);
  CliSocket->SetLineLimit(44);  // no effect in raw mode
  queryStatus_.Connect([this] { CliSocket->Connect(); });
  SendButton->SetEnabled(false);
}

void TKelvo2f1::SendButtonClick(TObject*) { Send(); }

void TKelvo2f1::tiReadAgainTimer(TObject*) { Send(); }

void TKelvo2f1::DisconnectButtonClick(TObject*) { CliSocket->Close(); }

// The state of the last reply has to go before the new query is sent: a refused_ left set would
// make CliSocketDataAvailable drop the new reply, and old bytes in the buffer would be judged
// together with it.
void TKelvo2f1::SendQuery() {
  replyBuffer_.clear();
  refused_ = false;
  // A full time-out from now, also when one was running.
  tiTimeoutForReplyToSend->SetEnabled(false);
  tiTimeoutForReplyToSend->SetEnabled(true);
  timedOut_ = false;
  queryStatus_.Asked();
  try {
    CliSocket->SendStr(std::string(SensorQuery));
  } catch (const Exception& e) {
    queryStatus_.ConnectFailed();
    Display(std::string(e.ClassName()) + ": " + e.Message());
  }
  SendButton->SetFocus();
}

void TKelvo2f1::tiTimeoutForReplyToSendTimer(TObject*) {
  // Left running: it sets the flag again every interval until the next query.
  timedOut_ = true;
  // The connection stays open; timedOut_ takes effect when the next bytes arrive and JudgeReply is
  // given it.
  queryStatus_.TimedOut();
}

void TKelvo2f1::CliSocketSessionConnected(TObject*, WORD ErrCode) {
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

void TKelvo2f1::CliSocketDataAvailable(TObject*, WORD) {
  const int n = CliSocket->Receive(receiveBuffer_, static_cast<int>(sizeof receiveBuffer_) - 1);
  // Nothing new (the socket also asks when the peer closes): the verdict on the bytes
  // already here was given when they came.
  if (n <= 0) return;
  // A reply once refused stays refused until the next query: what more comes of it is
  // read and dropped, neither kept nor shown again, however long it streams.
  if (refused_) return;
  // A reply may come in several pieces. If 4 bytes arrive and then 6, JudgeReply sees first 4 and
  // then all 10. The length is passed on, so zero bytes are kept.
  replyBuffer_.append(receiveBuffer_, static_cast<std::size_t>(n));
  switch (JudgeReply(replyBuffer_, timedOut_)) {
    case rvReady:
      ProcessData();
      break;
    case rvImpossible:
      refused_ = true;
      queryStatus_.Answered(false);
      Display(ImpossibleDataLine);
      break;
    case rvWait:
      break;
  }
  // A shown record stays in the buffer until the next query empties it, so that bytes
  // after it are refused as bytes beyond the record.
}

void TKelvo2f1::ProcessData() { ShowRecord(replyBuffer_); }

void TKelvo2f1::ShowRecord(const std::string& record) {
  // The nuv:: picks the free function, as the plain name would find this method. The buffer still
  // holds the terminator, hence rfWithTerminator.
  queryStatus_.Answered(nuv::ShowRecord(record, TRecordForm::rfWithTerminator,
                                        [this](const std::string& line) { Display(line); }));
}

void TKelvo2f1::CliSocketSessionClosed(TObject*, WORD ErrCode) {
  queryStatus_.Closed(ErrCode);
  // A tick without a connection would make Send connect again, so the timer stops here. The
  // caption has to go back with it, or the next click would be taken as a stop.
  tiReadAgain->SetEnabled(false);
  buReadAgain->SetEnabled(false);
  buReadAgain->SetCaption(kStartAutoRead);
  SetIntervalControlsEnabled(true);
  DisconnectButton->SetEnabled(false);
  Display(ErrCode != 0 ? "Disconnected, error #" + std::to_string(ErrCode) : "Disconnected");
}

void TKelvo2f1::buReadAgainClick(TObject*) {
  if (buReadAgain->Caption() == kStartAutoRead) {
    tiReadAgain->SetEnabled(true);
    buReadAgain->SetCaption(kStopAutoRead);
    // Locked so that the interval can't be edited while the timer runs; the stop branch and
    // CliSocketSessionClosed unlock it.
    SetIntervalControlsEnabled(false);
    // The first reading is asked for at once instead of after a full interval, which may be
    // minutes.
    Send();
  } else {
    tiReadAgain->SetEnabled(false);
    buReadAgain->SetCaption(kStartAutoRead);
    SetIntervalControlsEnabled(true);
  }
}

void TKelvo2f1::SetIntervalControlsEnabled(bool on) {
  eAutoReadInterval->SetEnabled(on);
  rbSeconds->SetEnabled(on);
  rbMinutes->SetEnabled(on);
}

// Runs on an edit of the number and on a click on a unit. A text that is not a number brings a
// message and leaves the timer's interval as last set; one such as -5 parses, but SetReadInterval
// then throws.
void TKelvo2f1::eAutoReadIntervalChange(TObject*) {
  std::int32_t v = 0;
  if (!TryTextToInt32(eAutoReadInterval->Text(), v)) {
    ShowMessage("Invalid number- please fix.");
    return;
  }
  SetReadInterval(v);
}

// The number stays and only its unit changes, so it is read again: 5 means 5000 ms in seconds and
// 300000 ms in minutes.
void TKelvo2f1::rbSecondsClick(TObject* Sender) { eAutoReadIntervalChange(Sender); }

void TKelvo2f1::rbMinutesClick(TObject* Sender) { eAutoReadIntervalChange(Sender); }

void TKelvo2f1::SetReadInterval(std::int32_t v) {
  // The product is made in 64 bits, as it can pass the 32-bit range before the check. The largest
  // values accepted are 2147483 seconds (2147483000 ms) and 35791 minutes (2147460000 ms); 35792
  // minutes would be 2147520000, above 2147483647.
  const std::int64_t ms = std::int64_t{v} * (rbSeconds->Checked() ? 1000 : 60000);
  if (ms < 0 || ms > std::numeric_limits<std::int32_t>::max())
    throw ERangeError("Range check error");
  tiReadAgain->SetInterval(static_cast<UINT>(ms));
}

void TKelvo2f1::buClearMemoClick(TObject*) { DisplayMemo->Lines()->Clear(); }

void TKelvo2f1::buAboutClick(TObject*) {
  // Null as long as the about window has not been created; the click then does nothing.
  if (Kelvo2fAbt != nullptr) Kelvo2fAbt->Show();
}

void TKelvo2f1::buQuitClick(TObject*) { Close(); }

}  // namespace nuv
