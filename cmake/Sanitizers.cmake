# Sanitizer builds, chosen with -DVELMIR_SANITIZE=address|thread (empty: none).
#
# The flags are set for this whole directory tree before JUCE is added, so that the
# product's code, the tests and JUCE's modules (compiled once, in VelmirJuce) are
# instrumented alike: a mix of instrumented and plain objects is what gives a thread
# sanitizer false reports.
#
#   address  AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer; any finding
#            ends the process with an error (halt_on_error=1 in the test script). With clang,
#            everything also gets libFuzzer's coverage hooks and the same build makes the
#            fuzz targets (VELMIR_BUILD_FUZZERS), so one instrumented JUCE serves the tests
#            and the fuzzers alike.
#   thread   ThreadSanitizer.

set (VELMIR_SANITIZE "" CACHE STRING "Sanitizer build: address, thread, or empty for none")
set_property (CACHE VELMIR_SANITIZE PROPERTY STRINGS "" address thread)
set (VELMIR_BUILD_FUZZERS OFF)

if (VELMIR_SANITIZE STREQUAL "")
    return()
endif()

if (VELMIR_SANITIZE STREQUAL "address")
    # nonnull-attribute stays recoverable only so that the one finding in JUCE listed in
    # scripts/sanitizers/ubsan.supp can be suppressed; halt_on_error=1 makes every other one fatal.
    set (velmirSanitizerFlags -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=nonnull-attribute)

    if (CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        list (APPEND velmirSanitizerFlags -fsanitize=fuzzer-no-link)
        set (VELMIR_BUILD_FUZZERS ON)
    endif()
elseif (VELMIR_SANITIZE STREQUAL "thread")
    set (velmirSanitizerFlags -fsanitize=thread)
else()
    message (FATAL_ERROR "VELMIR_SANITIZE must be address, thread or empty, not '${VELMIR_SANITIZE}'")
endif()

# Frame pointers and line tables make the reports' stacks readable. -O1 is the usual level for
# sanitizer builds: fast enough to run, and far quicker to compile than the release build's -O3.
add_compile_options (${velmirSanitizerFlags} -O1 -fno-omit-frame-pointer -g)
add_link_options (${velmirSanitizerFlags})

# JUCE's recommended flags would put -O3 after ours, and link-time optimisation only lengthens
# these builds and blurs their reports: both are dropped once JUCE's targets exist.
function (velmirUseSanitizerOptimisation)
    set_property (TARGET juce_recommended_config_flags PROPERTY INTERFACE_COMPILE_OPTIONS "")
    set_property (TARGET juce_recommended_lto_flags PROPERTY INTERFACE_COMPILE_OPTIONS "")
    set_property (TARGET juce_recommended_lto_flags PROPERTY INTERFACE_LINK_LIBRARIES "")
endfunction()

cmake_language (DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL velmirUseSanitizerOptimisation)

message (STATUS "Sanitizer build: ${VELMIR_SANITIZE} (fuzz targets: ${VELMIR_BUILD_FUZZERS})")
