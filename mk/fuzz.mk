# fuzz: builds the libFuzzer targets with clang-14 (ASan+UBSan) in
# FUZZ_BUILD and runs each for FUZZ_SECONDS, starting from the committed
# seeds. New inputs collect in FUZZ_BUILD/corpus; inputs that fail are
# written to FUZZ_BUILD/artifacts and belong, once fixed, in
# tests/fuzz/corpus/<target>/ as crash-* files, where CTest replays them.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-14
FUZZ_TARGETS  = list decode salvage lzma_header hdrpeek options number blockscan
FUZZ_FLAGS   ?= -close_fd_mask=3 -print_final_stats=1

.PHONY: fuzz-packages fuzz-build fuzz

fuzz-packages:
	@sh scripts/packages.sh fuzz

fuzz-build: fuzz-packages
	@cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug \
	    -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DRUVO_FUZZ=ON -DRUVO_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@status=0; for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/artifacts; \
	    dict=; [ -f tests/fuzz/$$t.dict ] && dict=-dict=tests/fuzz/$$t.dict; \
	    echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	    $(FUZZ_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) $$dict $(FUZZ_FLAGS) \
	        -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	        $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t || status=1; \
	done; exit $$status
