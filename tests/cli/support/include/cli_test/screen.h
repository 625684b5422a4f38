// A small terminal screen for tests: applies the text and the VT100/ANSI sequences the shell
// writes (cursor moves, erasing, insert mode; colours are ignored) to a grid of characters, so a
// test can read what a person would see.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli_test {

// A fixed grid of rows by columns with a 0-based cursor. Each byte goes through a three-state
// parser in feed_char: plain text lands through put, and escape sequences end in apply_csi. Every
// row always stays exactly columns_ characters long.
class Screen {
  public:
    explicit Screen(size_t rows = 24, size_t columns = 120)
        : rows_(rows), columns_(columns), grid_(rows, std::string(columns, ' ')) {}

    void feed(std::string_view bytes) {
        for (char c : bytes) {
            feed_char(c);
        }
    }

    // Row `row` of the screen without trailing blanks.
    std::string line(size_t row) const {
        const std::string& text = grid_.at(row);
        const size_t end = text.find_last_not_of(' ');
        return end == std::string::npos ? std::string() : text.substr(0, end + 1);
    }
    std::string cursor_line() const { return line(row_); }
    size_t cursor_row() const { return row_; }
    size_t cursor_column() const { return column_; }  // 0-based
    size_t bells() const { return bells_; }
    // Every row, blank rows at the end dropped, joined with "\n".
    std::string text() const {
        // Blank rows are dropped by scanning back from the bottom, so an all-blank screen gives an
        // empty string.
        size_t last = rows_;
        while (last > 0 && line(last - 1).empty()) {
            --last;
        }
        std::string all;
        for (size_t row = 0; row < last; ++row) {
            all += line(row) + "\n";
        }
        return all;
    }

  private:
    enum class State { kText, kEscape, kCsi };

    void feed_char(char c) {
        switch (state_) {
            case State::kEscape:
                // Any byte after ESC other than '[' ends the sequence and is itself dropped, not
                // printed.
                state_ = c == '[' ? State::kCsi : State::kText;
                parameters_.clear();
                return;
            case State::kCsi:
                // Digits, ';' and '?' accumulate, and the first other byte is the final one. For
                // example, "ESC [ 1 2 D" moves the cursor left by 12.
                if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
                    parameters_ += c;
                } else {
                    state_ = State::kText;
                    apply_csi(c);
                }
                return;
            case State::kText:
                break;
        }
        switch (c) {
            case '\x1b':
                state_ = State::kEscape;
                break;
            case '\r':
                column_ = 0;
                break;
            case '\n':
                line_feed();
                break;
            case '\b':
                column_ = column_ > 0 ? column_ - 1 : 0;
                break;
            case '\a':
                bells_++;
                break;
            default:
                // Other control bytes and DEL are ignored. Bytes 0x80 and above are printed as
                // they are, one cell each.
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
                    put(c);
                }
                break;
        }
    }

    void put(char c) {
        // Wrapping is deferred. Writing the last cell leaves column_ equal to columns_, and only
        // the next character moves to column 0 of the next line.
        if (column_ >= columns_) {
            column_ = 0;
            line_feed();
        }
        std::string& text = grid_[row_];
        if (insert_mode_) {
            // The rest of the row shifts right, and resize drops the character pushed past the
            // last column.
            text.insert(text.begin() + static_cast<ptrdiff_t>(column_), c);
            text.resize(columns_);
        } else {
            text[column_] = c;
        }
        column_++;
    }

    void line_feed() {
        // On the last row the cursor stays put: the top row scrolls off and a blank row is added
        // at the bottom.
        if (row_ + 1 < rows_) {
            row_++;
            return;
        }
        grid_.erase(grid_.begin());
        grid_.emplace_back(columns_, ' ');
    }

    // Empty fields become 0 and '?' is skipped, so the result always has at least one value. For
    // example, ";5" gives {0, 5} and "" gives {0}.
    std::vector<size_t> numbers() const {
        std::vector<size_t> values;
        size_t value = 0;
        bool any = false;
        for (char c : parameters_) {
            if (c == ';') {
                values.push_back(any ? value : 0);
                value = 0;
                any = false;
            } else if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<size_t>(c - '0');
                any = true;
            }
        }
        values.push_back(any ? value : 0);
        return values;
    }

    void apply_csi(char final) {
        const std::vector<size_t> values = numbers();
        // A count of 0 or a missing count means 1, as in "ESC [ D".
        const size_t n = std::max<size_t>(values[0], 1);
        switch (final) {
            case 'A':
                // Moves are clamped to the grid. A and D stop at 0, while B and C stop at the last
                // row or column, so "ESC [ 99 C" on 120 columns lands on column 119.
                row_ = row_ >= n ? row_ - n : 0;
                break;
            case 'B':
                row_ = std::min(row_ + n, rows_ - 1);
                break;
            case 'C':
                column_ = std::min(column_ + n, columns_ - 1);
                break;
            case 'D':
                column_ = column_ >= n ? column_ - n : 0;
                break;
            case 'G':
                // G and H take 1-based positions, which are converted to 0-based and clamped. For
                // example, "ESC [ 3 ; 10 H" puts the cursor at row 2, column 9.
                column_ = std::min(n - 1, columns_ - 1);
                break;
            case 'H':
                row_ = std::min(n - 1, rows_ - 1);
                column_ = values.size() > 1
                              ? std::min(std::max<size_t>(values[1], 1) - 1, columns_ - 1)
                              : 0;
                break;
            case 'J':
                // Only 0 (from the cursor to the end) and 2 (the whole screen) are handled, and
                // neither moves the cursor.
                if (values[0] == 0) {
                    clear_line_from(column_);
                    for (size_t row = row_ + 1; row < rows_; ++row) {
                        grid_[row].assign(columns_, ' ');
                    }
                } else if (values[0] == 2) {
                    for (std::string& row : grid_) {
                        row.assign(columns_, ' ');
                    }
                }
                break;
            case 'K':
                // Only erasing from the cursor to the end of the line is handled; other parameters
                // leave the row as it is.
                if (values[0] == 0) {
                    clear_line_from(column_);
                }
                break;
            case 'h':
            case 'l':
                // Only the exact parameter string "4" (insert mode) is tracked, so "?4h" or a list
                // such as "4;20h" changes nothing.
                if (parameters_ == "4") {
                    insert_mode_ = final == 'h';
                }
                break;
            default:
                break;  // colours and the rest do not change the text
        }
    }

    void clear_line_from(size_t column) {
        std::string& text = grid_[row_];
        // The start is clamped, so a cursor waiting to wrap at columns_ clears nothing.
        std::fill(text.begin() + static_cast<ptrdiff_t>(std::min(column, columns_)), text.end(),
                  ' ');
    }

    size_t rows_;
    size_t columns_;
    std::vector<std::string> grid_;
    size_t row_ = 0;
    // Can equal columns_ right after the last cell of a row is written.
    size_t column_ = 0;
    bool insert_mode_ = false;
    size_t bells_ = 0;
    State state_ = State::kText;
    // Raw parameter bytes of the current sequence, cleared whenever an ESC byte is consumed.
    std::string parameters_;
};

}  // namespace cli_test
