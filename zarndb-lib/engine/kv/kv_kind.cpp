#include "zarndb-lib/engine/kv/kv_kind.h"
