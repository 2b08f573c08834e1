# Cross build for the ARMv7 module (armhf): Debian's cross compiler and the armhf libraries
# installed beside the machine's own by scripts/bootstrap --arm. Programs and tests built with
# it run on this machine under qemu-user, which CTest puts in front of every test.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# Headers and libraries of the target only; the build's own tools come from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} /usr/lib/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig)

# No -L: the programs load the armhf C library installed by multiarch (libc6:armhf), whose
# loader is /lib/ld-linux-armhf.so.3. The cross toolchain's own copy in /usr/${triple} is an
# older build, and a loader and C library of different builds crash at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
