// The utility unit: wide-name file helpers and code-page conversions.
#pragma once

#include "Utils/CodePageUtils.h"
#include "Utils/FileUtils.h"
