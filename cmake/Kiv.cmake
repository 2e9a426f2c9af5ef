# Shared build settings and the helpers every module uses. A module folder has one layout: public
# headers in include/kiv/<module>/, sources and private headers in src/ (src/main.cpp is a program's
# entry), tests in tests/<label>/ with label unit, media, x11 or e2e.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

set(KIV_WARNINGS -Wall -Wextra)
# GCC 12 misreads std::string's inlined copies at -O2 as out-of-bounds writes and reads (its bugs
# 105329 and 105651), and under the sanitizers takes the string of a std::variant's inactive
# alternative for uninitialised when another alternative is moved; later versions do not, and keep
# the checks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KIV_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict -Wno-stringop-overread
         -Wno-maybe-uninitialized)
endif()
if(KIV_WERROR)
    list(APPEND KIV_WARNINGS -Werror)
endif()

if(KIV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    # Line tables are all a sanitizer report needs; full debug info makes the instrumented build
    # and its links markedly slower.
    add_compile_options(-g1)
endif()

# mold links the large test programs several times faster than the default linker; without it the
# default one is used.
option(KIV_MOLD "Link with mold where it is installed" ON)
if(KIV_MOLD)
    find_program(KIV_MOLD_LINKER mold)
    if(KIV_MOLD_LINKER)
        add_link_options(-fuse-ld=mold)
    endif()
endif()

# Unity builds: a target's sources compile in batches, so the heavy headers and their inline code
# are compiled once a batch instead of once a file. Names at file scope (anonymous namespaces,
# static functions) must therefore be distinct within a module.
option(KIV_UNITY_BUILD "Compile each target of our own code in batches of sources" OFF)
set(KIV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one batch of a unity build")

set(KIV_TEST_LABELS unit media x11 e2e)

# Precompiled headers: the standard library and nlohmann/json for every target of our own code,
# GoogleTest besides for the test programs. Each set is compiled once, by a target of its own, and
# the others reuse it; that needs the same code generation flags everywhere, so our executables are
# compiled position-independent like the libraries (Qt asks that of its users anyway).
option(KIV_PCH "Precompile the heavy headers once for all targets of our own code" ON)
find_package(nlohmann_json REQUIRED)
set(KIV_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
    <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)
set(KIV_PCH_TEST_HEADERS ${KIV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Test programs compile at -Og whatever the build's level: their own code is thin (the code under
# test comes from the libraries, built at the build's level), and optimising the expanded test macros
# under the sanitizers took most of the build's time. Their precompiled headers match.
set(KIV_TEST_COMPILE_OPTIONS -Og)

# kiv_pch_producer(<target> LIBS ... HEADERS ...): the target that compiles one set.
function(kiv_pch_producer target)
    cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
    set(source ${PROJECT_BINARY_DIR}/kiv_pch/${target}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers of ${target}.\n")
    add_library(${target} OBJECT ${source})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
if(KIV_PCH)
    kiv_pch_producer(kiv_pch LIBS nlohmann_json::nlohmann_json HEADERS ${KIV_PCH_HEADERS})
    kiv_pch_producer(kiv_pch_tests LIBS nlohmann_json::nlohmann_json GTest::gtest GTest::gmock
        HEADERS ${KIV_PCH_TEST_HEADERS})
    target_compile_options(kiv_pch_tests PRIVATE ${KIV_TEST_COMPILE_OPTIONS})
endif()

# kiv_use_pch(target producer): the target compiles with the producer's precompiled headers.
function(kiv_use_pch target producer)
    if(NOT KIV_PCH)
        return()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${producer})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        target_compile_options(${target} PRIVATE -fPIC)
    endif()
endfunction()

# kiv_target_defaults(target): our warnings and the unity build on a target of our own code. A source
# that includes X11 or xcb headers compiles on its own: their macros (Bool, None, Status, ...) would
# reach the sources after it in a batch.
function(kiv_target_defaults target)
    target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
    if(NOT KIV_UNITY_BUILD)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH_SIZE})
    # GCC warns of a class that holds a type without linkage (one of an anonymous namespace, a lambda
    # in a coroutine's frame) only when the class is not in the main file, taking it for a header's,
    # which every file that includes it would define anew. In a batch every source is an included
    # file, yet still compiled once; the plain build keeps the warning where it means something.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
        if(source MATCHES "\\.cpp$" AND EXISTS ${source})
            file(STRINGS ${source} x11 REGEX "^#include [<\"][^>\"]*([Xx]11|xcb/)" LIMIT_COUNT 1)
            if(x11)
                set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
        endif()
    endforeach()
endfunction()

# kiv_library(NAME <target> ALIAS <module> [SHARED] [DIR <folder>] [SOURCES ...]
#             [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module library, kiv::<module>. Its sources are every .cpp under <folder>/src except src/main.cpp
# unless SOURCES names them; <folder> is the current source folder unless DIR names another.
function(kiv_library)
    cmake_parse_arguments(ARG "SHARED" "NAME;ALIAS;DIR" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    if(NOT ARG_SOURCES)
        file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${ARG_DIR}/src/*.cpp)
        list(FILTER ARG_SOURCES EXCLUDE REGEX "^${ARG_DIR}/src/main\\.cpp$")
    endif()
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "The module ${ARG_NAME} has no sources in ${ARG_DIR}/src.")
    endif()
    if(NOT ARG_ALIAS)
        message(FATAL_ERROR "The module ${ARG_NAME} needs an ALIAS (its kiv::<module> name).")
    endif()
    if(ARG_SHARED)
        add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
    else()
        add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    endif()
    add_library(kiv::${ARG_ALIAS} ALIAS ${ARG_NAME})
    if(EXISTS ${ARG_DIR}/include)
        target_include_directories(${ARG_NAME} PUBLIC ${ARG_DIR}/include)
    endif()
    if(EXISTS ${ARG_DIR}/src)
        target_include_directories(${ARG_NAME} PRIVATE ${ARG_DIR}/src)
    endif()
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    kiv_target_defaults(${ARG_NAME})
    kiv_use_pch(${ARG_NAME} kiv_pch)
endfunction()

# kiv_program(NAME <executable> [DIR <folder>] LIBS ...): a program from <folder>/src/main.cpp.
function(kiv_program)
    cmake_parse_arguments(ARG "" "NAME;DIR" "LIBS" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    add_executable(${ARG_NAME} ${ARG_DIR}/src/main.cpp)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
    kiv_target_defaults(${ARG_NAME})
    kiv_use_pch(${ARG_NAME} kiv_pch)
endfunction()

# kiv_test_program_defaults(target): our warnings, the test programs' level and precompiled headers.
function(kiv_test_program_defaults target)
    kiv_target_defaults(${target})
    target_compile_options(${target} PRIVATE ${KIV_TEST_COMPILE_OPTIONS})
    kiv_use_pch(${target} kiv_pch_tests)
endfunction()

# kiv_tests(PREFIX <name> [DIR <folder>] LIBS ... [X11_LIBS ...] [DEFINITIONS ...] [TIMEOUT s]
#           [ENV K=V ...] [DEPENDS target ...])
# One GoogleTest program for each label folder <folder>/tests/<label> that exists, named
# <prefix>_<label>_tests and labelled <label>. CTest sees every test case by name, as
# <prefix>_<label>.<Suite>.<Test>. X11_LIBS are linked by the x11 program alone (tests that put
# windows of their own on the display); DEFINITIONS are compile definitions of every program;
# DEPENDS names programs the tests start.
function(kiv_tests)
    cmake_parse_arguments(ARG "" "PREFIX;DIR;TIMEOUT" "LIBS;X11_LIBS;DEFINITIONS;ENV;DEPENDS" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    foreach(label IN LISTS KIV_TEST_LABELS)
        file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/tests/${label}/*.cpp)
        if(sources)
            set(target ${ARG_PREFIX}_${label}_tests)
            add_executable(${target} ${sources})
            target_link_libraries(${target} PRIVATE kiv::testsupport GTest::gtest GTest::gmock GTest::gtest_main
                ${ARG_LIBS})
            if(label STREQUAL "x11" AND ARG_X11_LIBS)
                target_link_libraries(${target} PRIVATE ${ARG_X11_LIBS})
            endif()
            if(ARG_DEFINITIONS)
                target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
            endif()
            kiv_test_program_defaults(${target})
            if(ARG_DEPENDS)
                add_dependencies(${target} ${ARG_DEPENDS})
            endif()
            kiv_discover_tests(TARGET ${target} PREFIX ${ARG_PREFIX}_${label} LABELS ${label}
                TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
        endif()
    endforeach()
endfunction()

# The environment every test gets: where the sources and the build are, and a session bus address
# that refuses at once. The programs under test find no session bus, as on a machine without a
# desktop session, and the D-Bus library does not start one of its own for the display: that forks
# a launcher from the threaded program (which can deadlock under the sanitizers) and leaves a bus
# daemon running. Tests that need a session bus start their own.
set(KIV_TEST_BASE_ENV "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "KIV_BINARY_DIR=${PROJECT_BINARY_DIR}"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=${PROJECT_BINARY_DIR}/no-session-bus")

# kiv_discover_tests(TARGET <gtest program> PREFIX <name> LABELS ... [TIMEOUT s] [ENV K=V ...])
# Registers each GoogleTest case of a program as its own CTest test. Programs labelled x11 run through
# cmake/with-display.sh, which points DISPLAY at the virtual display of scripts/test, or skips; x11
# tests hold one lock, since they share one display, pointer and keyboard.
function(kiv_discover_tests)
    cmake_parse_arguments(ARG "" "TARGET;PREFIX;TIMEOUT" "LABELS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    # Each test starts through env with the module's variables: the test script gtest_discover_tests
    # writes cannot carry a list of them in ENVIRONMENT.
    set(launcher env ${KIV_TEST_BASE_ENV} ${ARG_ENV})
    set(extra)
    if("x11" IN_LIST ARG_LABELS)
        list(APPEND launcher ${PROJECT_SOURCE_DIR}/cmake/with-display.sh)
        set(extra RESOURCE_LOCK kiv_display SKIP_RETURN_CODE 77)
    endif()
    set_target_properties(${ARG_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
    gtest_discover_tests(${ARG_TARGET}
        TEST_PREFIX ${ARG_PREFIX}.
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra})
endfunction()

# kiv_register_test(NAME <test> COMMAND <argv...> LABELS ... [TIMEOUT s] [ENV K=V ...])
# A command that is not a GoogleTest program as one CTest test (node suites, C probes).
function(kiv_register_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if("x11" IN_LIST ARG_LABELS)
        add_test(NAME ${ARG_NAME} COMMAND ${PROJECT_SOURCE_DIR}/cmake/with-display.sh ${ARG_COMMAND})
        set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK kiv_display)
    else()
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${KIV_TEST_BASE_ENV};${ARG_ENV}")
endfunction()
