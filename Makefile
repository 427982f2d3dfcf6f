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

packages:
	@sh scripts/packages.sh

test-packages:
	@sh scripts/packages.sh test

configure: packages
	@cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

check: test-packages build
	@sh scripts/locales.sh
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Further targets (install, sanitizers, fuzzing, benchmarks) live in mk/.
-include $(wildcard mk/*.mk)
