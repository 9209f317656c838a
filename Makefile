# make run   - install what is missing, build, start the program (ARGS are
#              passed to it: make run ARGS=--no-window)
# make test  - install what is missing, build, run every test stage: plain,
#              the fuzz targets, under AddressSanitizer and
#              UndefinedBehaviorSanitizer, and the relay, ident and socket
#              tests under ThreadSanitizer. Every stage runs even when one
#              fails; the end tells each stage's result. STAGES picks some
#              (make test STAGES="plain tsan").
# On a machine without make, ./quorvane.sh run (or test) installs it first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
STAGES ?= plain fuzz asan tsan
ARGS ?=

.PHONY: deps deps-test build program run test test-plain test-asan test-tsan test-fuzz bench clean

deps:
	@QUORVANE_COMMAND="make $(or $(MAKECMDGOALS),build)" tools/install-deps.sh build

deps-test:
	@QUORVANE_COMMAND="make $(MAKECMDGOALS)" tools/install-deps.sh test

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# Only the program: the tests and their libraries are built by make test.
program: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target quorvane

run: program
	$(BUILD)/quorvane $(ARGS)

test: deps-test
	@MAKE="$(MAKE)" tools/test-stages.sh $(STAGES)

test-plain: deps-test
	@tests/netns-run.sh --check
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-asan: deps-test
	@tests/netns-run.sh --check
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j$(JOBS) --timeout 600

# The tests of code that runs beside other threads (the relay, ident, the
# platform's sockets, loop and name lookups), under ThreadSanitizer. That
# build holds only those tests; tests/tsan-run.sh runs each with the
# toolkit's suppressions and without address randomisation.
test-tsan: deps-test
	@tests/netns-run.sh --check
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_platform test_platform_headless test_relay test_ident test_app
	cd $(TSAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The fuzz targets, a minute each, in a clang build of their own.
test-fuzz: deps-test
	@tests/netns-run.sh --check
	tests/fuzz/run_fuzzers.sh $(or $(FUZZ_SECONDS),60)

# Everything the builds, the tests and the benchmarks leave in the tree.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
	rm -f bench/results/*.tmp crash-* leak-* timeout-* oom-*

# make bench - install the peers, build, measure Quorvane beside them, and
#              the window's loop lateness under load
bench:
	@QUORVANE_COMMAND="make bench" tools/install-deps.sh bench
	bench/compare/run.sh
	bench/window_lateness.sh
