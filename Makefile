# make run: set up, build and start the program (direct test mode on port 7001).
# make test: check the module layers, set up, build the sanitized test configuration and run every test.
# make bench: build optimised and run the benchmarks.
# make windows: cross-build build-windows/yarvo.exe (MinGW-w64; the Windows tests run under Wine).
# make server / make run-server: build yarvo-server / start it on 127.0.0.1:7480 with SQLite.
# make deb: build-deb/yarvo_VERSION_amd64.deb and yarvo-server_VERSION_amd64.deb (debhelper).
# make windows-setup: build-windows/yarvo-setup.exe, the per-user installer (NSIS).
JOBS ?= $(shell nproc)
BUILD ?= build
TESTBUILD ?= build-test
BENCHBUILD ?= build-bench
WINBUILD ?= build-windows
WINTYPE ?= Release
DEBBUILD ?= build-deb
RUN_ARGS ?= -direct 7001

SERVER_DATA ?= $(BUILD)/server-data
SERVER_ARGS ?=

.PHONY: setup build run test test-unit test-e2e bench clean server run-server windows layers deb windows-setup

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARVO_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The C libraries Debian has for Linux only are cross-built once and cached
# (scripts/cross-libs.sh); the test programs of tests/win come along. Its
# warnings (a library older than Debian's current one) are kept in a file
# and shown again at the end, where a long run's last lines are read.
CROSS_WARNINGS = $(abspath $(WINBUILD))/cross-libs-warnings.txt
show_cross_warnings = if [ -s "$(CROSS_WARNINGS)" ]; then cat "$(CROSS_WARNINGS)" >&2; fi
windows: setup
	@deps="$$(YARVO_CROSS_WARNINGS="$(CROSS_WARNINGS)" bash scripts/cross-libs.sh)" && \
	  cmake -S . -B $(WINBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DYARVO_PLATFORM=win32 \
	    -DCMAKE_BUILD_TYPE=$(WINTYPE) -DYARVO_WIN_DEPS="$$deps" >/dev/null
	@cmake --build $(WINBUILD) -j $(JOBS)
	@$(show_cross_warnings)

# One optimised build in $(DEBBUILD)/obj, kept for the next run. It installs
# only what debian/control names, so a server's admin needs no make setup.
deb:
	@bash scripts/deb.sh $(DEBBUILD) $(DEBBUILD)/obj $(JOBS)

# The installer around build-windows/yarvo.exe (not signed).
windows-setup: windows
	@bash scripts/windows-setup.sh $(WINBUILD)

run: build
	./$(BUILD)/yarvo $(RUN_ARGS)

server: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYARVO_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target yarvo-server

# The OpenID client comes from SERVER_ARGS (-oidc-issuer, -oidc-client-id)
# and the environment (YARVO_OIDC_SECRET).
run-server: server
	./$(BUILD)/yarvo-server -listen 127.0.0.1:7480 -data $(SERVER_DATA) $(SERVER_ARGS)

# No include cycle between the modules of src/ (checked before anything builds).
layers:
	@python3 scripts/module_cycles.py

# The layer check comes first, then the Windows programs: CTest runs them
# under Wine; and the packages, which CTest installs and purges (tests/pkg).
test: layers setup windows deb
	@cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYARVO_SANITIZE=ON -DYARVO_TEST_DIRS= >/dev/null
	@cmake --build $(TESTBUILD) -j $(JOBS)
	@bash scripts/run-tests.sh $(TESTBUILD) || { $(show_cross_warnings); exit 1; }
	@$(show_cross_warnings)

bench: setup
	@cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DYARVO_TESTS=OFF -DYARVO_BENCH=ON >/dev/null
	@cmake --build $(BENCHBUILD) -j $(JOBS)
	@bash scripts/run-bench.sh $(BENCHBUILD)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(BENCHBUILD) $(WINBUILD) $(DEBBUILD)
