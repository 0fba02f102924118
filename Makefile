# Front door. `make demo` and `make test` install what they need on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
DIST_BUILD ?= build-aarch64
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

.PHONY: all deps build build-asan build-tsan demo test test-load tsan unit bench bench-check dist fuzz lint clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

# The whole suite in the normal build, then the unit tests once more under ASan and UBSan.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L unit

# The suite (or part of it, many times over) on a machine kept busy by stress-ng, e.g.
#   make test-load TESTS='tube_blackbox_open_failures|worker_relay_feed' REPEAT=30
# TESTS is a ctest regex, LABEL a ctest label (unit, blackbox), REPEAT the runs of each test (a test
# stops at its first failure), LOAD_JOBS the tests side by side, STRESS the stress-ng options.
TESTS     ?=
LABEL     ?=
REPEAT    ?= 1
LOAD_JOBS ?= 4
STRESS    ?= --cpu 4 --vm 1 --vm-bytes 1G --hdd 1 --hdd-bytes 256M
test-load: build
	TESTS='$(TESTS)' LABEL='$(LABEL)' REPEAT='$(REPEAT)' JOBS='$(LOAD_JOBS)' STRESS='$(STRESS)' \
	  ./scripts/test-load $(BUILD)

# The unit tests, then the black-box tests of the threaded programs (worker, service, engine), in a
# ThreadSanitizer build; any race report from any process fails it (scripts/tsan).
TSAN_BLACKBOX ?= ^(worker|soundcloud|tube)_
tsan: build-tsan
	./scripts/tsan $(TSAN_BUILD) -j $(JOBS) -L unit
	./scripts/tsan $(TSAN_BUILD) -j $(JOBS) -L blackbox -R '$(TSAN_BLACKBOX)'

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Every benchmark against its peer, then one table of every figure and its target. A target missed is
# reported in the table (a finding) and the command still succeeds; bench-check fails on a miss.
bench: build
	./scripts/bench $(BUILD)

bench-check: build
	BENCH_STRICT=1 ./scripts/bench $(BUILD)

# The style checks (STYLE.md): clang-tidy's naming rules over every C and C++ file, clang-format over
# the lines changed since .clang-format came in. LINT_BUILD is only configured, never built.
LINT_BUILD ?= build-lint
lint: deps
	JOBS=$(JOBS) ./scripts/lint $(LINT_BUILD)

# The device bundle: every deliverable cross-built for aarch64, laid out as bin/tg5040/ and
# res/soundcloud/ with a manifest of what the device must provide ($(DIST_BUILD)/vel-mv-aarch64.tar.gz).
dist: deps
	JOBS=$(JOBS) ./scripts/dist $(DIST_BUILD)

# The libFuzzer targets (fuzz/README.md), built with clang, each run for FUZZ_SECONDS; FUZZ_TARGETS
# picks some of them (all by default), FUZZ_JOBS how many run at once.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_JOBS=$(FUZZ_JOBS) ./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(DIST_BUILD) $(FUZZ_BUILD) $(LINT_BUILD)
