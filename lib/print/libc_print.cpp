/*
 * Connects the C library's output and input calls to the calling thread's standard streams. printf
 * goes through teko_vformat with a one-character sink, and snprintf through the buffer formatter.
 * puts and the putc family write straight to teko_thread_stdout_write. The getc family reads
 * single bytes with teko_thread_stdin_read and waits without a time limit.
 */
#include <cstring>

#include "print/libc.h"
#include "teko/core/thread.h"

namespace {

void write_to_stdout(char c, void* /*context*/) {
    teko_thread_stdout_write(&c, 1);
}

// Returns the byte count the write reports, not the character.
int write_byte(int c) {
    const char byte = static_cast<char>(c);
    return static_cast<int>(teko_thread_stdout_write(&byte, 1));
}

}  // namespace

extern "C" {

int teko_libc_vprintf(const char* format, va_list args) {
    return teko_vformat(write_to_stdout, nullptr, format, args);
}

int teko_libc_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = teko_libc_vprintf(format, args);
    va_end(args);
    return count;
}

int teko_libc_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return teko_vformat_buffer(buffer, size, format, args);
}

int teko_libc_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = teko_vformat_buffer(buffer, size, format, args);
    va_end(args);
    return count;
}

int teko_libc_puts(const char* text) {
    // The count includes the line feed, so "line" returns 5; text must not be null, since strlen
    // reads it.
    const size_t written = teko_thread_stdout_write(text, strlen(text));
    return static_cast<int>(written + teko_thread_stdout_write("\n", 1));
}

int teko_libc_putchar(int c) {
    return write_byte(c);
}

// Every stream is the thread's standard output: the firmware has no files.
int teko_libc_putc(int c, FILE* /*stream*/) {
    return write_byte(c);
}
int teko_libc_fputc(int c, FILE* stream) {
    return teko_libc_putc(c, stream);
}
int teko_libc_io_putc(int c, FILE* stream) {
    return teko_libc_putc(c, stream);
}

int teko_libc_fflush(FILE* stream) {
    // Other streams, such as stderr, are not flushed, and the result is 0 in every case.
    if (stream == stdout || stream == nullptr) {
        teko_thread_stdout_flush();
    }
    return 0;
}

int teko_libc_fgetc(FILE* stream) {
    // Only stdin can be read; every other stream reports EOF at once.
    if (stream != stdin) {
        return EOF;
    }
    char c = 0;
    if (teko_thread_stdin_read(&c, 1, TekoWaitForever) == 0) {
        return EOF;
    }
    // The cast to unsigned char keeps a 0xFF byte as 255, so it cannot be mistaken for EOF.
    return static_cast<unsigned char>(c);
}

int teko_libc_getc(FILE* stream) {
    return teko_libc_fgetc(stream);
}
int teko_libc_io_getc(FILE* stream) {
    return teko_libc_fgetc(stream);
}
int teko_libc_getchar(void) {
    return teko_libc_fgetc(stdin);
}

}  // extern "C"
