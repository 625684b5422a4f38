// Keys and the parser that turns terminal bytes and escape sequences into key combinations.
#pragma once

#include <cstdint>

enum CliKey : uint8_t {
    CliKeyUnrecognized = 0,
    CliKeySOH = 1,
    CliKeyETX = 3,
    CliKeyEOT = 4,
    CliKeyBell = 7,
    CliKeyBackspace = 8,
    CliKeyTab = 9,
    CliKeyLF = 10,
    CliKeyFF = 12,
    CliKeyCR = 13,
    CliKeyETB = 23,
    CliKeyEsc = 27,
    CliKeyUS = 31,
    CliKeySpace = 32,
    CliKeyDEL = 127,
    CliKeySpecial = 128,
    CliKeyLeft = 129,
    CliKeyRight = 130,
    CliKeyUp = 131,
    CliKeyDown = 132,
    CliKeyHome = 133,
    CliKeyEnd = 134,
    CliKeyDelete = 135,  // the key that removes the character under the cursor (ESC [ 3 ~)
};

enum CliModKey : uint8_t {
    CliModKeyNo = 0,
    CliModKeyAlt = 2,
    CliModKeyCtrl = 4,
    CliModKeyMeta = 8,
};

struct CliKeyCombo {
    CliModKey modifiers;
    CliKey key;
};

struct CliAnsiParserResult {
    bool is_done;
    CliKeyCombo result;
};

enum CliAnsiParserState : uint8_t {
    CliAnsiParserStateInitial = 0,
    CliAnsiParserStateEscape = 1,
    CliAnsiParserStateEscapeBrace = 2,  // inside ESC [: parameters up to the final byte
    CliAnsiParserStateEscapeO = 3,      // after ESC O: one final byte
};

// Keys use at most a key number and a modifier; sequences with more are read whole and ignored.
inline constexpr uint8_t kCliAnsiParserMaxParameters = 2;

struct CliAnsiParser {
    CliAnsiParserState state;
    uint8_t parameter_count;
    bool ignored;  // the sequence so far cannot be a key: it is read to its end and dropped
    uint16_t parameters[kCliAnsiParserMaxParameters];
};

CliAnsiParser* cli_ansi_parser_alloc();
void cli_ansi_parser_free(CliAnsiParser* parser);
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c);
// No byte came for a while: a lone ESC becomes the Esc key, any other partial sequence is dropped.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);
