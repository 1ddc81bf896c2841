namespace zarndb::fuzzy {}
