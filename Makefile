# Front door. `make demo` and `make test` install what they need on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
DIST_BUILD ?= build-aarch64
JOBS       ?= $(shell nproc)

.PHONY: all deps build build-asan demo test unit bench dist fuzz clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

# The whole suite in the normal build, then the unit tests once more under ASan and UBSan.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L unit

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

bench: build
	./scripts/bench $(BUILD)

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(DIST_BUILD) $(FUZZ_BUILD)
