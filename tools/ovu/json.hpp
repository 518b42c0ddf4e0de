#pragma once
// The schedule JSON export, under the names the commands use (the functions live in ovu_io).
#include "ovu/io/schedule_json.hpp"

namespace ovu::tool {

using io::lowered_exchanges_json;
using io::schedule_json;
using io::tile_programs_json;

}  // namespace ovu::tool
