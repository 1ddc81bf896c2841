#pragma once
// A tree header over storage: an edge that points down.
#include "zarndb-lib/engine/storage/engine_part.h"
