# The UEFI build: the same core objects, the UEFI backend and gnu-efi's start,
# linked into x86-64 UEFI Shell applications with Debian's g++, binutils and
# gnu-efi. Built on every build into build/uefi/.
set(UEFI_DIR ${CMAKE_BINARY_DIR}/uefi)
find_path(GNU_EFI_INCLUDE efi.h PATHS /usr/include/efi NO_DEFAULT_PATH)
find_file(GNU_EFI_CRT0 crt0-efi-x86_64.o PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_file(GNU_EFI_LDS elf_x86_64_efi.lds PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
find_library(GNU_EFI_LIBRARY gnuefi PATHS /usr/lib /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
if(NOT GNU_EFI_INCLUDE OR NOT GNU_EFI_CRT0 OR NOT GNU_EFI_LDS OR NOT GNU_EFI_LIBRARY)
  message(FATAL_ERROR "gnu-efi not found (Debian: gnu-efi; scripts/setup.sh installs it)")
endif()
get_filename_component(GNU_EFI_LIBDIR ${GNU_EFI_LIBRARY} DIRECTORY)

# The core too needs -mno-red-zone: firmware interrupts share the stack.
set(UEFI_CXXFLAGS -std=c++20 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-stack-protector -fno-stack-check -fno-threadsafe-statics -fno-use-cxa-atexit
    -fcf-protection=none -fpic -fvisibility=hidden -mno-red-zone -fshort-wchar
    -Wall -Wextra -Werror)
# The UEFI headers for the backend only; efi_main is called the System V way, firmware calls go through ms_abi.
set(UEFI_BACKEND_FLAGS -DGNU_EFI_USE_MS_ABI -I${GNU_EFI_INCLUDE} -I${GNU_EFI_INCLUDE}/x86_64)
# Every allocated section the link makes must be one of these, or objcopy drops it silently.
set(UEFI_SECTIONS .text .sdata .data .dynamic .dynsym .rel .rela .rel.* .rela.* .reloc)
set(UEFI_CHECK ${CMAKE_SOURCE_DIR}/platform/uefi/check-image.sh)

find_program(UEFI_CXX NAMES g++ g++-12 REQUIRED)
find_program(UEFI_OBJCOPY objcopy REQUIRED)
find_program(UEFI_LD ld REQUIRED)

# Links NAME.EFI from sources; the image is checked for its base relocations
# and for sections objcopy would have dropped.
function(uefi_program name)
  # The test helpers of tests/uefi/programs may reach the firmware as the backend does.
  freestanding_objects(objects LABEL UEFI DIR ${UEFI_DIR} CXX ${UEFI_CXX} FLAGS ${UEFI_CXXFLAGS}
                       BACKEND "(platform/uefi|tests/uefi/programs)" BACKEND_FLAGS ${UEFI_BACKEND_FLAGS} SOURCES ${ARGN})
  set(so ${UEFI_DIR}/${name}.so)
  set(efi ${UEFI_DIR}/${name}.EFI)
  set(keep)
  foreach(section ${UEFI_SECTIONS})
    list(APPEND keep -j ${section})
  endforeach()
  add_custom_command(OUTPUT ${efi}
    COMMAND ${UEFI_LD} -nostdlib -znocombreloc -shared -Bsymbolic --no-undefined -z noexecstack -e _start
            -T ${GNU_EFI_LDS} -Map ${UEFI_DIR}/${name}.map -o ${so} ${GNU_EFI_CRT0} ${objects} -L${GNU_EFI_LIBDIR} -lgnuefi
    COMMAND ${UEFI_OBJCOPY} ${keep} --target efi-app-x86_64 --subsystem=10 ${so} ${efi}
    COMMAND sh ${UEFI_CHECK} ${so} ${efi} "${UEFI_SECTIONS}"
    DEPENDS ${objects} ${GNU_EFI_LDS} ${UEFI_CHECK}
    COMMENT "UEFI: linking ${name}.EFI"
    VERBATIM)
  set(UEFI_OUTPUTS ${UEFI_OUTPUTS} ${efi} PARENT_SCOPE)
endfunction()

file(GLOB UEFI_BACKEND CONFIGURE_DEPENDS platform/uefi/*.cpp)
set(UEFI_PLATFORM ${CMAKE_SOURCE_DIR}/platform/format.cpp ${CMAKE_SOURCE_DIR}/platform/console.cpp
    ${FREESTANDING_LIBC} ${UEFI_BACKEND})
set(UEFI_OUTPUTS)
uefi_program(ZORNAVEX ${FLASHER_SOURCES} ${UEFI_PLATFORM})
uefi_program(TALMOR ${VERREADER_SOURCES} ${UEFI_PLATFORM})
# The test helpers that run beside the programs in the Shell (tests/uefi).
set(UEFI_CORE_LIBRARY ${FLASHER_SOURCES})
list(FILTER UEFI_CORE_LIBRARY EXCLUDE REGEX "flasher/ZORNAVEX\\.cpp$")
uefi_program(BANKTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/banktest.cpp ${UEFI_CORE_LIBRARY} ${UEFI_PLATFORM})
uefi_program(TOOLTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/tooltest.cpp ${UEFI_PLATFORM})
uefi_program(OPENTEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/opentest.cpp ${UEFI_PLATFORM})
uefi_program(SAVETEST ${CMAKE_SOURCE_DIR}/tests/dos/programs/savetest.cpp ${UEFI_PLATFORM})
uefi_program(DELAYTST ${CMAKE_SOURCE_DIR}/tests/uefi/programs/delaytst.cpp ${UEFI_PLATFORM})
uefi_program(NOMODE ${CMAKE_SOURCE_DIR}/tests/uefi/programs/nomode.cpp ${UEFI_PLATFORM})

# The technician's stick: both programs, the sample image and an example startup.nsh.
freestanding_disk(UEFI_DISK LABEL UEFI IMAGE ${UEFI_DIR}/ecflash-efi.img
  FILES ${UEFI_DIR}/ZORNAVEX.EFI ${UEFI_DIR}/TALMOR.EFI ${CMAKE_SOURCE_DIR}/samples/sample.rom::SAMPLE.ROM
        ${CMAKE_SOURCE_DIR}/platform/uefi/startup.nsh::startup.nsh)
list(APPEND UEFI_OUTPUTS ${UEFI_DISK})

add_custom_target(uefi ALL DEPENDS ${UEFI_OUTPUTS})
