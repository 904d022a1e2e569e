# Quick start:
#   make demo   - build and run the main job (ykmodem on the built-in simulated modem)
#   make test   - build and run every test
#   make windows-driver - build ykmodem.sys for Windows x64 with mingw-w64 and check it
#   make fuzz   - build the fuzz targets (clang, everything they link instrumented) and run each briefly
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
PACKAGES := cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev clang libclang-rt-14-dev python3-serial picocom tmux
WINDOWS_BUILD ?= build-windows
WINDOWS_PACKAGES := cmake ninja-build g++ python3 gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@./.ci/install-deps $(PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# A failure ends with the failed tests' output again, where a log that keeps
# only its tail still shows it.
test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure || { $(CURDIR)/.ci/show-failures .; exit 1; }

demo: build
	@$(BUILD)/apps/ykmodem/ykmodem demo

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DYK_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_descriptors fuzz_device_file fuzz_serial_controls \
	  fuzz_notifications
	@./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Benchmarks are built optimised, in their own build directory.
BENCH_BUILD ?= build-release

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target platform_bench write_bench read_bench ykmodem
	@$(BENCH_BUILD)/bench/platform/platform_bench
	@$(BENCH_BUILD)/bench/driver/write_bench
	@$(BENCH_BUILD)/bench/driver/read_bench
	@$(BENCH_BUILD)/apps/ykmodem/ykmodem bench --quick

# The driver as a Windows x64 kernel image: $(WINDOWS_BUILD)/artifact/ holds
# ykmodem.sys and its INF files once the image, layout and INF checks pass.
.PHONY: windows-driver
windows-driver:
	@./.ci/install-deps $(WINDOWS_PACKAGES)
	@cmake -S windows -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/windows/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
