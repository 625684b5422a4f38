/*
 * Table-driven test of the ANSI key parser. One parser is fed every case in turn, byte by byte,
 * with an optional timeout afterwards. Each case must finish exactly on its last byte or timeout,
 * and must leave the parser in its initial state, so a case that left state behind would also
 * break the next one.
 */
#include "cli/shell/ansi.h"

#include <string>

#include "cli_test/support.h"

namespace {

using cli_test::expect_completed;
using teko::testing::run_in_thread;

// One input and its expected outcome; modifiers and key are compared only when is_done is
// expected.
struct Case {
    const char* name;
    std::string bytes;
    bool then_timeout;
    bool is_done;
    CliModKey modifiers;
    CliKey key;
};

// Feeds the bytes and returns the result of the last one (or of the timeout).
CliAnsiParserResult parse(CliAnsiParser* parser, const Case& c) {
    // Empty bytes with no timeout would return this default; the empty case in the table uses the
    // timeout.
    CliAnsiParserResult result{};
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        result = cli_ansi_parser_feed(parser, c.bytes[i]);
        // Every byte before the last must stay pending, so a sequence is never split into separate
        // keys.
        if (i + 1 < c.bytes.size()) {
            EXPECT_FALSE(result.is_done) << c.name << " byte " << i;
        }
    }
    if (c.then_timeout) {
        result = cli_ansi_parser_feed_timeout(parser);
    }
    return result;
}

TEST(CliAnsiParserTest, TurnsSequencesIntoKeyCombinations) {
    // Worked cases: in ESC [ 1 ; 5 C the parameters are 1 and 5, and 5 with bit 0 cleared is Ctrl.
    // In 123456 the key number stops at 999, which names no key. A third parameter, or a byte such
    // as '?', marks the sequence ignored, so it reads as unrecognised once its final byte arrives.
    // A control byte inside a sequence drops the sequence and is parsed again from the initial
    // state.
    const Case cases[] = {
        {"printable", "a", false, true, CliModKeyNo, static_cast<CliKey>('a')},
        {"Ctrl+C", "\x03", false, true, CliModKeyNo, CliKeyETX},
        {"lone ESC after the pause", "\x1b", true, true, CliModKeyNo, CliKeyEsc},
        {"ESC ESC", "\x1b\x1b", false, true, CliModKeyNo, CliKeyEsc},
        {"up", "\x1b[A", false, true, CliModKeyNo, CliKeyUp},
        {"down", "\x1b[B", false, true, CliModKeyNo, CliKeyDown},
        {"right", "\x1b[C", false, true, CliModKeyNo, CliKeyRight},
        {"left", "\x1b[D", false, true, CliModKeyNo, CliKeyLeft},
        {"end", "\x1b[F", false, true, CliModKeyNo, CliKeyEnd},
        {"home", "\x1b[H", false, true, CliModKeyNo, CliKeyHome},
        {"Ctrl+Right", "\x1b[1;5C", false, true, CliModKeyCtrl, CliKeyRight},
        {"Ctrl+Left", "\x1b[1;5D", false, true, CliModKeyCtrl, CliKeyLeft},
        {"Alt+Up", "\x1b[1;3A", false, true, CliModKeyAlt, CliKeyUp},
        {"Alt+x", "\x1bx", false, true, CliModKeyAlt, static_cast<CliKey>('x')},
        {"unknown final", "\x1b[Z", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"no digit after ;", "\x1b[1;x", false, true, CliModKeyNo, CliKeyUnrecognized},
        // ESC [ n ~ keys are read whole: nothing of them is left to be typed.
        {"home VT220", "\x1b[1~", false, true, CliModKeyNo, CliKeyHome},
        {"home rxvt", "\x1b[7~", false, true, CliModKeyNo, CliKeyHome},
        {"home SS3", "\x1bOH", false, true, CliModKeyNo, CliKeyHome},
        {"end VT220", "\x1b[4~", false, true, CliModKeyNo, CliKeyEnd},
        {"end rxvt", "\x1b[8~", false, true, CliModKeyNo, CliKeyEnd},
        {"end SS3", "\x1bOF", false, true, CliModKeyNo, CliKeyEnd},
        {"delete", "\x1b[3~", false, true, CliModKeyNo, CliKeyDelete},
        {"Ctrl+Delete", "\x1b[3;5~", false, true, CliModKeyCtrl, CliKeyDelete},
        {"insert", "\x1b[2~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"page up", "\x1b[5~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"page down", "\x1b[6~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"F5", "\x1b[15~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"huge key number", "\x1b[123456~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"ESC [ ~", "\x1b[~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"a number before an arrow", "\x1b[2A", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"three parameters", "\x1b[1;5;2C", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"private sequence", "\x1b[?25h", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"bracketed paste start", "\x1b[200~", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"unknown SS3 final", "\x1bOP", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"ESC O alone is Alt+O", "\x1bO", true, true, CliModKeyAlt, static_cast<CliKey>('O')},
        // A control byte ends a broken sequence and still counts as typed.
        {"Ctrl+C inside a sequence", "\x1b[1\x03", false, true, CliModKeyNo, CliKeyETX},
        {"ESC restarts a sequence", "\x1b[1\x1b[A", false, true, CliModKeyNo, CliKeyUp},
        {"partial sequence dropped", "\x1b[", true, false, CliModKeyNo, CliKeyUnrecognized},
        {"timeout with nothing pending", "", true, false, CliModKeyNo, CliKeyUnrecognized},
        // Raw bytes from 128 on must not pass for the synthetic arrow keys.
        {"byte 0x81", "\x81", false, true, CliModKeyNo, CliKeyUnrecognized},
    };
    // The table is captured by reference, and the thread runs every case.
    expect_completed(run_in_thread([&cases] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (const Case& c : cases) {
            // The parser carries over from the previous case, so each case also checks that the
            // one before reset it.
            const CliAnsiParserResult result = parse(parser, c);
            EXPECT_EQ(result.is_done, c.is_done) << c.name;
            if (c.is_done) {
                EXPECT_EQ(result.result.modifiers, c.modifiers) << c.name;
                EXPECT_EQ(result.result.key, c.key) << c.name;
            }
            // Both finished and dropped sequences must return the parser to its initial state.
            EXPECT_EQ(parser->state, CliAnsiParserStateInitial) << c.name;
        }
        // Freed only after every case, since all of them share this one parser.
        cli_ansi_parser_free(parser);
    }));
}

}  // namespace
