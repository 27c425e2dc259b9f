# Cross-compiling for 64-bit ARM Linux (Debian arm64, 64-bit Raspberry Pi OS) on a Debian amd64
# machine, with Debian's cross compilers and the arm64 libraries installed beside the machine's
# own (multiarch); scripts/setup.sh installs both. JUCE builds its helper tool for the machine
# itself. The arm64 programs run here through qemu, registered with binfmt_misc.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

set (CMAKE_SYSTEM_NAME Linux)
set (CMAKE_SYSTEM_PROCESSOR aarch64)
set (CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set (CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set (CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's cross wrapper finds the arm64 libraries' .pc files alone. It is named here and not
# set up through PKG_CONFIG_LIBDIR, which JUCE clears in the CMake process while it configures
# its helper tool: every later lookup would then find the machine's own libraries.
set (PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config)

# The test programs are asked for their tests when ctest runs them (under emulation), not while
# they are built: building needs no emulation.
set (CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
