# Thin wrapper: dependencies, build, the main job, tests.
# BUILD names the build folder; every other build (release, camera, and the
# test stages' asan, tsan, fuzz, cross) lives under it, so `make clean` is one rm.
BUILD ?= build

.PHONY: all deps build demo release package deb test camera bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	meson setup $(BUILD)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The main job: the daemon on a simulated camera host, streaming to the live
# view and the live page (http://127.0.0.1:8090/) until Ctrl-C. DURATION=S ends
# it after S seconds; WEB_PORT=PORT puts the page on another port (0: any free
# one); RECV_ARGS hands more options to brenmar-recv (e.g. RECV_ARGS='--csv
# run.csv'). The demo replaces the recipe's shell, so that make's SIGTERM
# reaches it; it watches make for the signals make does not pass on. What the
# installation and the build print goes to standard error: standard output is
# the receiver's (RECV_ARGS='--json': the summary alone).
demo:
	@$(MAKE) --no-print-directory build >&2
	@exec env BUILD_DIR=$(abspath $(BUILD)) BRENMAR_DEMO_MAKE_PID=$$PPID scripts/demo \
	  $(if $(DURATION),--duration '$(DURATION)') $(if $(WEB_PORT),--web-port '$(WEB_PORT)') \
	  $(if $(RECV_ARGS),-- $(RECV_ARGS))

# A release build without tests, for the package and the benchmarks.
RELEASE := $(BUILD)/release

$(RELEASE)/build.ninja: | deps
	meson setup $(RELEASE) --buildtype=release -Dtests=false

release: deps $(RELEASE)/build.ninja
	ninja -C $(RELEASE)

# The installable archive brenmar-VERSION-ARCH.tar.gz, with its manifest, made
# from the release build, stripped, in $(RELEASE).
package: release
	scripts/make-package --strip $(RELEASE)

# The Debian package of the host side (brenmar-recv, its units, the example
# /etc/brenmar/recv.conf, the manual page, docs) from a release build with
# prefix /usr of its own, $(BUILD)/deb, where the .deb is written; lintian checks it.
deb: deps
	@deb=$$(scripts/make-deb $(BUILD)/deb) && echo "$$deb" && lintian --fail-on error "$$deb"

# Every test stage; the last line is "N passed, N failed".
test:
	@BUILD_DIR=$(abspath $(BUILD)) scripts/ci/run-tests

# The camera package (mipsel); OVHTTP_DIR names the folder of the platform's libovhttp.
camera: deps
	BUILD_DIR=$(abspath $(BUILD)) scripts/camera-build

# Benchmarks on the release build: one table, printed and written to
# docs/benchmarks.md. QUICK=1 shortens the runs (10 s instead of 60 s without
# loss); BENCH_ARGS hands more options to bench/run (e.g. BENCH_ARGS=--profile).
# A row that fails is written into the table as failed, and the run ends with
# status 1. `make test` runs every row for a second or two (bench/run --smoke),
# and keeps none of those figures.
bench: release
	bench/run --build $(RELEASE) --markdown docs/benchmarks.md $(if $(QUICK),--quick) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
