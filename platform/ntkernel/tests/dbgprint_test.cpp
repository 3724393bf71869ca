// DbgPrint lines are formatted like the system's texts and captured one by one.
#include <ntkernel/dbg_lines.hpp>

#include <gtest/gtest.h>

TEST(DbgPrint, CapturesFormattedLines) {
    KvHostDbgClear();
    // %u gives 3 and %I64u prints the full unsigned 64-bit maximum, 18446744073709551615; the
    // trailing newline ends the line and is not part of the captured text.
    DbgPrint("QMFL_%u: SystemShutdown: OFF: %I64u\n", 3u, 18446744073709551615ull);
    // Text after the last newline stays pending, so "second " joins the next call's text as one
    // line.
    DbgPrint("first\nsecond ");
    DbgPrint("continued %s %X\n", "4.2.9.0", 0xC0000001u);
    // An unterminated line is not returned by TakeDbgLines; it waits until the next call's newline
    // ends it.
    DbgPrint("unfinished");
    EXPECT_EQ((std::vector<std::string>{"QMFL_3: SystemShutdown: OFF: 18446744073709551615",
                                        "first", "second continued 4.2.9.0 C0000001"}),
              kvnt::TakeDbgLines());
    DbgPrint(" now\n");
    EXPECT_EQ((std::vector<std::string>{"unfinished now"}), kvnt::TakeDbgLines());
}

namespace {
void Sink(const char* line, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}
}  // namespace

TEST(DbgPrint, SinkSeesEachLine) {
    std::vector<std::string> sunk;
    // While a sink is set, each completed line goes to Sink with the given context; it is cleared
    // before sunk goes out of scope.
    KvHostSetDbgPrintSink(Sink, &sunk);
    DbgPrint("a\nb\n");
    KvHostSetDbgPrintSink(nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sunk);
    KvHostDbgClear();
}
