# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for 64-bit ARM (Debian's arm64: a Raspberry Pi 3, 4 or 5 with a 64-bit
# system) on an amd64 Debian 12 with Debian's own cross compiler and the arm64 libraries
# installed beside the amd64 ones (multiarch): scripts/package-arm64 installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The arm64 libraries and CMake packages lie in /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
# moc, rcc and the other Qt tools run on the build machine: the amd64 ones.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
# What the build runs of its own programs (the man pages from their --help) runs under
# emulation, with the arm64 loader and libraries of multiarch (/lib/aarch64-linux-gnu),
# the ones the package depends on. Not those under /usr/aarch64-linux-gnu: the cross
# compiler's own copy of the C library is an older build of glibc 2.36 whose loader does
# not go with the multiarch libraries, and a program hangs as it starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
# The package's architecture, which dpkg-shlibdeps resolves the libraries for.
set(DUSKEL_DEBIAN_ARCHITECTURE arm64)
