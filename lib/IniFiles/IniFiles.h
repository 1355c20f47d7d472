// The ini unit: the UTF-8 capable ini file and where a program keeps its own.
#pragma once

#include "IniFiles/HackHashedStringList.h"
#include "IniFiles/IniFileName.h"
#include "IniFiles/Utf8IniFile.h"
