/// @file
/// The debugger output. There is no debugger channel here: each text is written to
/// standard error as one line.
#pragma once

namespace nuv {

void OutputDebugStringA(const char* text);

}  // namespace nuv
