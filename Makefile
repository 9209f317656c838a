# make run   - install what is missing, build, start the program
# make test  - install what is missing, build, run every test (plain, the
#              fuzz targets, under AddressSanitizer and
#              UndefinedBehaviorSanitizer, and the relay, ident and socket
#              tests under ThreadSanitizer)
# On a machine without make, ./quorvane.sh run (or test) installs it first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: deps build run test test-plain test-asan test-tsan test-fuzz bench clean

deps:
	@tools/install-deps.sh build

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# Only the program: the tests and their libraries are built by make test.
run: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS) --target quorvane
	$(BUILD)/quorvane

test:
	@tools/install-deps.sh test
	$(MAKE) test-plain test-fuzz test-asan test-tsan

test-plain:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j$(JOBS) --timeout 600

# The tests of code that runs beside other threads (the relay, ident, the
# platform's sockets, loop and name lookups), under ThreadSanitizer. That
# build holds only those tests; tests/tsan-run.sh runs each with the
# toolkit's suppressions and without address randomisation.
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_platform test_relay test_ident test_app
	cd $(TSAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# The fuzz targets, a minute each, in a clang build of their own.
test-fuzz:
	tests/fuzz/run_fuzzers.sh $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# make bench - install the peers, build, measure Quorvane beside them, and
#              the window's loop lateness under load
bench:
	@tools/install-deps.sh bench
	bench/compare/run.sh
	bench/window_lateness.sh
