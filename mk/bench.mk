# bench targets
# `make bench` measures ruvo against the limits of liblzma (bench/lzlimit)
# and the peers installed; it is never part of `make check`. RUNS, RUNS_SLOW,
# ONLY and COUNT pass through to bench/run.sh, which says what they do.
LZLIMIT_CXXFLAGS = -std=c++20 -O2 -g -fno-exceptions -fno-rtti -D_GNU_SOURCE \
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wold-style-cast -Wmissing-declarations \
    -Wconversion -Wsign-conversion -Wno-missing-field-initializers

.PHONY: bench

bench: build $(BUILD)/lzlimit
	@bash bench/corpus.sh $(BUILD)
	@bash bench/run.sh $(BUILD)
	@bash bench/threads.sh $(BUILD)
	@bash bench/range.sh $(BUILD)

$(BUILD)/lzlimit: bench/lzlimit.cpp
	@mkdir -p $(BUILD)
	$(CXX) $(LZLIMIT_CXXFLAGS) $$(pkg-config --cflags liblzma) $< -o $@ $$(pkg-config --libs liblzma)
