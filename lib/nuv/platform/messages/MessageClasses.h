/// @file
/// Window classes, by (name, module), names compared without regard to case.
#pragma once

#include <string>

#include <nuv/platform/messages/Messages.h>

namespace nuv {

struct TMsgClass {
  std::string name;
  HINSTANCE instance = 0;
  WNDCLASS wc;
  int windows = 0;  ///< under the class lock
};

/// The class of a new window, counted as in use; nullptr when there is none.
TMsgClass* MsgClassAddWindow(const char* name, HINSTANCE instance);
void MsgClassRemoveWindow(TMsgClass* cls);

}  // namespace nuv
