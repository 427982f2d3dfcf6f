# RUVO_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer over every
# target, with the library's own bounds checks; the first report ends the
# process (`make check-sanitize` sets the run-time options).
option(RUVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(RUVO_SANITIZE)
    add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=address,undefined)
endif()
