/*
 * Runs the string functions under gtest, each case inside a simulated thread on a freshly reset
 * firmware heap. A case fails if the free heap differs after the string is freed, or if the thread
 * stops for any reason other than kCondition. The cases cover growth from the inline form to the
 * heap and back, copies and moves, edits that read the string's own text, formatting return
 * values, cutting at the edges, search and comparison. A last group checks that out-of-range
 * positions halt with the teko_check message.
 */
#include "teko/core/string.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "teko/core/memmgr.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

class StringTest : public ::testing::Test {
  protected:
    void SetUp() override { memmgr_heap_reset(); }

    // Runs `body` with a fresh string and checks that nothing of it stays on the heap.
    void run(const std::function<void(TekoString*)>& body) {
        // The whole body, allocation and free included, runs in the simulated thread, so the heap
        // figures are read where the string lives.
        const auto result = run_in_thread([&body] {
            const size_t free_before = memmgr_get_free_heap();
            TekoString* string = teko_string_alloc();
            body(string);
            teko_string_free(string);
            EXPECT_EQ(memmgr_get_free_heap(), free_before) << "leaked";
        });
        // Any other stop reason, such as a halt from teko_check, fails the test and shows the halt
        // message.
        EXPECT_EQ(result.reason, sim::StopReason::kCondition) << result.halt_message;
    }
};

// Built from the size rather than from the terminator, so stray bytes beyond the text would cause
// a mismatch.
std::string text_of(const TekoString* string) {
    return std::string(teko_string_get_cstr(string), teko_string_size(string));
}

TEST_F(StringTest, GrowsFromInlineToHeapAndBack) {
    run([](TekoString* s) {
        EXPECT_TRUE(teko_string_empty(s));
        EXPECT_STREQ(teko_string_get_cstr(s), "");
        std::string expected;
        // 300 appends leave the 15-byte inline form and pass several growth steps (22, 33, 49 and
        // onwards), and every intermediate text is checked.
        for (int i = 0; i < 300; ++i) {
            const char c = static_cast<char>('a' + i % 26);
            teko_string_push_back(s, c);
            expected.push_back(c);
            ASSERT_EQ(text_of(s), expected);
            ASSERT_EQ(teko_string_get_cstr(s)[teko_string_size(s)], '\0');
        }
        // After a reset the string is back in the inline form. The 11-byte set stays inline, and
        // the append moves it to the heap at 46 bytes.
        teko_string_reset(s);
        EXPECT_EQ(teko_string_size(s), 0u);
        EXPECT_STREQ(teko_string_get_cstr(s), "");
        teko_string_set_str(s, "short again");
        teko_string_cat_str(s, ", and now long enough for the heap");
        EXPECT_EQ(text_of(s), "short again, and now long enough for the heap");
    });
}

TEST_F(StringTest, CopiesAndMoves) {
    run([](TekoString* s) {
        teko_string_set_str(s, "original text that lives on the heap");
        TekoString* copy = teko_string_alloc_set(s);
        TekoString* from_text = teko_string_alloc_set_str("tiny");
        EXPECT_TRUE(teko_string_equal(copy, s));
        teko_string_move(copy, from_text);  // frees from_text
        EXPECT_EQ(text_of(copy), "tiny");
        teko_string_set(s, copy);
        EXPECT_TRUE(teko_string_equal_str(s, "tiny"));
        teko_string_free(copy);
    });
}

TEST_F(StringTest, EditsThatReadTheirOwnText) {
    run([](TekoString* s) {
        teko_string_set_str(s, "abcdefgh");
        // Source and destination are the same string, which sends splice down its copy-aside path.
        teko_string_cat(s, s);
        EXPECT_EQ(text_of(s), "abcdefghabcdefgh");
        // Offset 12 points at "efgh" inside s while s grows.
        teko_string_cat_str(s, teko_string_get_cstr(s) + 12);
        EXPECT_EQ(text_of(s), "abcdefghabcdefghefgh");
        teko_string_set_n(s, s, 2, 3);
        EXPECT_EQ(text_of(s), "cde");
        // Both arguments point into s, which is replaced by the formatted result.
        teko_string_printf(s, "<%s|%s>", teko_string_get_cstr(s), teko_string_get_cstr(s));
        EXPECT_EQ(text_of(s), "<cde|cde>");
        teko_string_cat_printf(s, "%s%s", teko_string_get_cstr(s), teko_string_get_cstr(s));
        EXPECT_EQ(text_of(s), "<cde|cde><cde|cde><cde|cde>");
        // Offset 18 points at the last "<cde|cde>", which replaces the first 9 bytes with
        // identical text.
        teko_string_replace_at(s, 0, 9, teko_string_get_cstr(s) + 18);
        EXPECT_EQ(text_of(s), "<cde|cde><cde|cde><cde|cde>");
    });
}

TEST_F(StringTest, Formatting) {
    run([](TekoString* s) {
        EXPECT_EQ(teko_string_printf(s, "%d-%s", 42, "x"), 4);
        EXPECT_EQ(text_of(s), "42-x");
        const std::string long_text(500, 'z');
        // The 502-byte result is built straight in a heap buffer.
        EXPECT_EQ(teko_string_printf(s, "[%s]", long_text.c_str()), 502);
        EXPECT_EQ(text_of(s), "[" + long_text + "]");
        // The expectation is pointer formatting as 8 zero-padded uppercase hex digits.
        EXPECT_EQ(teko_string_printf(s, "%p", reinterpret_cast<void*>(0x1D890)), 8);
        EXPECT_EQ(text_of(s), "0001D890");
        // The appending form returns only the length it added: a space plus 14 characters makes
        // 15.
        EXPECT_EQ(teko_string_cat_printf(s, " %.12f", 0.5), 15);
        EXPECT_EQ(text_of(s), "0001D890 0.500000000000");
        // A variadic lambda provides a real va_list for teko_string_alloc_vprintf.
        TekoString* formatted = [](const char* format, ...) {
            va_list args;
            va_start(args, format);
            TekoString* string = teko_string_alloc_vprintf(format, args);
            va_end(args);
            return string;
        }("%s=%u", "n", 7u);
        EXPECT_EQ(text_of(formatted), "n=7");
        teko_string_free(formatted);
    });
}

TEST_F(StringTest, CuttingAtTheEdges) {
    struct Case {
        const char* name;
        std::function<void(TekoString*)> cut;
        const char* expected;
    };
    const Case cases[] = {
        {"left beyond", [](TekoString* s) { teko_string_left(s, 10); }, "abcd"},
        {"left", [](TekoString* s) { teko_string_left(s, 1); }, "a"},
        {"right beyond", [](TekoString* s) { teko_string_right(s, 10); }, ""},
        {"right", [](TekoString* s) { teko_string_right(s, 3); }, "d"},
        {"mid", [](TekoString* s) { teko_string_mid(s, 1, 2); }, "bc"},
        {"mid beyond", [](TekoString* s) { teko_string_mid(s, 2, 10); }, "cd"},
        {"replace grows", [](TekoString* s) { teko_string_replace_at(s, 1, 2, "XYZ"); }, "aXYZd"},
        {"replace at end", [](TekoString* s) { teko_string_replace_at(s, 4, 0, "!"); }, "abcd!"},
        {"trim", [](TekoString* s) { teko_string_trim(s, "ad"); }, "bc"},
        {"trim all", [](TekoString* s) { teko_string_trim(s, "dcba"); }, ""},
    };
    // Each case runs with its own fresh "abcd" and its own leak check, and SCOPED_TRACE names the
    // failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&c](TekoString* s) {
            teko_string_set_str(s, "abcd");
            c.cut(s);
            EXPECT_EQ(text_of(s), c.expected);
            EXPECT_EQ(teko_string_get_cstr(s)[teko_string_size(s)], '\0');
        });
    }
    run([](TekoString* s) {
        teko_string_set_str(s, " \r\n\r\n  ");
        teko_string_trim(s, " \r\n");
        EXPECT_TRUE(teko_string_empty(s));
        teko_string_set_str(s, "\r\n  keep  me \n");
        teko_string_trim(s, " \r\n");
        EXPECT_EQ(text_of(s), "keep  me");
    });
}

TEST_F(StringTest, SearchAndCompare) {
    run([](TekoString* s) {
        EXPECT_EQ(teko_string_search_str(s, "x", 0), kTekoStringNotFound);
        // Even on an empty string, an empty needle is found at position 0.
        EXPECT_EQ(teko_string_search_str(s, "", 0), 0u);
        teko_string_set_str(s, "one two one");
        EXPECT_EQ(teko_string_search_str(s, "", 0), 0u);
        EXPECT_EQ(teko_string_search_str(s, "one", 0), 0u);
        EXPECT_EQ(teko_string_search_str(s, "one", 1), 8u);
        EXPECT_EQ(teko_string_search_str(s, "one", 9), kTekoStringNotFound);
        EXPECT_EQ(teko_string_search_str(s, "", 11), 11u);
        EXPECT_EQ(teko_string_search_char(s, 't', 0), 4u);
        EXPECT_EQ(teko_string_search_char(s, 'z', 0), kTekoStringNotFound);
        EXPECT_EQ(teko_string_get_char(s, 4), 't');

        TekoString* other = teko_string_alloc_set_str("one");
        EXPECT_TRUE(teko_string_start_with(s, other));
        EXPECT_FALSE(teko_string_start_with(other, s));
        EXPECT_GT(teko_string_cmp(s, other), 0);
        EXPECT_LT(teko_string_cmp(other, s), 0);
        EXPECT_LT(teko_string_cmp_str(other, "one\xff"), 0);  // bytes compare unsigned
        EXPECT_EQ(teko_string_cmp_str(other, "one"), 0);
        EXPECT_TRUE(teko_string_equal_str(other, "one"));
        EXPECT_FALSE(teko_string_equal_str(other, "on"));
        TekoString* tail = teko_string_alloc();
        // The length of 100 is clamped to the 3 bytes after offset 8, which leaves "one", so its
        // hash matches that of other.
        teko_string_set_n(tail, s, 8, 100);
        EXPECT_EQ(teko_string_hash(tail), teko_string_hash(other));
        EXPECT_NE(teko_string_hash(s), teko_string_hash(other));
        teko_string_free(tail);
        teko_string_free(other);
    });
}

TEST_F(StringTest, PositionsOutsideTheStringStopTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)(TekoString*);
    };
    const Case cases[] = {
        {"char at the end", [](TekoString* s) { teko_string_get_char(s, 4); }},
        {"search beyond the end", [](TekoString* s) { teko_string_search_str(s, "a", 5); }},
        {"search char beyond", [](TekoString* s) { teko_string_search_char(s, 'a', 5); }},
        {"set_n offset beyond", [](TekoString* s) { teko_string_set_n(s, s, 5, 1); }},
        {"replace beyond", [](TekoString* s) { teko_string_replace_at(s, 3, 2, "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The string allocated in each case is never freed, so the heap is reset before the next
        // case runs.
        memmgr_heap_reset();
        const auto result = run_in_thread([&c] {
            TekoString* s = teko_string_alloc_set_str("abcd");
            c.misuse(s);
        });
        EXPECT_EQ(result.reason, sim::StopReason::kHalted);
        EXPECT_EQ(result.halt_message, "teko_check failed");
    }
}

}  // namespace
