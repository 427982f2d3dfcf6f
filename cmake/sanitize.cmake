# RUVO_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer over every
# target, with the library's own bounds checks; the first report ends the
# process (`make check-sanitize` sets the run-time options). RUVO_FUZZ, for
# clang only, adds libFuzzer's coverage instrumentation to the same.
option(RUVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(RUVO_FUZZ "Build the fuzz targets for libFuzzer (clang); implies RUVO_SANITIZE" OFF)
if(RUVO_SANITIZE OR RUVO_FUZZ)
    add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=address,undefined)
endif()
if(RUVO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# RUVO_TSAN: ThreadSanitizer, for the runs in which liblzma's threads work
# beside ours (`make check-tsan`).
option(RUVO_TSAN "Build with ThreadSanitizer" OFF)
if(RUVO_TSAN)
    add_compile_options(-O1 -fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
