# check-sanitize: the whole test suite against an ASan+UBSan build; any
# sanitizer report fails the run, even one from a program whose test did not
# look at its exit status, because every report is also written to a log.
# check-valgrind: the coder, list-mode, --json and salvage CLI tests under memcheck.
SAN_BUILD ?= build-sanitize
SAN_LOGS   = $(abspath $(SAN_BUILD))/sanitizer-logs
SAN_ENV    = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$(SAN_LOGS)/asan \
             UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$(SAN_LOGS)/ubsan \
             LSAN_OPTIONS=log_path=$(SAN_LOGS)/lsan

.PHONY: check-sanitize check-valgrind

check-sanitize: test-packages
	@sh scripts/locales.sh
	@cmake -S . -B $(SAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=ON -DRUVO_UNIT_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS); status=$$?; \
	 if [ -n "$$(ls -A $(SAN_LOGS))" ]; then \
	     echo "Sanitizer reports:" >&2; cat $(SAN_LOGS)/* >&2; exit 1; \
	 fi; exit $$status

# Every program started by the coder, list-mode, --json and salvage tests runs under
# memcheck; its reports go to one log per process, and any report, or any
# definite or indirect leak, fails the run. The files run side by side.
VG_LOGS    = $(abspath $(BUILD))/valgrind-logs
VG_TESTS   = test_coder.py test_list.py test_json.py test_salvage.py
VG_WRAPPER = valgrind -q --error-exitcode=99 --leak-check=full \
             --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
             --log-file=$(VG_LOGS)/vg.%p

check-valgrind: build
	@sh scripts/packages.sh valgrind
	@rm -rf $(VG_LOGS) && mkdir -p $(VG_LOGS)
	@cd tests/cli && status=0; pids=; \
	 for t in $(VG_TESTS); do \
	     RUVO_BUILD_DIR=$(abspath $(BUILD)) RUVO_TEST_WRAPPER="$(VG_WRAPPER)" \
	         /usr/bin/python3 -m pytest -q -p no:cacheprovider $$t & pids="$$pids $$!"; \
	 done; \
	 for p in $$pids; do wait $$p || status=1; done; \
	 if [ -n "$$(find $(VG_LOGS) -type f -size +0)" ]; then \
	     echo "valgrind reports:" >&2; find $(VG_LOGS) -type f -size +0 -exec cat {} + >&2; exit 1; \
	 fi; exit $$status
