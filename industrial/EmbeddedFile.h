#pragma once

// Puts a file of the source tree into the object file at build time (the assembler's
// .incbin), between the symbols <name>_begin and <name>_end, and declares them. The
// source that uses it depends on the file (OBJECT_DEPENDS in CMakeLists.txt).
#define QUORIX_EMBED_FILE(name, path)                                                                                  \
    asm(".section .rodata." #name ",\"a\",@progbits\n"                                                                 \
        ".global " #name "_begin\n"                                                                                    \
        ".global " #name "_end\n" #name "_begin:\n"                                                                    \
        ".incbin \"" path "\"\n" #name "_end:\n"                                                                       \
        ".previous\n");                                                                                                \
    extern "C" const char name##_begin[];                                                                              \
    extern "C" const char name##_end[];
