/// @file
/// The utility unit: wide-name file helpers and code-page conversions.
#pragma once

#include <nuv/Utils/CodePageUtils.h>
#include <nuv/Utils/FileUtils.h>
