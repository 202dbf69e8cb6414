# Thin wrapper over CMake for those who type make.
#   make run    build the example IOC (and nothing else) and start it on the simulated board
#   make build  build everything: libraries, IOC, tests, benchmarks
#   make test   build everything and run every test (ctest)
#   make bench  build and run the benchmarks
#   make fuzz   build the fuzz targets (clang, ASan + UBSan) and run each for
#               FUZZ_SECONDS (default 60), FUZZ_JOBS at once (FUZZ_RUNS: end
#               a target earlier once it has run that many inputs)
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
VENV       = $(abspath $(BUILD_DIR))/venv

.PHONY: all bootstrap configure ioc build run test bench screens fuzz soak clean

all: build

bootstrap:
	@tools/bootstrap.sh $(BUILD_DIR)

# The configure output is kept in a log and shown when configuring fails.
configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -DQUARN_PYTHON=$(VENV)/bin/python $(CMAKE_ARGS) \
	    >$(BUILD_DIR)/configure.log 2>&1 || { cat $(BUILD_DIR)/configure.log; \
	    echo "make: configuring failed (log: $(BUILD_DIR)/configure.log)"; exit 1; }

# What the example IOC needs: the IOC executable with its libraries, and
# the caRepeater its CA clients start.
ioc: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target example_ioc

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The venv's bin first on PATH: CA clients started from this shell find
# its caRepeater.
run: ioc
	cd iocBoot/iocMarloSim && PATH="$(VENV)/bin:$$PATH" ../../$(BUILD_DIR)/bin/marloIoc st.cmd

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	tools/run-benchmarks.sh $(BUILD_DIR)

# SCREEN: overview (default; links to the others), acquisition, calibration.
SCREEN ?= overview
screens:
	@tools/bootstrap-screens.sh $(BUILD_DIR)
	PATH="$(VENV)/bin:$$PATH" $(BUILD_DIR)/venv-screens/bin/python tools/marlo-screens $(SCREEN)

fuzz: bootstrap
	tests/fuzz/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZ_DIR) $(VENV)/bin/python

soak: ioc
	PATH="$(VENV)/bin:$$PATH" $(VENV)/bin/python tools/soak.py --build $(BUILD_DIR) \
		--rate $(SOAK_RATE) --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

clean:
	rm -rf $(BUILD_DIR)
