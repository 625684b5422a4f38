// The firmware's C library formatted-output and character entry points. Firmware objects reach
// them under the standard names (printf, snprintf, puts, putchar, putc, fflush, fgetc, getchar...);
// they write to and read from the calling thread's standard output and input.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "print/print.h"

extern "C" {
int teko_libc_printf(const char* format, ...) TEKO_PRINT_PRINTF_LIKE(1, 2);
int teko_libc_vprintf(const char* format, va_list args) TEKO_PRINT_PRINTF_LIKE(1, 0);
int teko_libc_snprintf(char* buffer, size_t size, const char* format, ...)
    TEKO_PRINT_PRINTF_LIKE(3, 4);
int teko_libc_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    TEKO_PRINT_PRINTF_LIKE(3, 0);
int teko_libc_puts(const char* text);
int teko_libc_putchar(int c);
// putc, fputc and _IO_putc each need an entry of their own: a symbol can be renamed to one target
// only. The same holds for fgetc, getc and _IO_getc.
int teko_libc_putc(int c, FILE* stream);
int teko_libc_fputc(int c, FILE* stream);
int teko_libc_io_putc(int c, FILE* stream);
int teko_libc_fflush(FILE* stream);
int teko_libc_fgetc(FILE* stream);
int teko_libc_getc(FILE* stream);
int teko_libc_io_getc(FILE* stream);
int teko_libc_getchar(void);
}
