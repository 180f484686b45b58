# The front door. `make demo` and `make test` install what is missing, build and run.
.PHONY: all deps deps-demo build test test-asan test-tsan fuzz demo lint format-check js-check clean \
	windows-deps windows test-windows bench-windows

# One compile job per core.
JOBS ?= $(shell nproc)

# Compiles go through ccache when it is installed (scripts/compile-cache). CI runs on the same
# machine again and again, and with a warm cache the five builds (dev, ASan, TSan, Windows, fuzz)
# take minutes instead of most of the run. The cache is keyed by paths relative to the tree, so a
# fresh clone elsewhere still finds it. It only takes effect when a build folder is first
# configured.
export CMAKE_C_COMPILER_LAUNCHER ?= $(CURDIR)/scripts/compile-cache
export CMAKE_CXX_COMPILER_LAUNCHER ?= $(CURDIR)/scripts/compile-cache
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_DIR ?= $(HOME)/.cache/brevanto/ccache
export CCACHE_MAXSIZE ?= 12G

all: build

deps:
	@scripts/install-deps

deps-demo:
	@scripts/install-deps demo

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

test: build
	@ctest --preset dev

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

# The store, web, agent, discovery, cloud and relay tests under ThreadSanitizer: the code where
# threads meet.
TSAN_TESTS = store_test web_test agent_test discovery_test cloud_test relay_phone_test
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	    build-tsan/tests/$$t || exit 1; \
	done

# Brevanto.exe, cross-compiled with mingw-w64 against libraries built from Debian's sources
# (scripts/build-windows-deps, cached after the first run), and its tests under Wine in a prefix
# of their own (tests/wine-env).
windows-deps:
	@scripts/install-deps windows
	@scripts/build-windows-deps build-windows/sysroot

windows: windows-deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target brevanto
	@mkdir -p dist
	@x86_64-w64-mingw32-strip -o dist/Brevanto.exe build-windows/Brevanto.exe
	@echo "dist/Brevanto.exe: $$(du -k dist/Brevanto.exe | cut -f1) KiB"

# brevanto-bench.exe (build-windows/brevanto-bench.exe) for a run under Wine
# (`tests/wine-env run build-windows/brevanto-bench.exe scan 'Z:\tmp\home'`) or on a PC.
bench-windows: windows-deps
	@cmake --preset windows -DBREVANTO_BENCH=ON >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target brevanto-bench

# Every test under Wine: each test binary, the Windows entry-point tests and the browser tests of
# Brevanto.exe (Chromium on Linux as the client, so the full set of packages comes first). A Wine
# process that outlives its test would keep CTest waiting on its output: the run is bounded.
test-windows: deps windows-deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)
	@timeout 1800 ctest --preset windows

# Every fuzz target for FUZZ_SECONDS each (default 60), from the seed corpus in fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	@scripts/fuzz $(FUZZ_SECONDS)

# The demo needs the program alone: no test, browser or benchmark packages, no other target.
demo: deps-demo
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS) --target brevanto
	@scripts/demo-home demo-home
	@build/brevanto --demo demo-home

# clang-format and clang-tidy over src/, tests/ and bench/ (scripts/lint).
lint: deps
	@cmake --preset dev >/dev/null
	@scripts/lint

format-check: deps
	@scripts/lint --format-only

# The front ends' import graph and ESLint over src/ui, tests/e2e and the scripts (scripts/check-js).
js-check: deps
	@scripts/check-js

clean:
	rm -rf build build-asan build-release build-fuzz build-tsan build-windows dist
