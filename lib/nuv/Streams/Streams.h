/// @file
/// The stream unit: wide-name file stream, buffered stream, text reader and writer.
#pragma once

#include <nuv/Streams/BufferedStream.h>
#include <nuv/Streams/FileStreamW.h>
#include <nuv/Streams/StreamReader.h>
#include <nuv/Streams/StreamWriter.h>
