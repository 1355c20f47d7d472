// The forms layer the programs are written against: forms, controls, timers and the
// application object, in a GUI (Qt widgets) or a console mode.
#pragma once

#include "forms/AnsiText.h"
#include "forms/Application.h"
#include "forms/Buttons.h"
#include "forms/CommandLine.h"
#include "forms/Control.h"
#include "forms/Edit.h"
#include "forms/Form.h"
#include "forms/Memo.h"
#include "forms/MsgWindow.h"
#include "forms/Static.h"
#include "forms/Timer.h"
