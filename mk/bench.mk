# bench targets
# `make bench` measures ruvo against the limits of liblzma (bench/lzlimit)
# and the peers installed; it is never part of `make check`. RUNS, RUNS_SLOW,
# ONLY and COUNT pass through to bench/run.sh, which says what they do;
# CASES and SEED to bench/salvage-soak.sh, the damage oracle's soak; SIZE,
# FLIPS, SHIFTS and SEED to bench/salvage-goals.sh.
LZLIMIT_CXXFLAGS = -std=c++20 -O2 -g -fno-exceptions -fno-rtti -D_GNU_SOURCE \
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wold-style-cast -Wmissing-declarations \
    -Wconversion -Wsign-conversion -Wno-missing-field-initializers

.PHONY: bench

bench: PACKAGE_SET = test
bench: build $(BUILD)/lzlimit $(BUILD)/cutter
	@bash bench/corpus.sh $(BUILD)
	@bash bench/run.sh $(BUILD)
	@bash bench/threads.sh $(BUILD)
	@bash bench/many.sh $(BUILD)
	@bash bench/range.sh $(BUILD)
	@bash bench/rsyncable.sh $(BUILD)
	@bash bench/salvage.sh $(BUILD)
	@bash bench/salvage-goals.sh $(BUILD)
	@bash bench/salvage-soak.sh $(BUILD)
	@bash bench/logs.sh $(BUILD)
	@bash bench/repair.sh $(BUILD)

$(BUILD)/lzlimit: bench/lzlimit.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(LZLIMIT_CXXFLAGS) $$(pkg-config --cflags liblzma) $< -o $@ $$(pkg-config --libs liblzma)

# The boundary search of --rsyncable alone, on ruvo's own code.
$(BUILD)/cutter: bench/cutter.cpp build
	$(CXX) $(LZLIMIT_CXXFLAGS) -Isrc/ruvo -Isrc/common -I$(BUILD) $$(pkg-config --cflags liblzma) \
	    bench/cutter.cpp $(BUILD)/src/ruvo/libruvo_core.a $(BUILD)/src/common/libmoklib.a -o $@ \
	    $$(pkg-config --libs liblzma)
