# Common build rules: one INTERFACE target with the project's flags, helpers
# that create layer libraries and tests, and the layering check.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_library(orvello_build_flags INTERFACE)
add_library(orvello::build_flags ALIAS orvello_build_flags)
target_compile_features(orvello_build_flags INTERFACE cxx_std_20)
target_compile_options(orvello_build_flags INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic
    $<$<BOOL:${ORVELLO_WERROR}>:-Werror>)
# Relocations resolved at start and then read-only, as distributions link.
target_link_options(orvello_build_flags INTERFACE "LINKER:-z,relro,-z,now")
target_compile_definitions(orvello_build_flags INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_KEYWORDS
    QT_USE_QSTRINGBUILDER)

# ProgramVersion.h: the version the programs print for --version.
configure_file("${CMAKE_CURRENT_LIST_DIR}/ProgramVersion.h.in"
    "${PROJECT_BINARY_DIR}/generated/ProgramVersion.h" @ONLY)
target_include_directories(orvello_build_flags INTERFACE "${PROJECT_BINARY_DIR}/generated")

set_property(GLOBAL PROPERTY ORVELLO_LIBRARIES "")

# orvello_add_library(<name> LAYER <n> [QT_FREE] SOURCES ... [PUBLIC ...] [PRIVATE ...]
#                     [INCLUDE_ROOT <dir>])
#
# Creates the static library orvello_<name> with the alias orvello::<name>.
# LAYER orders the libraries: 0 platform base, 1 platform stand-ins, 2 shared
# model, 3 pipeline and link, 4 application model, 5 user interface. A library
# may link only libraries of a lower layer, or of its own layer when that is a
# platform, shared or link/pipeline layer (the pipeline owns a sink
# connector). QT_FREE libraries may not reach Qt at all.
function(orvello_add_library name)
    cmake_parse_arguments(ARG "QT_FREE" "LAYER;INCLUDE_ROOT" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    if(NOT DEFINED ARG_LAYER)
        message(FATAL_ERROR "orvello_add_library(${name}): LAYER is required")
    endif()
    if(NOT ARG_INCLUDE_ROOT)
        get_filename_component(ARG_INCLUDE_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
    endif()
    add_library(orvello_${name} STATIC ${ARG_SOURCES})
    add_library(orvello::${name} ALIAS orvello_${name})
    target_include_directories(orvello_${name} PUBLIC "${ARG_INCLUDE_ROOT}")
    target_link_libraries(orvello_${name}
        PUBLIC orvello_build_flags ${ARG_PUBLIC}
        PRIVATE ${ARG_PRIVATE})
    set_target_properties(orvello_${name} PROPERTIES
        ORVELLO_LAYER ${ARG_LAYER}
        ORVELLO_QT_FREE ${ARG_QT_FREE})
    set_property(GLOBAL APPEND PROPERTY ORVELLO_LIBRARIES orvello_${name})
endfunction()

# orvello_require_qt_free(<target>): the target's whole link closure must be
# free of Qt (the camera extension and the camera device service).
function(orvello_require_qt_free target)
    set_property(GLOBAL APPEND PROPERTY ORVELLO_QT_FREE_TARGETS ${target})
endfunction()

function(_orvello_link_closure target out)
    set(seen "")
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen OR NOT TARGET ${current})
            continue()
        endif()
        list(APPEND seen ${current})
        get_target_property(aliased ${current} ALIASED_TARGET)
        if(aliased)
            list(APPEND pending ${aliased})
            continue()
        endif()
        get_target_property(type ${current} TYPE)
        set(links "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links ${current} LINK_LIBRARIES)
        endif()
        get_target_property(ilinks ${current} INTERFACE_LINK_LIBRARIES)
        foreach(dep IN LISTS links ilinks)
            if(dep AND NOT dep MATCHES "NOTFOUND$" AND NOT dep MATCHES "^\\$<")
                list(APPEND pending ${dep})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(orvello_check_layering)
    get_property(libraries GLOBAL PROPERTY ORVELLO_LIBRARIES)
    foreach(lib IN LISTS libraries)
        get_target_property(layer ${lib} ORVELLO_LAYER)
        get_target_property(links ${lib} LINK_LIBRARIES)
        foreach(dep IN LISTS links)
            if(TARGET ${dep})
                get_target_property(real ${dep} ALIASED_TARGET)
                if(NOT real)
                    set(real ${dep})
                endif()
                get_target_property(dep_layer ${real} ORVELLO_LAYER)
                if(dep_layer AND NOT dep_layer MATCHES "NOTFOUND$")
                    if(dep_layer GREATER layer OR (dep_layer EQUAL layer AND layer GREATER 3))
                        message(FATAL_ERROR "Layering: ${lib} (layer ${layer}) must not link ${real} (layer ${dep_layer})")
                    endif()
                endif()
            endif()
        endforeach()
        get_target_property(qt_free ${lib} ORVELLO_QT_FREE)
        if(qt_free)
            orvello_require_qt_free(${lib})
        endif()
    endforeach()
    get_property(qt_free_targets GLOBAL PROPERTY ORVELLO_QT_FREE_TARGETS)
    foreach(target IN LISTS qt_free_targets)
        _orvello_link_closure(${target} closure)
        foreach(dep IN LISTS closure)
            if(dep MATCHES "^Qt[0-9]*::")
                message(FATAL_ERROR "${target} must not link Qt, but reaches ${dep}")
            endif()
        endforeach()
    endforeach()
endfunction()

# orvello_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENVIRONMENT ...])
#
# One GoogleTest executable per layer, each case registered with CTest.
function(orvello_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    # Every test runs OpenCV's parallel loops on the calling thread under
    # ThreadSanitizer (see tests/support/SerialOpenCvUnderTsan.cpp).
    add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/SerialOpenCvUnderTsan.cpp")
    target_link_libraries(${name} PRIVATE orvello_build_flags GTest::gmock GTest::gtest_main opencv_core ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    if(ARG_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${properties})
endfunction()

set_property(GLOBAL PROPERTY ORVELLO_FEATURES "")
function(orvello_add_feature_info name enabled description)
    set_property(GLOBAL APPEND PROPERTY ORVELLO_FEATURES "${name}|${enabled}|${description}")
endfunction()

function(orvello_report_features)
    get_property(features GLOBAL PROPERTY ORVELLO_FEATURES)
    message(STATUS "Orvello ${PROJECT_VERSION} optional parts:")
    foreach(feature IN LISTS features)
        string(REPLACE "|" ";" parts "${feature}")
        list(GET parts 0 fname)
        list(GET parts 1 fenabled)
        list(GET parts 2 fdescription)
        if(fenabled)
            message(STATUS "  [on ] ${fname}: ${fdescription}")
        else()
            message(STATUS "  [off] ${fname}: ${fdescription}")
        endif()
    endforeach()
endfunction()
