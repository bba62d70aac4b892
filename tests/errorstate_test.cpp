// The error state, its string and its message stream.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Nk/except.h"
#include "Nk/sstream.h"
#include "Nk/str.h"

namespace {

// Prints through the stream operator, which takes the handler by const reference and leaves its
// records pending, so one handler can be printed and then examined further.
std::string printed(const NkExceptionHandler& h)
{
    std::ostringstream os;
    os << h;
    return os.str();
}

// ---- NkStr ----

TEST(NkStr, NullIsDistinctFromEmpty)
{
    const NkStr by_default;
    const NkStr from_null(static_cast<const char*>(nullptr));
    const NkStr empty("");
    const NkStr x("x");

    EXPECT_TRUE(by_default.isNull());
    EXPECT_TRUE(from_null.isNull());
    EXPECT_FALSE(empty.isNull());
    EXPECT_FALSE(x.isNull());
    // The empty string can be measured and read like any other; what sets it apart from a null
    // string is isNull(), not its length.
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_STREQ(empty.text(), "");

    // Equality follows the null state too: null equals null, whether the other side is a string or
    // a null pointer, but null and "" differ although neither holds a character.
    EXPECT_TRUE(by_default == from_null);
    EXPECT_FALSE(from_null == empty);
    EXPECT_FALSE(empty == static_cast<const char*>(nullptr));
    EXPECT_TRUE(from_null == static_cast<const char*>(nullptr));
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(x != empty);

    // A copy keeps the null state; changing a null string makes it non-null.
    NkStr copy(from_null);
    EXPECT_TRUE(copy.isNull());
    copy.append("");
    EXPECT_FALSE(copy.isNull());
    EXPECT_TRUE(copy == "");

    // A null string may be streamed and adds nothing, so only the brackets, the bar and x come
    // out.
    std::ostringstream os;
    os << '[' << from_null << '|' << x << ']';
    EXPECT_EQ(os.str(), "[|x]");
}

TEST(NkStr, CopiesShareUntilChanged)
{
    NkStr a("shared");
    NkStr b(a);
    NkStr c;
    c = b;
    EXPECT_TRUE(a.sharesBufferWith(b));
    EXPECT_TRUE(a.sharesBufferWith(c));
    // EXPECT_EQ on two char pointers compares addresses, not characters, so this checks that both
    // strings hand out the very same buffer.
    EXPECT_EQ(a.text(), c.text());

    // Changing b gives it a buffer of its own. The other two owners, a and c, must keep sharing
    // the old one with its text untouched.
    b.append("!");
    EXPECT_FALSE(a.sharesBufferWith(b));
    EXPECT_TRUE(a.sharesBufferWith(c));
    EXPECT_STREQ(a.text(), "shared");
    EXPECT_STREQ(b.text(), "shared!");

    c.replaceAll("a", "A");
    EXPECT_STREQ(a.text(), "shared");
    EXPECT_STREQ(c.text(), "shAred");

    // A replacement that finds nothing changes nothing, so sharing stays.
    NkStr d(a);
    EXPECT_EQ(d.replaceAll("zz", "y"), 0u);
    EXPECT_TRUE(d.sharesBufferWith(a));

    // Assigning a string to itself or to a copy of itself keeps the text.
    const NkStr& self = d;
    // Here d still shares its buffer with a, so in this assignment and the next both sides refer
    // to one buffer. Letting go of the old text must not lose the new one.
    d = self;
    EXPECT_STREQ(d.text(), "shared");
    d = a;
    EXPECT_STREQ(d.text(), "shared");
}

TEST(NkStr, AppendAndConcatenate)
{
    NkStr s("ab");
    // A null pointer and a null string both append nothing, and append() returns the string
    // itself, which is what allows the chain.
    s.append("cd").append(NkStr("ef")).append(static_cast<const char*>(nullptr));
    s += NkStr();
    EXPECT_STREQ(s.text(), "abcdef");

    // Appending a string's own text, shared or not.
    NkStr self("xy");
    self.append(self);
    EXPECT_STREQ(self.text(), "xyxy");
    // The argument points into the buffer that append() is about to outgrow, so the old characters
    // must stay readable until they are copied. The length goes from 4 to 8.
    self.append(self.text());
    EXPECT_STREQ(self.text(), "xyxyxyxy");
    // Now the two strings share one buffer, and the appended pointer leads into it. Separating
    // from the shared buffer must not spoil the source: 8 + 8 gives 16 characters.
    NkStr other(self);
    other.append(self.text());
    EXPECT_EQ(other.length(), 16u);

    EXPECT_STREQ((NkStr("a") + NkStr("b")).text(), "ab");
    EXPECT_STREQ((NkStr("a") + "b").text(), "ab");
    EXPECT_STREQ(("a" + NkStr("b")).text(), "ab");
    // A sum is a newly built string, so even two null operands give an empty, non-null result,
    // whereas a plain copy of a null string stays null.
    EXPECT_FALSE((NkStr() + NkStr()).isNull());

    NkStr assigned("old");
    // The new text is the tail of the old: "old" + 1 is "ld". It has to be copied before the old
    // buffer is released or overwritten.
    assigned = assigned.text() + 1;  // a pointer into its own buffer
    EXPECT_STREQ(assigned.text(), "ld");
}

struct ReplaceCase
{
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
    // The value replaceAll() must return: the number of replacements made, which is 0 when the
    // text is left as it was.
    std::size_t count;
};

class NkStrReplaceAll : public ::testing::TestWithParam<ReplaceCase>
{
};

TEST_P(NkStrReplaceAll, ReplacesEveryOccurrence)
{
    const ReplaceCase& c = GetParam();
    NkStr s(c.text);
    // replaceAll() edits the string in place and returns the count, so the two are checked
    // separately; a right text with a wrong count still fails.
    EXPECT_EQ(s.replaceAll(c.from, c.to), c.count);
    EXPECT_STREQ(s.text(), c.expected);
}

// The search goes on behind each replaced piece. In "aaa" with a to aa, the three original letters
// are replaced once each, giving six; looking at new text again would never end. In "aaaa" with aa
// to b, matches start at 0 and 2, not at 1, so the count is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, NkStrReplaceAll,
    ::testing::Values(ReplaceCase{"a.b.c", ".", "::", "a::b::c", 2},
                      ReplaceCase{"aaa", "a", "aa", "aaaaaa", 3},  // no rescan of new text
                      ReplaceCase{"aaaa", "aa", "b", "bb", 2},     // occurrences do not overlap
                      ReplaceCase{"abab", "ab", "", "", 2},
                      ReplaceCase{"x\ny\n", "\n", "\n  ", "x\n  y\n  ", 2},
                      ReplaceCase{"abc", "x", "y", "abc", 0},
                      ReplaceCase{"abc", "", "z", "abc", 0},  // empty pattern: nothing to find
                      ReplaceCase{"", "a", "b", "", 0}));

TEST(NkStr, ReplaceAllOnNullStaysNull)
{
    NkStr s;
    // Finding nothing counts as no change, so unlike append("") this does not turn the null string
    // into an empty one.
    EXPECT_EQ(s.replaceAll("a", "b"), 0u);
    EXPECT_TRUE(s.isNull());
}

// ---- Recording, testing, clearing ----

class ErrorState : public ::testing::Test
{
protected:
    // The global handler outlives each test in the process. Clearing it on both sides keeps
    // records from an earlier test out of this one, and this one's records out of the next, even
    // when an assertion ends the test early.
    void SetUp() override { NkClearError(); }
    void TearDown() override { NkClearError(); }
};

TEST_F(ErrorState, NewHandlerHasNothingPending)
{
    NkExceptionHandler h;
    EXPECT_FALSE(h.exceptionOccurred());
    EXPECT_FALSE(h.errorOccurred());
    EXPECT_FALSE(h.warningOccurred());
    EXPECT_FALSE(static_cast<bool>(h));
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(ErrorState, SystemMessageAsArgument)
{
    NkSetError("Error closing socket: %s", std::strerror(EBADF));
    ASSERT_TRUE(NkErrorOccurred());
    EXPECT_EQ(std::string(NkErrorMessage().text()),
              std::string("Error closing socket: ") + std::strerror(EBADF));
    NkClearError();
    EXPECT_FALSE(NkErrorOccurred());
    // exceptionOccurred() is true for warnings as well as errors, so this is stronger than the
    // line before: clearing must leave no record of either kind.
    EXPECT_FALSE(NkGlobalExceptionHandler.exceptionOccurred());
}

TEST_F(ErrorState, OutsideTextIsNeverAFormat)
{
    // As an argument to %s these conversions are plain characters. Were this text used as the
    // format itself, %s and %n would fetch arguments that were not passed, which is undefined
    // behaviour.
    const char* host = "ho%st%n%s";
    NkSetError("Error connecting to %s on port %d", host, 4161);
    EXPECT_STREQ(NkErrorMessage().text(), "Error connecting to ho%st%n%s on port 4161");
    // The overload taking an NkStr does no formatting, so a ready message may contain percent
    // signs without escaping.
    NkSetError(NkStr(host));
    EXPECT_STREQ(NkErrorMessage().text(), host);
}

TEST_F(ErrorState, NewestRecordOnTopKeepsOlderAsDetail)
{
    // A warning on its own is pending but does not count as an error, so NkErrorOccurred() stays
    // false until A is recorded.
    NkSetWarning("W");
    EXPECT_TRUE(NkGlobalExceptionHandler.warningOccurred());
    EXPECT_FALSE(NkErrorOccurred());

    NkSetError("A");
    NkSetError(NkStr("B"));
    EXPECT_TRUE(NkErrorOccurred());
    EXPECT_STREQ(NkErrorMessage().text(), "B");

    // exception() gives the newest record and detail() the next older one, so the walk goes B, A,
    // W. The references lead into the global handler's chain and are good only while that chain is
    // left unchanged.
    const NkExcept& b = NkGlobalExceptionHandler.exception();
    // Each step asks hasDetail() with an ASSERT before calling detail(), so that a chain that is
    // too short ends the test instead of reading a record that is not there.
    ASSERT_TRUE(b.hasDetail());
    const NkExcept& a = b.detail();
    EXPECT_FALSE(a.isWarning());
    EXPECT_STREQ(a.message().text(), "A");
    ASSERT_TRUE(a.hasDetail());
    EXPECT_TRUE(a.detail().isWarning());
    EXPECT_STREQ(a.detail().message().text(), "W");
    EXPECT_FALSE(a.detail().hasDetail());
}

TEST_F(ErrorState, WarningOverPendingErrorShowsTheError)
{
    NkExceptionHandler h;
    h.set("E");
    ::testing::internal::CaptureStderr();
    // Recording a warning on top of an error first prints the pending chain to stderr, which is
    // why the captured text shows E and not W 1. The error is not cleared by this: it stays in the
    // chain, one level below the warning.
    h.setAsWarning("W %d", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n\nERROR: E\n\n");
    EXPECT_TRUE(h.warningOccurred());
    EXPECT_STREQ(h.exception().detail().message().text(), "E");
}

struct CutCase
{
    std::size_t length;
    // How many characters survive formatting. A text of 1023 is kept in full; one of 1024 loses
    // its last character.
    std::size_t kept;
};

class FormattedMessageCut : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(FormattedMessageCut, KeepsAtMost1023Characters)
{
    const std::string text(GetParam().length, 'm');
    NkExceptionHandler h;
    // The cut belongs to the printf-style overload, and it is silent: the message is shortened and
    // no error is raised. Long text that must survive whole has to go in as an NkStr, as below.
    h.set("%s", text.c_str());
    EXPECT_EQ(std::string(h.exception().message().text()), text.substr(0, GetParam().kept));

    h.clear();
    h.set(NkStr(text.c_str()));  // a ready string is kept whole
    EXPECT_EQ(h.exception().message().length(), text.size());
}

INSTANTIATE_TEST_SUITE_P(Lengths, FormattedMessageCut,
                         ::testing::Values(CutCase{0, 0}, CutCase{1023, 1023}, CutCase{1024, 1023},
                                           CutCase{2000, 1023}));

TEST_F(ErrorState, AppendAndPrependEditOnlyTheNewestMessage)
{
    NkExceptionHandler h;
    h.set("old");
    h.set("m");
    // Each edit puts a newline between the old and the new text: "m" becomes "m\nn 1", and then
    // "p!\nm\nn 1". Both take a format with arguments, like set().
    h.appendMessage("n %d", 1);
    h.prependMessage("p%s", "!");
    EXPECT_STREQ(h.exception().message().text(), "p!\nm\nn 1");
    EXPECT_STREQ(h.exception().detail().message().text(), "old");
}

TEST_F(ErrorState, CopiesAreDeep)
{
    NkExceptionHandler h;
    h.set("A");
    h.set("B");
    NkExceptionHandler copy(h);
    NkExceptionHandler assigned;
    // Gives the target a record of its own, so that the assignment is seen to replace the old
    // chain instead of adding to it.
    assigned.set("dropped");
    assigned = h;
    // Edits and then empties the source after both copies were made. If a copy shared records with
    // it, the copy would now show "changed" or have lost its records.
    h.appendMessage("changed");
    h.clear();

    for (const NkExceptionHandler* c : {&copy, &assigned}) {
        ASSERT_TRUE(c->errorOccurred());
        EXPECT_EQ(printed(*c), "\n\nERROR: B\n       A\n\n");
    }

    // Assigning a record from its own chain.
    NkExcept e(false, "top", new NkExcept(true, "mid", new NkExcept(false, "low", nullptr)));
    // The source is a record inside the chain that this assignment discards, so it must be taken
    // over before the old chain is destroyed. Afterwards e is "mid" with "low" below it, and "top"
    // is gone.
    e = e.detail();
    EXPECT_TRUE(e.isWarning());
    EXPECT_STREQ(e.message().text(), "mid");
    ASSERT_TRUE(e.hasDetail());
    EXPECT_STREQ(e.detail().message().text(), "low");
    EXPECT_FALSE(e.detail().hasDetail());
}

TEST_F(ErrorState, LongUnclearedChainIsCopiedAndDestroyed)
{
    // A caller that never clears lets the chain grow; copying and destroying
    // it must not recurse once per record.
    NkExceptionHandler h;
    const NkStr message("again");
    // Builds a chain of 300000 records. With one nested call for each of them, copying or
    // destroying could exhaust the stack.
    for (int i = 0; i < 300000; ++i) h.set(message);
    NkExceptionHandler copy(h);
    h.clear();
    EXPECT_TRUE(copy.errorOccurred());
    copy.clear();
    EXPECT_FALSE(copy.exceptionOccurred());
}

// ---- Printed layout ----

struct LayoutCase
{
    const char* name;
    std::function<void(NkExceptionHandler&)> record;
    // The complete output, including the two newlines before the heading and the two after the
    // last line.
    std::string expected;
};

// GoogleTest finds this overload through the argument's type and uses it to show a case, so that
// messages carry the name and not a dump of the object's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string ind7(const std::string& s)
{
    // Seven blanks are the width of "ERROR: ", so continuation lines and details line up under the
    // message. Warnings need nine, for "WARNING: ", and their cases spell them out.
    return "       " + s;
}

// Exactly as long as a line of text may be; the heading or indentation in front does not count
// towards the 70 columns.
const std::string k70(70, 'x');

class PrintLayout : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(PrintLayout, PrintsByteForByte)
{
    NkExceptionHandler h;
    GetParam().record(h);
    EXPECT_EQ(printed(h), GetParam().expected);

    // Prints the same chain a second way, into a string. Both ways must give the same bytes, so a
    // change to the layout has to reach both.
    NkStr str;
    NkGetExceptionStr(&str, h.exception());
    EXPECT_EQ(std::string(str.text()), GetParam().expected);
}

// A line breaks at a blank once the text would pass column 70. "a " and 69 letters make 71
// columns, so the break falls after the a, while 70 letters fit. A word with no blank to break at
// runs over the limit. Blanks around a break are dropped, along with one newline that directly
// follows them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintLayout,
    ::testing::Values(
        LayoutCase{"ErrorBOverA",
                   [](NkExceptionHandler& h) {
                       // Recorded first, so it ends up as the detail: output runs from the newest
                       // record to the oldest.
                       h.set("A");
                       h.set("B");
                   },
                   "\n\nERROR: B\n" + ind7("A") + "\n\n"},
        LayoutCase{"ThreeDeep",
                   [](NkExceptionHandler& h) {
                       h.set("A");
                       h.set("B");
                       h.set("C");
                   },
                   "\n\nERROR: C\n" + ind7("B") + "\n" + ind7("A") + "\n\n"},
        LayoutCase{"Warning", [](NkExceptionHandler& h) { h.setAsWarning("a\nb"); },
                   "\n\nWARNING: a\n         b\n\n"},
        // The newest record's flag sets the indentation of the whole chain.
        LayoutCase{"ErrorOverWarning",
                   [](NkExceptionHandler& h) {
                       h.setAsWarning("x\ny");
                       h.set("E");
                   },
                   "\n\nERROR: E\n" + ind7("x") + "\n" + ind7("y") + "\n\n"},
        LayoutCase{"WarningOverWarning",
                   [](NkExceptionHandler& h) {
                       h.setAsWarning("W1");
                       h.setAsWarning("W2");
                   },
                   "\n\nWARNING: W2\n         W1\n\n"},
        LayoutCase{"NewlineBreaks", [](NkExceptionHandler& h) { h.set("a\nb"); },
                   "\n\nERROR: a\n" + ind7("b") + "\n\n"},
        LayoutCase{"LongWordNotSplit",
                   [](NkExceptionHandler& h) { h.set(NkStr(std::string(100, 'w').c_str())); },
                   "\n\nERROR: " + std::string(100, 'w') + "\n\n"},
        LayoutCase{"LongWordRunsToNextBlank",
                   [](NkExceptionHandler& h) { h.set("%s tail", std::string(100, 'w').c_str()); },
                   "\n\nERROR: " + std::string(100, 'w') + "\n" + ind7("tail") + "\n\n"},
        LayoutCase{"SeventyColumnsFit", [](NkExceptionHandler& h) { h.set("%s", k70.c_str()); },
                   "\n\nERROR: " + k70 + "\n\n"},
        LayoutCase{"SeventyFirstColumnBreaks",
                   [](NkExceptionHandler& h) { h.set("a %s", k70.substr(1).c_str()); },
                   "\n\nERROR: a\n" + ind7(k70.substr(1)) + "\n\n"},
        LayoutCase{"BlanksAtBreakDropped",
                   [](NkExceptionHandler& h) { h.set("%s   \t y", k70.c_str()); },
                   "\n\nERROR: " + k70 + "\n" + ind7("y") + "\n\n"},
        LayoutCase{"NewlineAfterBreakAbsorbed",
                   [](NkExceptionHandler& h) { h.set("%s \nb", k70.c_str()); },
                   "\n\nERROR: " + k70 + "\n" + ind7("b") + "\n\n"},
        // Eight tabs reach column 64; six more characters fit, the seventh
        // breaks at the last tab.
        LayoutCase{"TabStopsEveryEight",
                   [](NkExceptionHandler& h) { h.set("\t\t\t\t\t\t\t\tbbbbbbb"); },
                   "\n\nERROR: \t\t\t\t\t\t\t\n" + ind7("bbbbbbb") + "\n\n"},
        LayoutCase{"TabsWithinLimit",
                   [](NkExceptionHandler& h) { h.set("\t\t\t\t\t\t\t\tbbbbbb"); },
                   "\n\nERROR: \t\t\t\t\t\t\t\tbbbbbb\n\n"},
        // A newline at the start of a line is kept, not turned into a break.
        LayoutCase{"EmptyLineKept", [](NkExceptionHandler& h) { h.set("a\n\nb"); },
                   "\n\nERROR: a\n" + ind7("\n") + ind7("b") + "\n\n"},
        LayoutCase{"LeadingNewline", [](NkExceptionHandler& h) { h.set("\nb"); },
                   "\n\nERROR: \n" + ind7("b") + "\n\n"},
        LayoutCase{"DetailWrappedToo",
                   [](NkExceptionHandler& h) {
                       // The line break inside this older message gets the same nine-blank
                       // indentation as the message itself, since details are laid out like the
                       // rest of the chain.
                       h.setAsWarning("a\nb");
                       h.setAsWarning("W");
                   },
                   "\n\nWARNING: W\n         a\n         b\n\n"},
        LayoutCase{"EmptyMessage", [](NkExceptionHandler& h) { h.set(NkStr("")); },
                   "\n\nERROR: \n\n"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(PrintLayout, ShortWordsWrapAtSpacesWithin70Columns)
{
    std::string message;
    // Joins the numbers 0, 37, 74 up to 2183 with single spaces. That makes 267 characters, well
    // under the 1023 that formatting keeps, so nothing is cut before the wrapping is tested.
    for (int i = 0; i < 60; ++i) message += (message.empty() ? "" : " ") + std::to_string(i * 37);
    NkExceptionHandler h;
    h.set("%s", message.c_str());
    const std::string out = printed(h);

    const std::string head = "\n\nERROR: ";
    ASSERT_EQ(out.compare(0, head.size(), head), 0);
    ASSERT_EQ(out.substr(out.size() - 2), "\n\n");
    // Leaves just the message lines, without the heading and the two closing newlines. The first
    // line therefore has no prefix any more, while the later ones still carry their seven blanks,
    // which the loop strips.
    std::istringstream lines(out.substr(head.size(), out.size() - head.size() - 2));
    std::string line;
    std::string rejoined;
    int n_lines = 0;
    while (std::getline(lines, line)) {
        const std::string text = n_lines == 0 ? line : line.substr(7);
        if (n_lines > 0) {
            EXPECT_EQ(line.substr(0, 7), "       ");
        }
        EXPECT_LE(text.size(), 70u) << text;
        EXPECT_NE(text.front(), ' ');
        EXPECT_NE(text.back(), ' ');
        rejoined += (n_lines == 0 ? "" : " ") + text;
        ++n_lines;
    }
    // Makes sure that wrapping took place; on a single unbroken line the comparison below would
    // hold without testing a break.
    EXPECT_GT(n_lines, 2);
    EXPECT_EQ(rejoined, message);  // every break took exactly one space
}

struct PrintAndClearCase
{
    const char* name;
    std::function<void(NkExceptionHandler&)> record;
    // Tells whether an error was pending, not whether something was printed: a lone warning is
    // printed and cleared, yet gives false.
    bool result;
    std::string output;
};

void PrintTo(const PrintAndClearCase& c, std::ostream* os)
{
    *os << c.name;
}

class PrintAndClear : public ::testing::TestWithParam<PrintAndClearCase>
{
};

TEST_P(PrintAndClear, PrintsClearsAndTellsWhetherAnErrorWasPending)
{
    NkExceptionHandler h;
    GetParam().record(h);
    std::ostringstream os;
    EXPECT_EQ(h.printAndClear(os), GetParam().result);
    EXPECT_EQ(os.str(), GetParam().output);
    EXPECT_FALSE(h.exceptionOccurred());
}

// With nothing pending the output is wholly empty, without even the blank lines that frame a
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintAndClear,
    ::testing::Values(PrintAndClearCase{"Empty", [](NkExceptionHandler&) {}, false, ""},
                      PrintAndClearCase{"Warning",
                                        [](NkExceptionHandler& h) { h.setAsWarning("W"); }, false,
                                        "\n\nWARNING: W\n\n"},
                      PrintAndClearCase{"Error", [](NkExceptionHandler& h) { h.set("E"); }, true,
                                        "\n\nERROR: E\n\n"}),
    [](const ::testing::TestParamInfo<PrintAndClearCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(ErrorState, ReportErrorAddsContextOnlyToAPendingError)
{
    ::testing::internal::CaptureStderr();
    // With no error pending, the context is neither printed nor recorded. Had it been kept, "while
    // idle" would show up as a further detail in the output checked below.
    EXPECT_FALSE(NkReportError("while %s", "idle"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    NkSetError("Error reading: %s", "gone");
    ::testing::internal::CaptureStderr();
    // The context becomes the newest record and so takes the heading, with the original error
    // indented below it. Then the chain is printed to stderr and cleared.
    EXPECT_TRUE(NkReportError("while %s", "reading"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\n\nERROR: while reading\n       Error reading: gone\n\n");
    EXPECT_FALSE(NkErrorOccurred());
}

TEST_F(ErrorState, HandlerFormsLeaveTheGlobalHandlerAlone)
{
    // Each call that is given a handler must work on that one alone. The global handler, emptied
    // by SetUp(), shows whether a form fell back to it.
    NkExceptionHandler h;
    NkSetWarning(h, NkStr("w"));
    NkSetError(h, "e %d", 1);
    NkSetError(h, NkStr("e2"));
    EXPECT_FALSE(NkGlobalExceptionHandler.exceptionOccurred());
    EXPECT_TRUE(NkErrorOccurred(h));
    EXPECT_STREQ(NkErrorMessage(h).text(), "e2");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(NkPrintAndClearError(h));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n\nERROR: e2\n       e 1\n       w\n\n");
    // Printing has already emptied the handler, so this also shows that clearing an empty one is
    // allowed.
    NkClearError(h);
    EXPECT_FALSE(h.exceptionOccurred());
}

TEST(ErrorStateDeathTest, MessageRequiresAPendingRecord)
{
    // This test does not use the ErrorState fixture, so it empties the global handler itself.
    // Asking for a message then must end the process, with "pending" in what it writes to stderr;
    // callers check NkErrorOccurred() first.
    NkClearError();
    EXPECT_DEATH(NkErrorMessage(), "pending");
}

// ---- NkOSStream ----

NkSStreamBuf& bufferOf(NkOSStream& os)
{
    // Usable just for streams whose buffer really is an NkSStreamBuf, since the result of the cast
    // is dereferenced unchecked. The size() read through it is the room allocated, not the number
    // of characters written.
    return *dynamic_cast<NkSStreamBuf*>(os.rdbuf());
}

class StreamLength : public ::testing::TestWithParam<int>
{
};

TEST_P(StreamLength, KeepsEverythingAndGrowsIn1024ByteSteps)
{
    const int n = GetParam();
    std::string expected;
    for (int i = 0; i < n; ++i) expected += static_cast<char>('a' + i % 26);

    NkOSStream one_by_one;
    NkOSStream at_once;
    // Collects every size the buffer passes through, starting with that of a new stream, so the
    // last loop can check that growth goes 1024, 2048, 3072 and so on without skipping a step.
    std::vector<int> sizes{bufferOf(one_by_one).size()};
    for (const char c : expected) {
        one_by_one << c;
        if (bufferOf(one_by_one).size() != sizes.back())
            sizes.push_back(bufferOf(one_by_one).size());
    }
    // Writes everything in one insertion, where the buffer may have to grow by several steps for a
    // single call: 5000 characters need 5120 bytes.
    at_once << expected;

    for (NkOSStream* os : {&one_by_one, &at_once}) {
        // Taken before the size is checked, because the terminating NUL needs room as well: 1023
        // characters fit in 1024 bytes, but 1024 characters need 2048.
        const char* text = os->text();
        EXPECT_EQ(std::strlen(text), static_cast<std::size_t>(n));
        EXPECT_EQ(std::string(text), expected);
        // Room for the text and its NUL, rounded up to a whole step.
        EXPECT_EQ(bufferOf(*os).size(), (n / 1024 + 1) * 1024);
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024 * (1 + int(i)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamLength, ::testing::Values(0, 1, 1023, 1024, 1025, 5000));

TEST(NkOSStream, MixesTextAndNumbersAndKeepsWriting)
{
    NkOSStream os;
    EXPECT_EQ(bufferOf(os).size(), 1024);
    EXPECT_STREQ(os.text(), "");
    os << "port " << 4161 << ", " << 1.5 << '!';
    EXPECT_STREQ(os.text(), "port 4161, 1.5!");
    os << " more";  // text() did not count its NUL as written
    EXPECT_STREQ(os.text(), "port 4161, 1.5! more");
    // Flushing must not put the stream into a failed state, or later insertions would be silently
    // ignored.
    os.flush();
    EXPECT_TRUE(os.good());
}

}  // namespace
