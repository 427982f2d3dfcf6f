# Two commands do the whole set-up: `make` builds into build/, `make check`
# also installs the test packages and runs every test.
BUILD    ?= build
GENERATOR = Ninja
CMAKE_FLAGS ?=
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)

ifeq ($(CI),true)
CMAKE_FLAGS += -DRUVO_WERROR=ON
endif

.PHONY: all packages test-packages configure build check clean

all: build

# `make check` runs the unit tests too: it installs GoogleTest with the other
# test packages before configuring, and has CMake insist on it instead of
# leaving the unit tests out as a plain `make` does without it.
check: PACKAGE_SET = test
check: override CMAKE_FLAGS += -DRUVO_UNIT_TESTS=ON

packages:
	@sh scripts/packages.sh $(PACKAGE_SET)

test-packages:
	@sh scripts/packages.sh test

configure: packages
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

check: build
	@sh scripts/locales.sh
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Further targets (install, the Debian package, sanitizers, fuzzing,
# benchmarks) live in mk/.
-include $(wildcard mk/*.mk)
