# Thin wrapper over CMake for those who type make.
#   make run    build everything and start the example IOC on the simulated board
#   make test   build everything and run every test (ctest)
#   make bench  build and run the benchmarks
#   make screens  open the operator screens against the running example IOC
BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all bootstrap configure build run test bench screens clean

all: build

bootstrap:
	@tools/bootstrap.sh $(BUILD_DIR)

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DQUARN_PYTHON=$(abspath $(BUILD_DIR))/venv/bin/python $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	cd iocBoot/iocMarloSim && ../../$(BUILD_DIR)/bin/marloIoc st.cmd

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	tools/run-benchmarks.sh $(BUILD_DIR)

# SCREEN: overview (default; links to the others), acquisition, calibration.
SCREEN ?= overview
screens:
	@tools/bootstrap-screens.sh $(BUILD_DIR)
	$(BUILD_DIR)/venv-screens/bin/python tools/marlo-screens $(SCREEN)

clean:
	rm -rf $(BUILD_DIR)
