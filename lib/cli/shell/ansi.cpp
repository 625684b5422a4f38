#include "cli/shell/ansi.h"

#include <cstdlib>

#include "teko/core/check.h"

namespace {

constexpr CliAnsiParserResult kNotDone = {.is_done = false,
                                          .result = {CliModKeyNo, CliKeyUnrecognized}};

CliAnsiParserResult done(CliModKey modifiers, CliKey key) {
    return {.is_done = true, .result = {modifiers, key}};
}

// Bytes from 128 on would alias the synthetic keys (arrows, Home, End), so they stay unrecognised.
CliAnsiParserResult plain_key(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return done(CliModKeyNo, byte < CliKeySpecial ? static_cast<CliKey>(byte) : CliKeyUnrecognized);
}

CliKey mnemonic(char c) {
    switch (c) {
        case 'A':
            return CliKeyUp;
        case 'B':
            return CliKeyDown;
        case 'C':
            return CliKeyRight;
        case 'D':
            return CliKeyLeft;
        case 'F':
            return CliKeyEnd;
        case 'H':
            return CliKeyHome;
        default:
            return CliKeyUnrecognized;
    }
}

CliAnsiParserResult finish(CliAnsiParser* parser, CliAnsiParserResult result) {
    parser->state = CliAnsiParserStateInitial;
    return result;
}

CliAnsiParserResult advance(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    return kNotDone;
}

}  // namespace

CliAnsiParser* cli_ansi_parser_alloc() {
    return static_cast<CliAnsiParser*>(calloc(1, sizeof(CliAnsiParser)));
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    teko_check(parser != nullptr);
    free(parser);
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char c) {
    teko_check(parser != nullptr);
    switch (parser->state) {
        case CliAnsiParserStateInitial:
            if (c == CliKeyEsc) {
                return advance(parser, CliAnsiParserStateEscape);
            }
            return plain_key(c);
        case CliAnsiParserStateEscape:
            if (c == CliKeyEsc) {
                return finish(parser, done(CliModKeyNo, CliKeyEsc));
            }
            if (c == '[') {
                return advance(parser, CliAnsiParserStateEscapeBrace);
            }
            return finish(parser,
                          {.is_done = true, .result = {CliModKeyAlt, plain_key(c).result.key}});
        case CliAnsiParserStateEscapeBrace:
            if (c == '1') {
                return advance(parser, CliAnsiParserStateEscapeBraceOne);
            }
            return finish(parser, done(CliModKeyNo, mnemonic(c)));
        case CliAnsiParserStateEscapeBraceOne:
            if (c == ';') {
                return advance(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
            }
            return finish(parser, done(CliModKeyNo, CliKeyUnrecognized));
        case CliAnsiParserStateEscapeBraceOneSemicolon:
            if (c < '0' || c > '9') {
                return finish(parser, done(CliModKeyNo, CliKeyUnrecognized));
            }
            // xterm encodes modifiers as 1 + bits; clearing bit 0 maps 5 to Ctrl and 3 to Alt.
            parser->modifiers = static_cast<CliModKey>((c - '0') & ~1);
            return advance(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);
        case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
            return finish(parser, done(parser->modifiers, mnemonic(c)));
        default:
            teko_crash("Invalid CliAnsiParserState value");
    }
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    teko_check(parser != nullptr);
    const bool lone_escape = parser->state == CliAnsiParserStateEscape;
    parser->state = CliAnsiParserStateInitial;
    return lone_escape ? done(CliModKeyNo, CliKeyEsc) : kNotDone;
}
