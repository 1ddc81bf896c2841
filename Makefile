# Two commands set up everything on a fresh machine: `make run` and `make test`.
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 60
HOST        ?= 127.0.0.1
PORT        ?= 6830
DB          ?= ./data.zarndb

.PHONY: deps build run test test-build thread-safety fuzz bench clean

deps:
	@./scripts/install-deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNDB_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# Serves until Ctrl-C; HOST, PORT and DB can be given on the command line.
run: build
	./build/release/zarndb-cli/zarndb start --host $(HOST) --port $(PORT) --database $(DB)

test-build: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNDB_SANITIZE=ON -DZARNDB_WERROR=ON \
	  -DZARNDB_BUILD_BENCH=OFF
	cmake --build build/test -j $(JOBS)

test: test-build
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 900
	$(MAKE) thread-safety
	$(MAKE) fuzz

# The lock annotations (zarndb-lib/core/thread_annotations.h) checked by clang:
# the libraries only, every -Wthread-safety finding an error. Same clang-16
# setup as the fuzz build.
thread-safety: deps
	CC=clang-16 CXX=clang++-16 CXXFLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" \
	  cmake -S . -B build/thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DZARNDB_BUILD_TESTS=OFF -DZARNDB_BUILD_BENCH=OFF -DZARNDB_WERROR=ON
	cmake --build build/thread-safety -j $(JOBS) --target zarndb_libraries

# libFuzzer targets need clang; each runs FUZZ_SECONDS and must find nothing.
# clang-14 cannot compile libstdc++ 12's <expected>; clang-16 can once it reports the
# concepts level that header checks for.
fuzz: deps
	CC=clang-16 CXX=clang++-16 CXXFLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" \
	  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZARNDB_BUILD_TESTS=OFF -DZARNDB_BUILD_BENCH=OFF -DZARNDB_BUILD_FUZZ=ON -DZARNDB_WERROR=ON
	cmake --build build/fuzz -j $(JOBS)
	./scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNDB_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	./scripts/run-benchmarks.sh build/release

clean:
	rm -rf build
