#pragma once
// A storage header that reaches up into the tree: the edge the check must refuse.
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/tree/tree_part.h"
