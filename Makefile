# Thin wrapper over CMake for those who type make.
#   make run    build everything and start the example IOC on the simulated board
#   make test   build everything and run every test (ctest)
#   make bench  build and run the benchmarks
#   make fuzz   build the fuzz targets (clang, ASan + UBSan) and run each for
#               FUZZ_SECONDS (default 60), FUZZ_JOBS at once
#   make soak   run the example IOC at SOAK_RATE Hz (1000) with CA and PVA
#               monitors for SOAK_SECONDS (600) and check the accounting
#   make screens  open the operator screens against the running example IOC
BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60
FUZZ_DIR  ?= build-fuzz
SOAK_RATE ?= 1000
SOAK_SECONDS ?= 600
SOAK_ARGS ?=

.PHONY: all bootstrap configure build run test bench screens fuzz soak clean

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

fuzz: bootstrap
	tests/fuzz/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZ_DIR) $(BUILD_DIR)/venv/bin/python

soak: build
	$(BUILD_DIR)/venv/bin/python tools/soak.py --build $(BUILD_DIR) --rate $(SOAK_RATE) \
		--seconds $(SOAK_SECONDS) $(SOAK_ARGS)

clean:
	rm -rf $(BUILD_DIR)
