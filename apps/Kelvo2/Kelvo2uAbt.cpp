/*
 * Presents a fixed description of the program in a read-only memo with a close button below it.
 * The form outlives each closing: the button merely hides it, and the main window shows it again
 * through the global pointer. That pointer is reset when the form it refers to is destroyed.
 */
#include "Kelvo2/Kelvo2uAbt.h"

namespace nuv {

TKelvo2fAbt* Kelvo2fAbt = nullptr;

namespace {

constexpr const char* kAboutText =
    "Kelvo2 reads a network temperature sensor, or the Ombrix simulator, over TCP.\r\n"
    "\r\n"
    "Type the server and the port and press Send: Kelvo2 connects, sends the sensor's "
    "two-byte query and shows the reply as one line, \"G:\", the number of readings and "
    "each temperature in degrees. A reply that is not a good record shows as a \"B:\" "
    "line. While connected, every Send asks again.\r\n"
    "\r\n"
    "Start auto-read to ask again at the interval set, in seconds or minutes. A reply "
    "that comes more than 5 seconds after its query is refused.\r\n"
    "\r\n"
    "The server, the port and the window's place are kept for the next start.\r\n"
    "\r\n"
    "Kelvo2 is one of the sensor tools of the Nuv project, built on its asynchronous "
    "socket components.";

}  // namespace

TKelvo2fAbt::TKelvo2fAbt(TComponent* owner) : TForm(owner) {
  SetName("Kelvo2fAbt");
  SetCaption("About Kelvo2");
  SetWidth(420);
  SetHeight(300);

  buCloseAbout = new TButton(this);
  buCloseAbout->SetName("buCloseAbout");
  buCloseAbout->SetParent(this);
  // The bounds are the design position, with 267 + 33 = 300 meeting the form's height; the bottom
  // alignment set next ties the button to that edge.
  buCloseAbout->SetBounds(0, 267, 420, 33);
  buCloseAbout->SetAlign(alBottom);
  buCloseAbout->SetCaption("&Close \"About\" message");

  AboutMemo = new TMemo(this);
  AboutMemo->SetName("AboutMemo");
  AboutMemo->SetParent(this);
  // Fills whatever the button leaves free, so no bounds are given.
  AboutMemo->SetAlign(alClient);
  AboutMemo->SetBorderStyle(bsNone);
  AboutMemo->SetReadOnly(true);
  AboutMemo->SetConsoleEcho(false);  // fixed text, not log lines
  AboutMemo->SetText(kAboutText);

  buCloseAbout->OnClick = [this](TObject* s) { buCloseAboutClick(s); };
}

TKelvo2fAbt::~TKelvo2fAbt() {
  // The test keeps the global intact when it refers to a different instance.
  if (Kelvo2fAbt == this) Kelvo2fAbt = nullptr;
}

// Hide rather than destroy: buAboutClick in the main window calls Show on this same object next
// time.
void TKelvo2fAbt::buCloseAboutClick(TObject*) { Hide(); }

}  // namespace nuv
