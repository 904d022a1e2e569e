# Quick start:
#   make demo   - build and run the main job (ykmodem on the built-in simulated modem)
#   make test   - build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PACKAGES := cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang libclang-rt-14-dev

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@./.ci/install-deps $(PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

demo: build
	@$(BUILD)/apps/ykmodem/ykmodem demo

bench: build
	@$(BUILD)/bench/platform/platform_bench

clean:
	rm -rf $(BUILD)
