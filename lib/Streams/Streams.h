// The stream unit: wide-name file stream, buffered stream, text reader and writer.
#pragma once

#include "Streams/BufferedStream.h"
#include "Streams/FileStreamW.h"
#include "Streams/StreamReader.h"
#include "Streams/StreamWriter.h"
