# check-sanitize: the whole test suite against an ASan+UBSan build; any
# sanitizer report fails the run, even one from a program whose test did not
# look at its exit status, because every report is also written to a log.
# check-valgrind: the coder, list-mode, --json, salvage and range CLI tests, and those of
# the threaded coders that do not time signals, under memcheck.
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

# Every program started by those tests runs under memcheck; its reports go
# to one log per process, and any report, or any definite or indirect leak,
# fails the run. The files run side by side.
VG_LOGS    = $(abspath $(BUILD))/valgrind-logs
VG_TESTS   = test_coder.py test_list.py test_json.py test_salvage.py test_range.py
# test_salvage.py leaves out under memcheck the cases that run the program
# hundreds of times over generated damage; check-sanitize runs them under ASan.
VG_SALVAGE = not never_a_wrong_byte and not memory_follows_the_index
# The threaded coders' cases that need no timing: one table row of the
# encoder, the limits, and the decoder on corrupt and mixed files.
VG_THREADS = preset0-64KiB or give_way or adjusts or (corrupt and args0) or named_mixed or \
             (memory_limit and M5MiB) or other_makers
VG_WRAPPER = valgrind -q --error-exitcode=99 --leak-check=full \
             --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
             --log-file=$(VG_LOGS)/vg.%p

check-valgrind: build
	@sh scripts/packages.sh valgrind
	@rm -rf $(VG_LOGS) && mkdir -p $(VG_LOGS)
	@cd tests/cli && status=0; pids=; \
	 for t in $(VG_TESTS); do \
	     k=; [ $$t = test_salvage.py ] && k="$(VG_SALVAGE)"; \
	     RUVO_BUILD_DIR=$(abspath $(BUILD)) RUVO_TEST_WRAPPER="$(VG_WRAPPER)" \
	         /usr/bin/python3 -m pytest -q -p no:cacheprovider $${k:+-k "$$k"} $$t & \
	     pids="$$pids $$!"; \
	 done; \
	 RUVO_BUILD_DIR=$(abspath $(BUILD)) RUVO_TEST_WRAPPER="$(VG_WRAPPER)" \
	     /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "$(VG_THREADS)" test_threads.py & \
	 pids="$$pids $$!"; \
	 for p in $$pids; do wait $$p || status=1; done; \
	 if [ -n "$$(find $(VG_LOGS) -type f -size +0)" ]; then \
	     echo "valgrind reports:" >&2; find $(VG_LOGS) -type f -size +0 -exec cat {} + >&2; exit 1; \
	 fi; exit $$status

# check-tsan: the CLI tests of the threaded coders (--rsyncable's too), of
# progress and of many files at once against a ThreadSanitizer build; any
# report fails the run. The signal tests stay out: ThreadSanitizer holds a
# signal back until its next intercepted call, which a read inside stdio
# never is.
TSAN_BUILD ?= build-tsan
TSAN_LOGS   = $(abspath $(TSAN_BUILD))/tsan-logs
TSAN_TESTS  = test_threads.py test_progress.py test_rsyncable.py test_many.py \
	--deselect test_many.py::test_signal_leaves_what_one_thread_leaves \
	--deselect test_many.py::test_progress_request_reaches_the_file_in_turn

.PHONY: check-tsan

check-tsan: test-packages
	@cmake -S . -B $(TSAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRUVO_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target ruvo
	@rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS)
	@cd tests/cli && RUVO_BUILD_DIR=$(abspath $(TSAN_BUILD)) \
	     TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:log_path=$(TSAN_LOGS)/tsan \
	     /usr/bin/python3 -m pytest -q -p no:cacheprovider $(TSAN_TESTS); status=$$?; \
	 if [ -n "$$(ls -A $(TSAN_LOGS))" ]; then \
	     echo "ThreadSanitizer reports:" >&2; cat $(TSAN_LOGS)/* >&2; exit 1; \
	 fi; exit $$status
