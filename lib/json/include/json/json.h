// The JSON reader and writer (see each header's API summary):
//   json/reader.h   json::parse, json::Reader (pull reader with positions), read_record
//   json/content.h  typed reading from held-back Values (no positions)
//   json/value.h    json::Value (generic tree: order and duplicates kept)
//   json/writer.h   json::Writer (compact)
//   json/error.h    json::JsonError, json::Result
#pragma once

#include "json/content.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
