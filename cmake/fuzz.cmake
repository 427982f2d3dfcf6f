# The fuzz targets, over the real code of ruvo_core and hdrpeek. With
# RUVO_FUZZ they are libFuzzer programs (`make fuzz`); otherwise each gets a
# small driver instead, and CTest replays the committed corpus through it.
# Exits of the code under test go through the targets' hook (--wrap=exit).
set(FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
set(FUZZ_TARGETS list decode salvage lzma_header hdrpeek options number blockscan)

if(RUVO_FUZZ OR RUVO_TESTS)
    foreach(name IN LISTS FUZZ_TARGETS)
        add_executable(fuzz_${name} ${FUZZ_DIR}/fuzz_${name}.cpp ${FUZZ_DIR}/fuzz_support.cpp)
        target_include_directories(fuzz_${name} PRIVATE ${FUZZ_DIR} ${PROJECT_SOURCE_DIR}/src/ruvo)
        target_link_options(fuzz_${name} PRIVATE LINKER:--wrap=exit)
        if(name STREQUAL "hdrpeek")
            target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/hdrpeek)
            target_link_libraries(fuzz_${name} PRIVATE moklib PkgConfig::LZMA ruvo_config)
        else()
            target_link_libraries(fuzz_${name} PRIVATE ruvo_core)
        endif()
        if(RUVO_FUZZ)
            target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
        else()
            target_sources(fuzz_${name} PRIVATE ${FUZZ_DIR}/replay_main.cpp)
            add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${FUZZ_DIR}/corpus/${name})
        endif()
    endforeach()
endif()
