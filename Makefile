# Thin wrapper: dependencies, build, the main job, tests.
BUILD ?= build

.PHONY: all deps build demo test clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	meson setup $(BUILD)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

# The main job: the daemon on the simulated camera, in the foreground until Ctrl-C.
demo: build
	$(BUILD)/brenmar

# Every test stage; the last line is "N passed, N failed".
test:
	@scripts/run-tests

clean:
	rm -rf $(BUILD)
