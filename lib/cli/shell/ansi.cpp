#include "cli/shell/ansi.h"

#include <cstdlib>

#include "teko/core/check.h"

namespace {

constexpr CliAnsiParserResult kNotDone = {.is_done = false,
                                          .result = {CliModKeyNo, CliKeyUnrecognized}};
// Larger numbers name no key; saturating here keeps the arithmetic in range.
constexpr uint16_t kMaxParameterValue = 999;
// xterm sends 1 + the modifier bits; anything from here on is no modifier we know.
constexpr uint16_t kMaxModifierParameter = 16;

CliAnsiParserResult done(CliModKey modifiers, CliKey key) {
    return {.is_done = true, .result = {modifiers, key}};
}

// Bytes from 128 on would alias the synthetic keys (arrows, Home, End), so they stay unrecognised.
CliAnsiParserResult plain_key(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return done(CliModKeyNo, byte < CliKeySpecial ? static_cast<CliKey>(byte) : CliKeyUnrecognized);
}

CliKey letter_key(char c) {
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

// The key number of ESC [ n ~. Both the VT220 (1, 4) and the rxvt (7, 8) numbers of Home and End
// are in use.
CliKey tilde_key(uint16_t number) {
    switch (number) {
        case 1:
        case 7:
            return CliKeyHome;
        case 3:
            return CliKeyDelete;
        case 4:
        case 8:
            return CliKeyEnd;
        default:
            return CliKeyUnrecognized;  // Insert, PgUp, PgDn, function keys
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_final_byte(char c) {
    return c >= 0x40 && c <= 0x7E;
}

// Parameter and intermediate bytes other than digits and ';' (private markers, ':') belong to
// sequences that are no key.
bool is_other_sequence_byte(char c) {
    return c >= 0x20 && c <= 0x3F;
}

CliAnsiParserResult finish(CliAnsiParser* parser, CliAnsiParserResult result) {
    parser->state = CliAnsiParserStateInitial;
    return result;
}

CliAnsiParserResult advance(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    return kNotDone;
}

CliAnsiParserResult start_sequence(CliAnsiParser* parser) {
    parser->parameter_count = 0;
    parser->ignored = false;
    parser->parameters[0] = 0;
    parser->parameters[1] = 0;
    return advance(parser, CliAnsiParserStateEscapeBrace);
}

void add_digit(CliAnsiParser* parser, char c) {
    if (parser->parameter_count == 0) {
        parser->parameter_count = 1;
    }
    uint16_t& value = parser->parameters[parser->parameter_count - 1];
    value = static_cast<uint16_t>(value * 10 + (c - '0'));
    if (value > kMaxParameterValue) {
        value = kMaxParameterValue;
    }
}

void next_parameter(CliAnsiParser* parser) {
    if (parser->parameter_count == 0) {
        parser->parameter_count = 1;  // an empty first parameter
    }
    if (parser->parameter_count == kCliAnsiParserMaxParameters) {
        parser->ignored = true;
        return;
    }
    parser->parameter_count++;
}

// The second parameter carries the modifiers as 1 + bits; clearing bit 0 maps 5 to Ctrl and 3 to
// Alt.
bool modifiers_of(const CliAnsiParser* parser, CliModKey* modifiers) {
    *modifiers = CliModKeyNo;
    if (parser->parameter_count < 2) {
        return true;
    }
    const uint16_t value = parser->parameters[1];
    if (value >= kMaxModifierParameter) {
        return false;
    }
    *modifiers = static_cast<CliModKey>(value & ~1u);
    return true;
}

// ESC [ A and its kin carry no key number; with modifiers xterm writes 1 as the number.
CliKey key_of(const CliAnsiParser* parser, char final_byte) {
    if (final_byte == '~') {
        return parser->parameter_count == 0 ? CliKeyUnrecognized : tilde_key(parser->parameters[0]);
    }
    if (parser->parameter_count > 0 && parser->parameters[0] > 1) {
        return CliKeyUnrecognized;
    }
    return letter_key(final_byte);
}

CliAnsiParserResult end_sequence(CliAnsiParser* parser, char final_byte) {
    CliModKey modifiers = CliModKeyNo;
    if (parser->ignored || !modifiers_of(parser, &modifiers)) {
        return finish(parser, done(CliModKeyNo, CliKeyUnrecognized));
    }
    return finish(parser, done(modifiers, key_of(parser, final_byte)));
}

// A control byte cannot be part of a sequence: the sequence is dropped and the byte counts as
// typed, so that Ctrl+C or a new ESC is never lost.
CliAnsiParserResult abort_sequence(CliAnsiParser* parser, char c) {
    parser->state = CliAnsiParserStateInitial;
    return cli_ansi_parser_feed(parser, c);
}

CliAnsiParserResult feed_sequence(CliAnsiParser* parser, char c) {
    if (is_digit(c)) {
        add_digit(parser, c);
        return kNotDone;
    }
    if (c == ';') {
        next_parameter(parser);
        return kNotDone;
    }
    if (is_other_sequence_byte(c)) {
        parser->ignored = true;
        return kNotDone;
    }
    if (is_final_byte(c)) {
        return end_sequence(parser, c);
    }
    return abort_sequence(parser, c);
}

CliAnsiParserResult feed_escape(CliAnsiParser* parser, char c) {
    switch (c) {
        case CliKeyEsc:
            return finish(parser, done(CliModKeyNo, CliKeyEsc));
        case '[':
            return start_sequence(parser);
        case 'O':
            return advance(parser, CliAnsiParserStateEscapeO);
        default:
            return finish(parser, done(CliModKeyAlt, plain_key(c).result.key));
    }
}

CliAnsiParserResult feed_escape_o(CliAnsiParser* parser, char c) {
    if (!is_final_byte(c)) {
        return abort_sequence(parser, c);
    }
    return finish(parser, done(CliModKeyNo, letter_key(c)));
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
            return feed_escape(parser, c);
        case CliAnsiParserStateEscapeBrace:
            return feed_sequence(parser, c);
        case CliAnsiParserStateEscapeO:
            return feed_escape_o(parser, c);
        default:
            teko_crash("Invalid CliAnsiParserState value");
    }
}

// ESC O alone is Alt+O typed by hand; other partial sequences are dropped.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    teko_check(parser != nullptr);
    const CliAnsiParserState state = parser->state;
    parser->state = CliAnsiParserStateInitial;
    if (state == CliAnsiParserStateEscape) {
        return done(CliModKeyNo, CliKeyEsc);
    }
    if (state == CliAnsiParserStateEscapeO) {
        return done(CliModKeyAlt, static_cast<CliKey>('O'));
    }
    return kNotDone;
}
