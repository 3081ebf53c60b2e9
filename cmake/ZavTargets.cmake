# Project-wide compiler settings and the two helpers every folder uses.

function(zav_configure_toolchain)
    add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(ZAV_WERROR)
        add_compile_options(-Werror)
    endif()
    if(ZAV_SANITIZE)
        add_compile_options(-fsanitize=${ZAV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
        add_link_options(-fsanitize=${ZAV_SANITIZE})
    endif()
endfunction()

# zav_add_library(name SOURCES ... DEPS ...): one static library per folder, includes from the repository root.
function(zav_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# zav_add_gtest(name SOURCES ... DEPS ... [FIXTURES fixture...] [DEFINITIONS NAME=VALUE...]): one GoogleTest
# binary per folder.
function(zav_add_gtest name)
    if(NOT ZAV_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;FIXTURES;DEFINITIONS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} zav_test_support GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    # gtest_discover_tests passes properties as a flat list, so a list of fixtures would spill into
    # property names. The binary's tests therefore require one fixture of their own, whose setup step
    # (doing nothing itself) requires every fixture the binary needs; CTest follows that chain.
    set(fixture "")
    if(ARG_FIXTURES)
        set(fixture ${name}_data)
        add_test(NAME ${name}_data_ready COMMAND ${CMAKE_COMMAND} -E true)
        set_tests_properties(${name}_data_ready PROPERTIES
            FIXTURES_REQUIRED "${ARG_FIXTURES}" FIXTURES_SETUP ${fixture})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES
            ENVIRONMENT "ZAV_TEST_DATA_DIR=${PROJECT_BINARY_DIR}/test-data"
            FIXTURES_REQUIRED "${fixture}")
endfunction()
