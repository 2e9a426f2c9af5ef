# Shared build settings and helpers for every module.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(KIV_WARNINGS -Wall -Wextra)
if(KIV_WERROR)
    list(APPEND KIV_WARNINGS -Werror)
endif()

if(KIV_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# kiv_target_defaults(target): our warnings on a target of our own code.
function(kiv_target_defaults target)
    target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
endfunction()

# kiv_library(NAME <target> [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A module library with its public headers in <folder>/include.
function(kiv_library)
    cmake_parse_arguments(ARG "SHARED" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(NOT ARG_SOURCES)
        # A module whose sources have not landed yet still links.
        set(stub ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_empty.cpp)
        file(WRITE ${stub} "")
        set(ARG_SOURCES ${stub})
    endif()
    if(ARG_SHARED)
        add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
    else()
        add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    kiv_target_defaults(${ARG_NAME})
endfunction()

# kiv_test(NAME <test> SOURCES ... [LIBS ...] LABELS <unit|media|x11|e2e> [TIMEOUT s] [ENV K=V ...])
# A GoogleTest executable registered with CTest. Tests labelled x11 run only when scripts/test
# provides a display; they find it through DISPLAY, never a fixed number.
function(kiv_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE kiv_testsupport GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    kiv_target_defaults(${ARG_NAME})
    kiv_register_test(NAME ${ARG_NAME} COMMAND $<TARGET_FILE:${ARG_NAME}> LABELS ${ARG_LABELS}
        TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
endfunction()

# kiv_register_test(NAME <test> COMMAND <argv...> LABELS ... [TIMEOUT s] [ENV K=V ...])
# Any command as a CTest test (node suites, end-to-end scripts). Tests labelled x11 run through
# cmake/with-display.sh, which points DISPLAY at the virtual display of scripts/test, or skips.
function(kiv_register_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if("x11" IN_LIST ARG_LABELS)
        add_test(NAME ${ARG_NAME} COMMAND ${PROJECT_SOURCE_DIR}/cmake/with-display.sh ${ARG_COMMAND})
        # One display, one pointer and keyboard: x11 tests never run at the same time.
        set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK kiv_display)
    else()
        add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KIV_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
endfunction()

find_package(GTest REQUIRED)

# kiv_glob_tests(PREFIX <name> LIBS ... [ENV K=V ...])
# One GoogleTest executable per label folder that exists: tests/unit, tests/media, tests/x11,
# tests/e2e, named <prefix>_<label>_tests and labelled <label>.
function(kiv_glob_tests)
    cmake_parse_arguments(ARG "" "PREFIX;TIMEOUT" "LIBS;ENV" ${ARGN})
    foreach(label unit media x11 e2e)
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${label}/*.cpp)
        if(sources)
            kiv_test(NAME ${ARG_PREFIX}_${label}_tests SOURCES ${sources} LIBS ${ARG_LIBS}
                LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
        endif()
    endforeach()
endfunction()
