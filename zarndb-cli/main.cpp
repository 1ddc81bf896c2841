// The zarndb executable. Only the storage engine exists so far; the server and
// the maintenance commands arrive with their own modules.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) {
    std::fprintf(stderr, "Error: the server is not available yet; `zarndb start");
    for (int i = 2; i < argc; ++i) std::fprintf(stderr, " %s", argv[i]);
    std::fprintf(stderr, "` will serve the database once it is built.\n");
    return 1;
  }
  std::printf("zarndb: content-addressed file database\nusage: zarndb <command>\n");
  return argc >= 2 ? 1 : 0;
}
