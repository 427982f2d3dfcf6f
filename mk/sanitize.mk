# check-sanitize: the whole test suite against an ASan+UBSan build; any
# sanitizer report fails the run, even one from a program whose test did not
# look at its exit status, because every report is also written to a log.
# check-valgrind: the coder and list-mode CLI tests under memcheck.
SAN_BUILD ?= build-sanitize
SAN_LOGS   = $(abspath $(SAN_BUILD))/sanitizer-logs
SAN_ENV    = ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$(SAN_LOGS)/asan \
             UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$(SAN_LOGS)/ubsan \
             LSAN_OPTIONS=log_path=$(SAN_LOGS)/lsan

.PHONY: check-sanitize

check-sanitize: test-packages
	@sh scripts/locales.sh
	@cmake -S . -B $(SAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRUVO_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS); status=$$?; \
	 if [ -n "$$(ls -A $(SAN_LOGS))" ]; then \
	     echo "Sanitizer reports:" >&2; cat $(SAN_LOGS)/* >&2; exit 1; \
	 fi; exit $$status
