/*
 * Shows a fixed help text in a read-only memo above a close button. The window is built once and
 * then only hidden and shown: the main window's About button calls Show through the global
 * pointer, and the close button calls Hide. The destructor resets that pointer, which the main
 * window tests before use.
 */
#include "Kelvo1/Kelvo1uAbt.h"

namespace nuv {

TKelvo1fAbt* Kelvo1fAbt = nullptr;

namespace {

const char kAboutText[] =
    "Kelvo1 reads a network temperature sensor over TCP.\r\n"
    "\r\n"
    "Type the sensor's server and port and press Send: the program connects, sends the "
    "two-byte query and shows each reply record as one line, \"G:\" with the number of "
    "readings and each reading in degrees. While connected, Send asks again, and "
    "\"Start auto-read\" repeats the query every 2 seconds. A \"B:\" line reports a record "
    "that failed the check, followed by that line in hexadecimal.\r\n"
    "\r\n"
    "The reply record is framed by the line end 0xFF. To try it without a sensor, run the "
    "Ombrix simulator and use server localhost, port 5200.\r\n"
    "\r\n"
    "Kelvo1 is one of the sensor tools of the Nuv project, built on its asynchronous socket "
    "components.";

}  // namespace

TKelvo1fAbt::TKelvo1fAbt(TComponent* owner) : TForm(owner) {
  SetName("Kelvo1fAbt");
  SetCaption("About Kelvo1");
  SetWidth(420);
  SetHeight(300);

  buCloseAbout = new TButton(this);
  buCloseAbout->SetName("buCloseAbout");
  buCloseAbout->SetParent(this);
  buCloseAbout->SetCaption("&Close \"About\" message");
  buCloseAbout->SetAlign(alBottom);
  buCloseAbout->SetHeight(30);
  // The lambda keeps a pointer to this form, so the button must not fire after the form is gone.
  buCloseAbout->OnClick = [this](TObject* s) { buCloseAboutClick(s); };

  Memo1 = new TMemo(this);
  Memo1->SetName("Memo1");
  Memo1->SetParent(this);
  // Takes the area left over by the button, which is aligned to the bottom edge.
  Memo1->SetAlign(alClient);
  Memo1->SetBorderStyle(bsNone);
  Memo1->SetReadOnly(true);
  Memo1->SetScrollBars(ssVertical);  // the text wraps
  Memo1->SetConsoleEcho(false);  // fixed text, not log lines
  Memo1->SetText(kAboutText);
}

TKelvo1fAbt::~TKelvo1fAbt() {
  if (Kelvo1fAbt == this) Kelvo1fAbt = nullptr;
}

// Hiding keeps the object and its text, so Kelvo1fAbt stays valid and the window can be shown
// again.
void TKelvo1fAbt::buCloseAboutClick(TObject*) { Hide(); }

}  // namespace nuv
