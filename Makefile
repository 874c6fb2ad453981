# Everyday entry points. `make test` is exactly what CI runs after bootstrapping.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

FUZZ_BUILD ?= build-fuzz
CRASH_KILLS ?= 1000
FUZZ_SECONDS ?= 600
SOAK_MINUTES ?= 120
SOAK_MPV ?= fake

.PHONY: all deps build test test-asan bench run clean fuzz release soak crash

all: build

deps:
	bash scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The unit-test programs that drive our threads (channels, task groups, the download cache's
# hashing thread, the command results queue, the layout server and its lock, the controller,
# the CEC scan and the network report in the background), built and run under ThreadSanitizer.
TSAN_FOLDERS := base content layout commands core tv network
empty :=
space := $(empty) $(empty)

# The include direction of the layers, the unit tests under ASan + UBSan, the threaded unit tests
# under TSan, then unit and end-to-end tests in the normal build. The last line printed is
# ctest's summary.
test: build
	bash scripts/check-includes
	bash scripts/test-package --short --build $(BUILD)
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug; fi
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -LE e2e
	@if [ ! -f $(TSAN_BUILD)/build.ninja ]; then cmake -S . -B $(TSAN_BUILD) -G Ninja -DVELKOR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_FOLDERS:%=%_tests)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L '^($(subst $(space),|,$(TSAN_FOLDERS)))$$'
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The player killed with SIGKILL CRASH_KILLS times at random moments of its sync, state writes,
# commands, pairing and update swap (VELKOR_CRASH_SEED=N replays a run). Ends with one summary
# line per scenario and a total: kills, files checked, corruptions, losses, double executions.
crash: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target crash_tests
	VELKOR_CRASH_KILLS=$(CRASH_KILLS) $(BUILD)/crash_tests

# The release package of this tree (what a player takes as an update), and its SHA-256.
release: build
	bash scripts/make-release --build $(BUILD)

# The Debian package of this tree, build/velkor_<version>_amd64.deb, and its long test (fresh
# Debian 12 trees, lintian, upgrade, piuparts; minutes). `make test` runs the short form.
.PHONY: deb test-package
deb: build
	bash scripts/make-deb --build $(BUILD)

test-package: build
	bash scripts/test-package --build $(BUILD)

bench:
	cmake -S . -B $(BUILD) -G Ninja -DVELKOR_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The demo: installs what is missing, builds the player and the development backend, and runs
# scripts/demo (pairing, sample content on the screen, demo/screen.png every 10 s). Ctrl-C ends it.
# `make run DEMO_CONTENT=layout` shows the sample browser layout instead of the playlist (a
# variable given to make on its command line reaches the demo through the environment).
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velkor velkor-devbackend
	bash scripts/demo --build $(BUILD)

# Every reader of outside input (the targets in fuzz/), under libFuzzer with ASan + UBSan
# (clang 16), FUZZ_SECONDS long each.
fuzz:
	bash fuzz/build.sh $(FUZZ_BUILD)
	mkdir -p $(FUZZ_BUILD)/corpus/manifest $(FUZZ_BUILD)/corpus/release_entry
	$(FUZZ_BUILD)/manifest_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -dict=fuzz/manifest.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/manifest fuzz/corpus/manifest
	$(FUZZ_BUILD)/release_entry_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=1024 -dict=fuzz/release_entry.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/release_entry
	mkdir -p $(FUZZ_BUILD)/corpus/setup_code
	$(FUZZ_BUILD)/setup_code_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4200 -dict=fuzz/setup_code.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/setup_code- $(FUZZ_BUILD)/corpus/setup_code fuzz/corpus/setup_code
	mkdir -p $(FUZZ_BUILD)/corpus/cec_output
	$(FUZZ_BUILD)/cec_output_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=32768 -dict=fuzz/cec_output.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/cec- $(FUZZ_BUILD)/corpus/cec_output fuzz/corpus/cec_output
	mkdir -p $(FUZZ_BUILD)/corpus/xrandr
	$(FUZZ_BUILD)/xrandr_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -dict=fuzz/xrandr.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/xrandr- $(FUZZ_BUILD)/corpus/xrandr fuzz/corpus/xrandr
	mkdir -p $(FUZZ_BUILD)/corpus/mpv_ipc
	$(FUZZ_BUILD)/mpv_ipc_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -dict=fuzz/mpv_ipc.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/mpv_ipc- $(FUZZ_BUILD)/corpus/mpv_ipc fuzz/corpus/mpv_ipc
	mkdir -p $(FUZZ_BUILD)/corpus/checkin
	$(FUZZ_BUILD)/checkin_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -dict=fuzz/checkin.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/checkin- $(FUZZ_BUILD)/corpus/checkin fuzz/corpus/checkin
	mkdir -p $(FUZZ_BUILD)/corpus/display_settings
	$(FUZZ_BUILD)/display_settings_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -dict=fuzz/display_settings.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/display_settings- $(FUZZ_BUILD)/corpus/display_settings fuzz/corpus/display_settings
	mkdir -p $(FUZZ_BUILD)/corpus/http_request
	$(FUZZ_BUILD)/http_request_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -dict=fuzz/http_request.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/http_request- $(FUZZ_BUILD)/corpus/http_request fuzz/corpus/http_request
	mkdir -p $(FUZZ_BUILD)/corpus/layout_health
	$(FUZZ_BUILD)/layout_health_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -dict=fuzz/layout_health.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/layout_health- $(FUZZ_BUILD)/corpus/layout_health fuzz/corpus/layout_health
	mkdir -p $(FUZZ_BUILD)/corpus/backend_response
	$(FUZZ_BUILD)/backend_response_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -dict=fuzz/backend_response.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/backend_response- $(FUZZ_BUILD)/corpus/backend_response fuzz/corpus/backend_response

# The player for SOAK_MINUTES under injected faults (README.md), with its report in $(BUILD)/soak,
# then CRASH_KILLS kills of the player at random moments (make crash).
soak: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velkor_soak
	$(BUILD)/velkor_soak --minutes $(SOAK_MINUTES) --mpv $(SOAK_MPV) --out $(BUILD)/soak
	$(MAKE) crash

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
