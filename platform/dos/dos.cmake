# The DOS build: the same core objects, the DOS backend and a .COM link, with
# Debian's g++ and binutils. Built on every build into build/dos/.
set(DOS_DIR ${CMAKE_BINARY_DIR}/dos)
# No frame pointer, a 4-byte stack alignment and arguments in EAX, EDX and
# ECX: the waits call a port read or a pause on every turn, and each call
# costs about half the instructions it did. Everything is built this way;
# only the assembly gateway takes its argument on the stack (gate.h).
set(DOS_CXXFLAGS -std=c++20 -m16 -march=i386 -Os -ffreestanding -fno-pic -fno-pie -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fomit-frame-pointer -mpreferred-stack-boundary=2 -mregparm=3
    -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit
    -nostdlib -fcf-protection=none -ffunction-sections -fdata-sections
    -Wall -Wextra -Werror)
# Optimized across the sources at the link, so that the waits' port reads,
# the platform's one-line services, are inlined into the core's loops.
set(DOS_LTO_FLAGS -flto)
set(DOS_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/platform/dos/com.ld)

# Debian's g++ and binutils, whatever compiler builds the host side.
find_program(DOS_CXX NAMES g++ g++-12 REQUIRED)
find_program(DOS_OBJCOPY objcopy REQUIRED)

# Links a .COM from sources; extra sources after the name.
function(dos_program name)
  # The whole program is optimized at the link, but for the C library, whose flags must hold.
  freestanding_objects(objects LABEL DOS DIR ${DOS_DIR} CXX ${DOS_CXX} FLAGS ${DOS_CXXFLAGS}
                       OTHER_FLAGS ${DOS_LTO_FLAGS} SOURCES ${ARGN})
  set(elf ${DOS_DIR}/${name}.elf)
  set(com ${DOS_DIR}/${name}.COM)
  add_custom_command(OUTPUT ${com}
    COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${DOS_LTO_FLAGS} -static -Wl,-m,elf_i386,--gc-sections,-z,noexecstack,--no-warn-rwx-segments,--build-id=none
            -Wl,-T,${DOS_LINK_SCRIPT},-Map,${DOS_DIR}/${name}.map -o ${elf} ${objects}
    COMMAND ${DOS_OBJCOPY} -O binary ${elf} ${com}
    DEPENDS ${objects} ${DOS_LINK_SCRIPT}
    COMMENT "DOS: linking ${name}.COM"
    VERBATIM)
  set(DOS_OUTPUTS ${DOS_OUTPUTS} ${com} PARENT_SCOPE)
endfunction()

file(GLOB DOS_BACKEND CONFIGURE_DEPENDS platform/dos/*.cpp platform/dos/*.S)
list(FILTER DOS_BACKEND EXCLUDE REGEX "/noargs\\.cpp$")
set(DOS_PLATFORM ${CMAKE_SOURCE_DIR}/platform/format.cpp ${CMAKE_SOURCE_DIR}/platform/console.cpp
    ${FREESTANDING_LIBC} ${DOS_BACKEND})
set(DOS_OUTPUTS)
dos_program(ZORNAVEX ${FLASHER_SOURCES} ${DOS_PLATFORM})
# TALMOR takes no arguments: it links without the command-line parser.
dos_program(TALMOR ${VERREADER_SOURCES} ${DOS_PLATFORM} ${CMAKE_SOURCE_DIR}/platform/dos/noargs.cpp)

# The test helpers that run beside the programs in a real DOS.
dos_program(SCRDUMP ${CMAKE_SOURCE_DIR}/tests/dos/programs/scrdump.cpp ${DOS_PLATFORM})
set(DOS_CORE_LIBRARY ${FLASHER_SOURCES})
list(FILTER DOS_CORE_LIBRARY EXCLUDE REGEX "flasher/ZORNAVEX\\.cpp$")
dos_program(BANKTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/banktest.cpp ${DOS_CORE_LIBRARY} ${DOS_PLATFORM})
dos_program(TOOLTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/tooltest.cpp ${DOS_PLATFORM})
dos_program(OPENTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/opentest.cpp ${DOS_PLATFORM})
dos_program(CLOCKTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/clocktest.cpp ${DOS_PLATFORM})
dos_program(ARGSTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/argstest.cpp ${DOS_PLATFORM})
dos_program(SAVETEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/savetest.cpp ${DOS_PLATFORM})
dos_program(DELAYTST ${CMAKE_SOURCE_DIR}/tests/dos/programs/delaytst.cpp ${DOS_PLATFORM})

# The technician's disk: both programs and the sample image on a DOS floppy.
freestanding_disk(DOS_DISK LABEL DOS IMAGE ${DOS_DIR}/ecflash.img
  FILES ${DOS_DIR}/ZORNAVEX.COM ${DOS_DIR}/TALMOR.COM ${CMAKE_SOURCE_DIR}/samples/sample.rom::SAMPLE.ROM)
list(APPEND DOS_OUTPUTS ${DOS_DISK})

add_custom_target(dos ALL DEPENDS ${DOS_OUTPUTS})
