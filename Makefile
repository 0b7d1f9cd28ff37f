# Thin wrapper over CMake/Ninja; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test clean test-asan test-soak attack-repro fuzz test-i386 memcheck bench bench-micro \
  package test-package bench-server bench-plot

all: build

deps:
	./scripts/deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/hvk-inventory $(ARGS)

# The attack soak runs on its own, in the sanitizer build (test-soak).
SOAK_LABEL = ^wbem_attack_soak$$
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE '$(SOAK_LABEL)'

# Quality gates, each in a build folder of its own.
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
I386_BUILD ?= build-i386
FUZZ_SECONDS ?= 60
# CMake lists: one flag per element.
ASAN_FLAGS = -fsanitize=address,undefined;-fno-sanitize-recover=all
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined;-fno-sanitize-recover=all

# One configuration for every target of the ASan build; no benchmarks, which
# it never runs.
ASAN_CONFIGURE = cmake -S . -B $(ASAN_BUILD) -G Ninja -DHVK_BUILD_BENCH=OFF \
  "-DHVK_SANITIZE=$(ASAN_FLAGS)" $(CMAKE_FLAGS)

test-asan: deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE '$(SOAK_LABEL)'

# The endpoint under attack in the sanitizer build, one attack at a time
# (about 60 s on 2 cores); attack-repro repeats the reported attacks ATTACK_REPEAT
# times and stops at the first failure.
test-soak: deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target wbem_attack_soak wbem_fake_server
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j 1 -L '$(SOAK_LABEL)'

ATTACK_REPEAT ?= 20
attack-repro: deps
	$(ASAN_CONFIGURE)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target wbem_attack_soak wbem_fake_server
	$(ASAN_BUILD)/tests/wbem_attack_soak --gtest_filter='AttackRepro.*' \
	  --gtest_repeat=$(ATTACK_REPEAT) --gtest_fail_fast

# The server and the host layer under ThreadSanitizer, built with clang++
# (GCC 12 with -fsanitize=thread -Werror fails on the Asio headers); only
# the programs of those tests are built and run.
TSAN_BUILD ?= build-tsan
TSAN_FLAGS = -fsanitize=thread
TSAN_TESTS = host_core_tests host_pluginmgr_tests tools_concurrency_tests wbem_unit_tests \
  wbem_http_tests wbem_client_tests unixprocess_read_ahead_test unixprocess_collector_test \
  unixprocess_threads_live_test unixprocess_fixture_test \
  tools_writer_tests procfs_event_tests wbem_metrics_group_tests \
  tools_watch_tests tools_watch_live_tests wbem_process_event_metrics_tests \
  wbem_indication_delivery_tests wbem_resume_tests
empty :=
space := $(empty) $(empty)
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHVK_BUILD_BENCH=OFF \
	  "-DHVK_SANITIZE=$(TSAN_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS) hvk-inventory process unixprocess \
	  wbem_fake_server hosttest_one hosttest_none hosttest_reenter
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	  -L '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$'

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHVK_BUILD_RUNNER=OFF \
	  -DHVK_BUILD_BENCH=OFF -DHVK_BUILD_FUZZ=ON "-DHVK_SANITIZE=$(FUZZ_FLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The plug-in, the host libraries and their tests for i386 (no runner: its
# server libraries exist for the host architecture only).
test-i386: deps
	cmake -S . -B $(I386_BUILD) -G Ninja -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_C_FLAGS=-m32 \
	  -DCMAKE_EXE_LINKER_FLAGS=-m32 \
	  -DCMAKE_SHARED_LINKER_FLAGS=-m32 -DCMAKE_MODULE_LINKER_FLAGS=-m32 \
	  -DHVK_BUILD_RUNNER=OFF -DHVK_BUILD_BENCH=OFF -DHVK_GTEST_FROM_SOURCE=ON
	cmake --build $(I386_BUILD) -j $(JOBS)
	ctest --test-dir $(I386_BUILD) --output-on-failure -j $(JOBS)

# The build tree's plug-in directory (CMake's HVK_PLUGIN_BUILD_DIR).
PLUGIN_DIR = lib/hvk-inventory/plugins

# One whole request of each class of the normal build under valgrind, the Unix plug-in's
# three classes asked together in one; every log line is built and written (to a file,
# so standard error is valgrind's).
memcheck: build
	rm -f $(BUILD)/memcheck-log.jsonl
	valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
	  $(BUILD)/bin/hvk-inventory --plugin $(BUILD)/$(PLUGIN_DIR)/libprocess.pi.so --format jsonl \
	  --log-file $(BUILD)/memcheck-log.jsonl >$(BUILD)/memcheck-out.jsonl
	valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
	  $(BUILD)/bin/hvk-inventory --plugin $(BUILD)/$(PLUGIN_DIR)/libunixprocess.pi.so \
	  --class ZORQM_UnixProcess --format jsonl \
	  --log-file $(BUILD)/memcheck-log.jsonl >$(BUILD)/memcheck-unix-out.jsonl
	valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
	  $(BUILD)/bin/hvk-inventory --plugin $(BUILD)/$(PLUGIN_DIR)/libunixprocess.pi.so \
	  --class ZORQM_UnixProcess --class ZORQM_UnixThread \
	  --class ZORQM_UnixProcessStatisticalInformation --format jsonl \
	  --log-file $(BUILD)/memcheck-log.jsonl >$(BUILD)/memcheck-unix3-out.jsonl

# Figures, not tests: hvk-inventory against ps and the /proc floor with
# 500, 2000, 5000 and 20000 idle processes, each Unix class against the
# floor of its files, on all cores, then pinned to CPU 0; BENCH_BASELINE, an
# earlier build's hvk-inventory, adds ZORQM_UnixProcess against it;
# bench-micro: the per-process micro-benchmarks.
BENCH_ARGS ?=
PINNED_BENCH_ARGS ?= --pin 0 --counts 500,5000
BENCH_BASELINE ?=
BASELINE_ARG = $(if $(BENCH_BASELINE),--baseline $(BENCH_BASELINE))
SCRAPE_BENCH_ARGS ?=
# The plot of both driver runs: µs per process against the process count,
# one line per command (gnuplot, installed here only when missing).
BENCH_DATA = $(BUILD)/bench-per-process.dat
BENCH_PLOT ?= $(BUILD)/bench-per-process.svg
bench: build
	rm -f $(BENCH_DATA)
	$(BUILD)/bin/hvk-bench-driver --inventory $(BUILD)/bin/hvk-inventory \
	  --floor $(BUILD)/bin/hvk-proc-floor $(BASELINE_ARG) --data $(BENCH_DATA) $(BENCH_ARGS)
	$(BUILD)/bin/hvk-bench-driver --inventory $(BUILD)/bin/hvk-inventory \
	  --floor $(BUILD)/bin/hvk-proc-floor $(BASELINE_ARG) --data $(BENCH_DATA) $(PINNED_BENCH_ARGS)
	$(MAKE) --no-print-directory bench-plot
	$(BUILD)/bin/hvk-scrape-bench --inventory $(BUILD)/bin/hvk-inventory \
	  --exporter /usr/bin/prometheus-process-exporter $(SCRAPE_BENCH_ARGS)
	$(MAKE) --no-print-directory bench-server

SUDO = $(if $(filter 0,$(shell id -u)),,sudo)
bench-plot:
	command -v gnuplot >/dev/null || $(SUDO) apt-get install -y gnuplot-nox
	gnuplot -e "data='$(BENCH_DATA)'; out='$(BENCH_PLOT)'" bench/PlotPerProcess.gp
	@echo "plot: $(BENCH_PLOT)"

# The server under 1, 8 and 64 clients and with 1,000 idle connections;
# with BENCH_BASELINE, the keep-up rows (2,200 processes, 64 clients) also
# time the earlier build.
SERVER_BENCH_ARGS ?=
bench-server: build
	$(BUILD)/bin/hvk-server-bench --inventory $(BUILD)/bin/hvk-inventory $(BASELINE_ARG) \
	  $(SERVER_BENCH_ARGS)

# Medians of five repetitions: single runs move with the machine's load.
MICRO_ARGS ?= --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
bench-micro: build
	$(BUILD)/bin/hvk-micro-bench $(MICRO_ARGS)

# The Debian package, from a build of its own configured for /usr and /etc
# (no tests, no benchmarks): $(PACKAGE_BUILD)/hvk-inventory_<version>_<arch>.deb.
# CPack strips what it packs, so that build makes no debug information
# (RelWithDebInfo's -O2 -DNDEBUG without -g: the same machine code, a
# quarter less compile time).
# lintian must report no error; packaging/lintian-overrides says why each
# warning it shows stays.
PACKAGE_BUILD ?= build-package
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
	  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
	  -DHVK_BUILD_TESTS=OFF -DHVK_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	rm -f $(PACKAGE_BUILD)/hvk-inventory_*.deb
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package
	lintian --fail-on error --info $(PACKAGE_BUILD)/hvk-inventory_*.deb

# The package installed, run and removed in a fresh Debian root (as root;
# the root is cached in $(PACKAGE_BUILD)/test-root, see the script).
test-package: package
	packaging/test-package.sh $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD)
