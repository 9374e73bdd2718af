# Quick start:  make run   (set up, build, start the daemon in the foreground)
#               make test  (set up, build with sanitizers, run every test)
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan

.PHONY: run test test-tsan test-install install package build build-test bootstrap bench fuzz \
  format clean windows windows-test

# The first run also trains the router's own model; when that fails the daemon routes lexically.
# On a Linux desktop (DISPLAY or WAYLAND_DISPLAY set) it also builds hux, the desktop bridge, and
# hands it to the daemon through VESK_HUX unless that is already set.
run: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target vesk
	-./$(BUILD)/vesk router train --if-missing --i8
	@if [ "$$(uname -s)" = Linux ] && [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -z "$$VESK_HUX" ]; then \
	  if cmake --build $(BUILD) -j $(JOBS) --target hux; then \
	    echo "make run: using $(CURDIR)/$(BUILD)/hux"; \
	    export VESK_HUX="$(CURDIR)/$(BUILD)/hux"; \
	  else \
	    echo "make run: hux could not be built; the daemon runs without desktop facts" >&2; \
	  fi; \
	fi; \
	exec ./$(BUILD)/vesk daemon

test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-install

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-test: bootstrap
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)

# Install the stripped programs, the README and the systemd user unit: make install [PREFIX=...]
PREFIX ?= $(HOME)/.local
install: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target installed_programs
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package in $(BUILD)/: make package, then sudo apt install ./build/vesk_*.deb
package: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target installed_programs
	cd $(BUILD) && cpack

# What install and package produce, checked in a scratch folder (part of make test).
test-install: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target installed_programs
	tests/packaging/check_install.sh $(BUILD)

# The suites that run threads, under ThreadSanitizer in build-tsan/: make test-tsan
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= ^(base_|quorvex_jsonrpc_|quorvex_mcp_|vesk_api_|vesk_approvals_|vesk_memory_|vesk_ctxsnap_|vesk_computer_|vesk_serve_|vesk_agents_|vesk_sources_|vesk_daemon_)
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_TSAN=ON -DVESK_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target \
	  $$(cd $(TSAN_BUILD) && ctest -N -R '$(TSAN_TESTS)' 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Benchmarks run from the optimised build: make bench, or ./build/bench/<name>_bench.
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; VESK_BUILD_DIR=$(CURDIR)/$(BUILD) VESK_SOURCE_DIR=$(CURDIR) $$b; done

# Fuzz targets under clang-19 and libFuzzer: make fuzz FUZZER=json_fuzz [FUZZ_ARGS=-max_total_time=60]
FUZZER ?= json_fuzz
FUZZ_ARGS ?= -max_total_time=60
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVESK_FUZZ=ON -DVESK_TESTS=OFF -DVESK_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZER)
	mkdir -p build-fuzz/corpus/$(FUZZER)
	./build-fuzz/fuzz/$(FUZZER) build-fuzz/corpus/$(FUZZER) fuzz/corpus/$(FUZZER) $(FUZZ_ARGS)

# Windows: vesk.exe and the test programs cross-built with mingw-w64, statically linked, in
# build-windows/ (make windows); every test program run under Wine (make windows-test).
WINDOWS_BUILD ?= build-windows
windows: bootstrap
	@deps=$$(scripts/bootstrap-windows) && \
	  cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVESK_WINDOWS_DEPS=$$deps >/dev/null
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

windows-test: windows
	@scripts/windows-test $(WINDOWS_BUILD)

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) build-fuzz $(WINDOWS_BUILD)
