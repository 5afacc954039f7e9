# Thin wrapper: dependencies, build, the main job, tests.
BUILD ?= build

.PHONY: all deps build demo package test camera clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	meson setup $(BUILD)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The main job: the daemon on a simulated camera host, streaming to the live
# view until Ctrl-C. DURATION=S ends it after S seconds; RECV_ARGS hands more
# options to brenmar-recv (e.g. RECV_ARGS='--csv run.csv').
demo: build
	@BUILD_DIR=$(abspath $(BUILD)) scripts/demo $(if $(DURATION),--duration $(DURATION)) \
	  $(if $(RECV_ARGS),-- $(RECV_ARGS))

# The installable archive brenmar-VERSION-ARCH.tar.gz, with its manifest, in $(BUILD).
package: build
	scripts/make-package $(BUILD)

# Every test stage; the last line is "N passed, N failed".
test:
	@scripts/run-tests

# The camera package (mipsel); OVHTTP_DIR names the folder of the platform's libovhttp.
camera: deps
	scripts/camera-build

clean:
	rm -rf $(BUILD)
