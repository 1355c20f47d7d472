/// @file
/// The ini unit: the UTF-8 capable ini file and where a program keeps its own.
#pragma once

#include <nuv/IniFiles/HackHashedStringList.h>
#include <nuv/IniFiles/IniFileName.h>
#include <nuv/IniFiles/Utf8IniFile.h>
