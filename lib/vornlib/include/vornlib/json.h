// The JSON reader and writer of the client library (see each header's API summary):
//   json/reader.h   json::parse, json::Reader (pull reader with positions), read_record
//   json/content.h  typed reading from held-back Values (no positions)
//   json/value.h    json::Value (generic tree: order and duplicates kept)
//   json/writer.h   json::Writer (compact)
//   json/error.h    json::JsonError, json::Result
#pragma once

#include "vornlib/json/content.h"
#include "vornlib/json/error.h"
#include "vornlib/json/reader.h"
#include "vornlib/json/value.h"
#include "vornlib/json/writer.h"
