# Everyday entry points. `make test` is exactly what CI runs after bootstrapping.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan bench run clean

all: build

deps:
	bash scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Unit and end-to-end tests, then the unit tests once more under ASan + UBSan. The last line
# printed is ctest's summary.
test: build
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug; fi
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE e2e
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BUILD) -G Ninja -DVELKOR_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done; true

run:
	@echo "The demo arrives with the development backend (tools/devbackend)."; exit 1

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
