# The front door. `make demo` and `make test` install what is missing, build and run.
.PHONY: all deps build test test-asan demo bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

test: build
	@ctest --preset dev

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

demo: build
	@scripts/demo-home demo-home
	@build/brevanto --demo demo-home

clean:
	rm -rf build build-asan build-release
