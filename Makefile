# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
GENERATOR  := -G Ninja

.PHONY: all deps build build-asan build-tsan run run-relay run-build test test-normal test-asan test-tsan fuzz clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRELAY_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)

# Starts the demo backend, the relay and the chat page on 8080, and prints the URL; Ctrl-C
# stops all three. It builds only what it runs (the page is static files), not the tests,
# fuzz targets and benchmarks that `make build` adds, and asks for no npm packages.
RUN_TARGETS := chat-relay demo-backend
run: run-build
	@bash scripts/run-demo $(BUILD)

# The relay alone with the demo's settings, in the foreground: to bring back the relay of a
# running `make run` after it was stopped.
run-relay: run-build
	@bash scripts/run-demo --relay $(BUILD)

run-build:
	@echo "== checking the Debian packages (scripts/install-deps --debian-only)"
	@bash scripts/install-deps --debian-only
	@echo "== configuring $(BUILD)/ (RelWithDebInfo)"
	@cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@echo "== building $(RUN_TARGETS) in $(BUILD)/"
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@echo "== starting the demo"

# One tree after the other, even under make -j: tests in each bind the fixed ports 8001, 5001
# and 8080, and CTest's lock on them holds only within one ctest run.
test:
	@$(MAKE) --no-print-directory test-normal
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

test-normal: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Leaks are checked, the relay's own exits included (support::Exit runs the check before it
# ends the process); tests/lsan.supp names the reports that lie inside libraries.
test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The fuzz targets are clang++/ASan binaries run by the other trees (this tree builds none),
# and the browser test's relay is the normal build's: both are left out here. So is the test
# of the call functions (label grpc_in_process): its backend must be a gRPC C++ server in the
# test process, and gRPC's and abseil's uninstrumented libraries make TSan report races inside
# them. Every other in-process backend is the nghttp2 fake, which TSan sees whole. The demo
# backend runs as a gRPC C++ process here: tests/tsan.supp names frames inside those libraries
# only. The bench smoke test runs its gRPC C++ load generator with its reports off
# (tests/bench/smoke.sh).
# Reports go to files, printed when the run fails: a test that captures its own stderr would
# otherwise swallow them.
test-tsan: build-tsan
	@rm -f $(TSAN_BUILD)/tsan-report.*
	@TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 log_path=$(CURDIR)/$(TSAN_BUILD)/tsan-report" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -LE 'fuzz|browser|grpc_in_process' \
	  || { for f in $(TSAN_BUILD)/tsan-report.*; do [ -e "$$f" ] && { echo "== $$f"; cat "$$f"; }; done; exit 1; }

# Each fuzz target for FUZZ_SECONDS, one after the other; what grew the coverage is merged
# into tests/fuzz/corpus/<target>. FUZZ_TARGETS="http_fuzz" runs only those named.
fuzz: build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash tests/fuzz/run-fuzz $(BUILD) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
