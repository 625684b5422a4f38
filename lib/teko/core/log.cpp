/*
 * Routes log bytes from every caller to the registered handlers and builds lines made of the tick,
 * a coloured level letter, the tag, the message and CRLF. teko_log_print_format filters by level,
 * then takes one of two paths: it formats on the heap and writes the pieces under the logger's
 * recursive mutex, or, in an interrupt, it formats into 64-byte stack pieces. Each piece passes
 * through teko_log_tx to the handlers, newest first, or into the early store until the first
 * handler attaches. teko_log_tx and teko_log_print_format drop everything until teko_log_init
 * creates the mutex.
 */
#include "teko/core/log.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "log_internal.h"
#include "print/print.h"
#include "teko/core/check.h"
#include "teko/core/mutex.h"
#include "teko/core/string.h"
#include "teko/core/thread.h"

const TekoLogLevelDescription TEKO_LOG_LEVEL_DESCRIPTIONS[kTekoLogLevelCount] = {
    {"default", TekoLogLevelDefault}, {"none", TekoLogLevelNone}, {"error", TekoLogLevelError},
    {"warn", TekoLogLevelWarn},       {"info", TekoLogLevelInfo}, {"debug", TekoLogLevelDebug},
    {"trace", TekoLogLevelTrace},
};

namespace {

struct LevelStyle {
    const char* colour;
    const char* letter;
};

// Indexed by level value, so the order must follow the level enumeration; Default and None get the
// reset colour and a blank letter.
constexpr LevelStyle kLevelStyles[kTekoLogLevelCount] = {
    {"\x1b[0m", " "},    {"\x1b[0m", " "},    {"\x1b[0;31m", "E"}, {"\x1b[0;33m", "W"},
    {"\x1b[0;32m", "I"}, {"\x1b[0;34m", "D"}, {"\x1b[0;35m", "T"},
};

struct HandlerNode {
    TekoLogHandler handler;
    HandlerNode* next;
};

// Start-up logs before the log port exists; those lines wait here for the first handler.
struct EarlyLog {
    static constexpr size_t kCapacity = 512;
    uint8_t bytes[kCapacity];
    size_t size;
    bool open;  // until the first handler attaches
};

struct Logger {
    TekoLogLevel level;
    TekoMutex* mutex;
    HandlerNode* handlers;  // newest first
    EarlyLog early;
};

Logger logger;

bool same_handler(const TekoLogHandler& a, const TekoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

void keep_early(const uint8_t* data, size_t size) {
    EarlyLog& early = logger.early;
    // Keeps only what fits: with 500 bytes stored and 30 arriving, 12 are kept and the rest are
    // dropped; once the store is full, everything later is dropped.
    const size_t kept =
        size < EarlyLog::kCapacity - early.size ? size : EarlyLog::kCapacity - early.size;
    memcpy(early.bytes + early.size, data, kept);
    early.size += kept;
}

// The first handler gets what was logged before it, once; later ones start with what follows.
void hand_over_early(const TekoLogHandler& handler) {
    EarlyLog& early = logger.early;
    if (!early.open) {
        return;
    }
    // Closed for good: later handlers find it closed, and if every handler is removed later, bytes
    // are dropped rather than stored again.
    early.open = false;
    if (early.size > 0) {
        handler.callback(early.bytes, early.size, handler.context);
    }
    early.size = 0;
}

void call_handlers(const uint8_t* data, size_t size) {
    if (logger.handlers == nullptr && logger.early.open) {
        keep_early(data, size);
        return;
    }
    for (HandlerNode* node = logger.handlers; node != nullptr; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// Holds the logger's mutex for one scope. Waiting is only possible while the scheduler runs;
// while it is suspended the mutex is tried once. Before it starts there is only the start-up
// context, so there is nobody to keep out.
class LoggerLock {
  public:
    LoggerLock() {
        switch (kernel_scheduler_state()) {
            case KernelSchedulerStateNotStarted:
                locked_ = true;
                break;
            case KernelSchedulerStateRunning:
                // The mutex is recursive, so a thread already holding it (print_line calling
                // teko_log_puts) takes it again instead of blocking on itself.
                taken_ = teko_mutex_acquire(logger.mutex, TekoWaitForever) == TekoStatusOk;
                locked_ = taken_;
                break;
            default:
                // Scheduler suspended: one attempt with no wait; failure leaves locked() false and
                // callers drop their output.
                taken_ = teko_mutex_acquire(logger.mutex, 0) == TekoStatusOk;
                locked_ = taken_;
                break;
        }
    }
    ~LoggerLock() {
        if (taken_) {
            teko_mutex_release(logger.mutex);
        }
    }
    LoggerLock(const LoggerLock&) = delete;
    LoggerLock& operator=(const LoggerLock&) = delete;

    bool locked() const { return locked_; }

  private:
    bool taken_ = false;
    bool locked_ = false;
};

bool held_by_some_thread() {
    // Any owner at all counts, so an interrupt drops its bytes even while a thread is between
    // pieces of a line.
    return teko_mutex_get_owner(logger.mutex) != nullptr;
}

// Interrupt handlers cannot use the heap, so their lines are formatted in small pieces on the
// stack and handed out as they fill.
struct ChunkSink {
    char data[64];
    size_t size;
};

void chunk_sink_flush(ChunkSink* sink) {
    teko_log_tx(reinterpret_cast<const uint8_t*>(sink->data), sink->size);
    sink->size = 0;
}

void chunk_sink_put(char c, void* context) {
    auto* sink = static_cast<ChunkSink*>(context);
    sink->data[sink->size++] = c;
    if (sink->size == sizeof(sink->data)) {
        chunk_sink_flush(sink);
    }
}

void print_line_from_isr(const LevelStyle& style, const char* tag, const char* format,
                         va_list args) {
    // A thread in the middle of a line is not waited for; the whole interrupt line is dropped
    // instead of being mixed into it.
    if (held_by_some_thread()) {
        return;
    }
    ChunkSink sink{};
    teko_format(chunk_sink_put, &sink, "%lu %s[%s][%s] \x1b[0m",
                static_cast<unsigned long>(teko_get_tick()), style.colour, style.letter, tag);
    teko_vformat(chunk_sink_put, &sink, format, args);
    chunk_sink_put('\r', &sink);
    chunk_sink_put('\n', &sink);
    chunk_sink_flush(&sink);
}

void print_line(const LevelStyle& style, const char* tag, const char* format, va_list args) {
    LoggerLock lock;
    if (!lock.locked()) {
        return;
    }
    TekoString* text = teko_string_alloc();
    // The header is sent first, then the same string is reused for the message; the tests expect
    // the header only once, so the message text replaces it.
    teko_string_printf(text, "%lu %s[%s][%s] \x1b[0m", static_cast<unsigned long>(teko_get_tick()),
                       style.colour, style.letter, tag);
    // The lock held since the start keeps other threads' bytes out from between these three
    // pieces.
    teko_log_puts(teko_string_get_cstr(text));
    teko_string_vprintf(text, format, args);
    teko_log_puts(teko_string_get_cstr(text));
    teko_log_puts("\r\n");
    teko_string_free(text);
}

}  // namespace

void teko_log_init() {
    logger.level = TekoLogLevelInfo;
    // Recursive because the line writers take the lock and then call teko_log_tx, which takes it
    // again.
    logger.mutex = teko_mutex_alloc(TekoMutexTypeRecursive);
    // The handler list empties and the early store reopens, so the next first handler gets the
    // lines logged from here on.
    logger.handlers = nullptr;
    logger.early.size = 0;
    logger.early.open = true;
    teko_crash_reset();
}

bool teko_log_add_handler(TekoLogHandler handler) {
    teko_check(handler.callback != nullptr);
    LoggerLock lock;
    teko_check(lock.locked());
    bool added = true;
    // A handler with the same callback and context is refused, so each pair is called at most once
    // per piece.
    for (HandlerNode* node = logger.handlers; node != nullptr; node = node->next) {
        if (same_handler(node->handler, handler)) {
            added = false;
            break;
        }
    }
    if (added) {
        auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
        node->handler = handler;
        node->next = logger.handlers;
        logger.handlers = node;
        // The node is already at the head, but only this handler gets the store, and the lock
        // keeps new bytes from arriving in between.
        hand_over_early(handler);
    }
    return added;
}

bool teko_log_remove_handler(TekoLogHandler handler) {
    LoggerLock lock;
    teko_check(lock.locked());
    bool removed = false;
    // Walks the links rather than the nodes, so removing the head and removing a later node take
    // the same step.
    HandlerNode** link = &logger.handlers;
    while (*link != nullptr) {
        HandlerNode* node = *link;
        if (same_handler(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    return removed;
}

void teko_log_tx(const uint8_t* data, size_t size) {
    if (logger.mutex == nullptr) {
        return;  // nothing can be registered before the logger exists
    }
    // Interrupts cannot wait for the mutex: their bytes pass only when no thread owns it and are
    // dropped otherwise.
    if (teko_kernel_is_irq_or_masked()) {
        if (!held_by_some_thread()) {
            call_handlers(data, size);
        }
        return;
    }
    LoggerLock lock;
    if (!teko_kernel_is_running() && !lock.locked()) {
        // The scheduler is suspended and another thread is in the middle of a line: it cannot be
        // waited for, and these bytes would land inside its line.
        return;
    }
    // With the scheduler running, the wait has no limit, so failing to get the lock here fails the
    // check.
    teko_check(lock.locked());
    call_handlers(data, size);
}

void teko_log_tx_unlocked(const uint8_t* data, size_t size) {
    call_handlers(data, size);
}

void teko_log_puts(const char* text) {
    teko_check(text != nullptr);
    teko_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void teko_log_putu32(uint32_t value) {
    char text[11];
    teko_log_format_u32(value, 10, text);
    teko_log_puts(text);
}

void teko_log_puthex32(uint32_t value) {
    char text[11];
    teko_log_format_u32(value, 16, text);
    teko_log_puts(text);
}

void teko_log_format_u32(uint32_t value, uint32_t base, char (&text)[11]) {
    char reversed[11];
    size_t length = 0;
    // A do-while, so that 0 still yields one digit, "0".
    do {
        const uint32_t digit = value % base;
        // Digits come out least significant first: 0x2A in base 16 gives 'a' then '2', which the
        // loop below reverses to "2a".
        reversed[length++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < length; ++i) {
        text[i] = reversed[length - 1 - i];
    }
    text[length] = '\0';
}

void teko_log_print_format(TekoLogLevel level, const char* tag, const char* format, ...) {
    // Default and None are the lowest levels, so lines at them pass any threshold; the count check
    // also keeps kLevelStyles in range.
    if (level > logger.level || level >= kTekoLogLevelCount || logger.mutex == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    if (teko_kernel_is_irq_or_masked()) {
        print_line_from_isr(kLevelStyles[level], tag, format, args);
    } else {
        print_line(kLevelStyles[level], tag, format, args);
    }
    va_end(args);
}

void teko_log_set_level(TekoLogLevel level) {
    teko_check(level <= TekoLogLevelTrace);
    // Values above Trace stop the system; Default is stored as Info.
    logger.level = level == TekoLogLevelDefault ? TekoLogLevelInfo : level;
}

TekoLogLevel teko_log_get_level() {
    return logger.level;
}

bool teko_log_level_to_string(TekoLogLevel level, const char** text) {
    for (const TekoLogLevelDescription& description : TEKO_LOG_LEVEL_DESCRIPTIONS) {
        if (description.level == level) {
            *text = description.text;
            return true;
        }
    }
    return false;
}

bool teko_log_level_from_string(const char* text, TekoLogLevel* level) {
    if (text == nullptr) {
        return false;
    }
    for (const TekoLogLevelDescription& description : TEKO_LOG_LEVEL_DESCRIPTIONS) {
        // Exact, case-sensitive match: "Trace" or "trace " do not parse, and *level is left
        // untouched.
        if (strcmp(description.text, text) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}
