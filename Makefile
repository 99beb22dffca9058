# Front door: `make demo` and `make test`; the rest is for developers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
space := $(subst ,, )

.PHONY: all configure build deps test demo asan tsan bench fuzz kill-test sync-soak clean

all: build

deps:
	@scripts/install-deps

configure:
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

test: deps build
	cd build && ctest --output-on-failure -j $(JOBS)

# The demo builds only what it runs: the agent, the library, the fake application, the
# demo's host program and the two list tools (make test builds everything).
DEMO_TARGETS = navo jov_sievra navo-fakeapp sievra-demo-host sievra-listcount sievra-bench
demo: deps configure
	@cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo

# The unit-labelled tests under ASan + UBSan (build-asan/); builds only the targets those
# tests run (scripts/test-targets reads them from ctest), not the end-to-end tests. Line
# tables (-g1) are all the sanitizers' reports use, and a fifth cheaper to compile than -g.
ASAN_OPT = -O2 -g1 -DNDEBUG
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(ASAN_OPT)" $(CMAKE_FLAGS) >/dev/null
	@targets=$$(scripts/test-targets build-asan unit) && cmake --build build-asan -j $(JOBS) --target $$targets
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -L unit -j $(JOBS)

# The tests of code that threads share, under ThreadSanitizer (build-tsan/): the agent's
# threads and relay, its worker pool and what runs on it (the seal queue, blob transfer and
# publishing), watch's live threads between two fake applications (the e2e tests run
# build-tsan's navo), and the library's eight handles checking at once (fewer requests per
# thread, as the sanitizer is slow). Reports go to build-tsan/tsan.PID, so that one from a
# navo whose standard error a test does not show still fails the run.
TSAN_TESTS = agent_threads_test agent_relay_test agent_relay_e2e agent_pool_test agent_sync_seal_test \
  agent_transfer_e2e agent_publish_e2e agent_live_threads_e2e jov_sievra_threads_test
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_TSAN=ON -DSIEVRA_THREAD_REQUESTS=4000 >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target navo jov_sievra $(TSAN_TESTS)
	@rm -f build-tsan/tsan.*
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$(CURDIR)/build-tsan/tsan suppressions=$(CURDIR)/client/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'; rc=$$?; \
	  if ls tsan.* >/dev/null 2>&1; then cat tsan.*; exit 1; fi; exit $$rc

bench: deps build
	@scripts/bench

# Builds every fuzz target, and only those, in build-fuzz (clang, libFuzzer, ASan + UBSan),
# then runs each for FUZZ_SECONDS; CI runs them for a few seconds on their seeds.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNAVO_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz-targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# navo update --apply killed at 100 random moments (make test kills it 10 times).
kill-test: deps build
	cd build/tests && NAVO_SOURCE_DIR=$(CURDIR) NAVO_BUILD_DIR=$(CURDIR)/build NAVO_KILL_RUNS=100 ./agent_kill_e2e

# Space sync convergence over many seeds (make test runs one); SOAK_SEEDS and SOAK_SEED to change.
SOAK_SEEDS ?= 40
SOAK_SEED ?= 1
sync-soak: deps build
	cd build/tests && NAVO_SOURCE_DIR=$(CURDIR) NAVO_BUILD_DIR=$(CURDIR)/build NAVO_SYNC_SEED=$(SOAK_SEED) \
	  NAVO_SYNC_SEEDS=$(SOAK_SEEDS) ./agent_convergence_e2e

clean:
	rm -rf build build-asan build-fuzz build-tsan
