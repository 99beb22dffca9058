# Front door: `make demo` and `make test`; the rest is for developers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all build deps test demo asan tsan bench fuzz kill-test clean

all: build

deps:
	@scripts/install-deps

build:
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

test: deps build
	cd build && ctest --output-on-failure -j $(JOBS)

demo: deps build
	@scripts/demo

asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit -j $(JOBS)

# ThreadSanitizer on the library's threads test (eight handles checking at once), in its
# own build; fewer requests per thread, as the sanitizer is slow.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIEVRA_THREAD_REQUESTS=4000 \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target jov_sievra jov_sievra_threads_test
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -R '^jov_sievra_threads_test$$'

bench: deps build
	@scripts/bench

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# navo update --apply killed at 100 random moments (make test kills it 10 times).
kill-test: deps build
	cd build/tests && NAVO_SOURCE_DIR=$(CURDIR) NAVO_BUILD_DIR=$(CURDIR)/build NAVO_KILL_RUNS=100 ./agent_kill_e2e

clean:
	rm -rf build build-asan build-tsan build-fuzz
