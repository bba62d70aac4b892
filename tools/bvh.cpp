/*
 * Turns BVH motion text into a Bvh structure and a Bvh back into text. Reading goes from
 * readBvhFile, which loads the bytes, to parseBvh, which strips a byte-order mark and refuses NUL
 * bytes, and then to Parser, which pulls words and lines from Lexer. The hierarchy has to be read
 * before the motion, because its total channel count fixes how many numbers a frame line holds.
 * Writing emits the header first and then one line per frame, and relies on joints standing in the
 * depth-first order in which the parser stores them.
 */
#include "bvh.h"
#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vorxtools {

namespace {

// The position in this table is the numeric value of a BvhChannel: openJoint casts the index it
// finds, and bvhChannelName indexes with the cast back. Positions fill 0 to 2 and rotations 3 to
// 5, each in X, Y, Z order, which the axis arithmetic further down depends on.
const char* const kChannelNames[6] = {"Xposition", "Yposition", "Zposition",
                                      "Xrotation", "Yrotation", "Zrotation"};

// Anything bigger is not a motion clip; refusing it keeps a stray multi-gigabyte
// file from exhausting memory.
constexpr long long kMaxFileSize = 1LL << 30;
constexpr int kMaxChannelsPerJoint = 6;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Folds only the ASCII letters, so the result doesn't depend on the locale. An empty word equals
// no keyword, which lets callers test a word before checking for the end of the text.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Splits a line into words separated by blanks.
void splitWords(std::string_view line, std::vector<std::string_view>* words)
{
    // The words are views into the line, so they stay usable only as long as the text behind it
    // does. Clearing keeps the vector's storage for reuse from one frame line to the next.
    words->clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) words->push_back(line.substr(start, i - start));
    }
}

// Reads a whole word as a finite number, rounded once from the decimal
// text. A leading '+' is allowed. Values too small for the type become zero
// (of the right sign).
template <typename T>
bool parseNumberWord(std::string_view word, T* value)
{
    const char* begin = word.data();
    const char* end = begin + word.size();
    // from_chars takes a leading minus but no plus, so the plus is skipped by hand. Without the
    // second test, "+-5" would then be read as -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') return false;
    }
    T v = 0;
    const auto r = std::from_chars(begin, end, v);
    // The number has to use up the whole word: "1.5x" stops at the x and is refused.
    if (r.ptr != end) return false;
    // from_chars reports overflow and underflow with the same code and leaves v unset. Reading
    // again as long double tells them apart by magnitude: for a float, "1e-50" is below 1 and
    // converts to zero, while "1e50" is refused.
    if (r.ec == std::errc::result_out_of_range) {
        long double d = 0;
        const auto rd = std::from_chars(begin, end, d);
        if (rd.ptr != end || rd.ec != std::errc() || !(std::fabs(d) < 1)) return false;
        v = static_cast<T>(d);
    } else if (r.ec != std::errc()) {
        return false;
    }
    // from_chars also accepts words such as "inf" and "nan", so they have to be turned away here.
    if (!std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Accepts whole decimal numbers from 0 to max, and leaves *value alone on failure. A number too
// large for long long fails through the error code, before max matters.
bool parseIntWord(std::string_view word, long long max, long long* value)
{
    long long v = 0;
    const auto r = std::from_chars(word.data(), word.data() + word.size(), v);
    if (r.ec != std::errc() || r.ptr != word.data() + word.size() || v < 0 || v > max) return false;
    *value = v;
    return true;
}

std::string quoted(std::string_view word)
{
    // Keep messages on one line and readable whatever the file holds.
    return "\"" + escaped(std::string(word), 40) + (word.size() > 40 ? "...\"" : "\"");
}

// Words and lines of the text, with line numbers counted from 1. Carriage
// returns count as blanks, so CRLF and LF lines read alike.
class Lexer
{
public:
    // Keeps only a view, and the words it hands out are views too, so the text has to outlive the
    // lexer and its words.
    explicit Lexer(std::string_view text) : _text(text) {}

    struct Word
    {
        std::string_view text;  // empty at the end of the text
        int line;
    };

    // The next word, across line ends.
    Word next()
    {
        // Line ends are consumed before a word but never after it. So _line is the line of the
        // returned word, and a following restOfLine yields what stands behind that word on the
        // same line.
        for (;;) {
            while (_pos < _text.size() && isBlank(_text[_pos])) ++_pos;
            if (_pos < _text.size() && _text[_pos] == '\n') {
                ++_pos;
                ++_line;
                continue;
            }
            break;
        }
        // Skipping a final newline has already moved _line past the last line, so the number is
        // counted afresh: for "a\n", _line is 2 but the reported line is 1.
        if (_pos >= _text.size()) return Word{std::string_view(), lastLine()};
        const std::size_t start = _pos;
        while (_pos < _text.size() && !isBlank(_text[_pos]) && _text[_pos] != '\n') ++_pos;
        return Word{_text.substr(start, _pos - start), _line};
    }

    // The number of the text's last line.
    int lastLine() const
    {
        int n = 1;
        // The last character is left out of the count, so a newline that ends the text doesn't
        // start another line. Empty text has one line.
        for (std::size_t i = 0; i + 1 < _text.size(); ++i) n += _text[i] == '\n';
        return n;
    }

    // What is left of the current line, without its line end, which is
    // consumed.
    std::string_view restOfLine()
    {
        const std::size_t start = _pos;
        while (_pos < _text.size() && _text[_pos] != '\n') ++_pos;
        const std::string_view rest = _text.substr(start, _pos - start);
        if (_pos < _text.size()) {
            ++_pos;
            ++_line;
        }
        return rest;
    }

    bool atEnd() const { return _pos >= _text.size(); }
    int line() const { return _line; }

private:
    std::string_view _text;
    std::size_t _pos = 0;
    int _line = 1;
};

// A hand-written parser that looks at most one word ahead. It fills *_out as it goes, so a failure
// leaves partial data there, which parseBvh clears.
class Parser
{
public:
    Parser(std::string_view text, const std::string& name, Bvh* out, std::string* error)
        : _lexer(text), _name(name), _out(out), _error(error)
    {
    }

    bool parse()
    {
        Lexer::Word w = _lexer.next();
        if (!isWord(w, "HIERARCHY"))
            return fail(w.line, "expected \"HIERARCHY\" at the start, " + found(w));
        w = _lexer.next();
        if (!isWord(w, "ROOT")) return fail(w.line, "expected \"ROOT\", " + found(w));
        while (isWord(w, "ROOT")) {
            if (!parseRoot(w)) return false;
            w = _lexer.next();
        }
        if (!isWord(w, "MOTION"))
            return fail(w.line, "expected \"MOTION\" or another \"ROOT\", " + found(w));
        return parseMotion();
    }

private:
    // A joint whose closing brace is still to come, with the line of its keyword for the message
    // about a missing brace.
    struct Open
    {
        int joint;
        int line;
    };

    static bool isWord(const Lexer::Word& w, const char* keyword)
    {
        return equalsIgnoringCase(w.text, keyword);
    }

    static std::string found(const Lexer::Word& w)
    {
        return w.text.empty() ? "found the end of the file" : "found " + quoted(w.text);
    }

    // Returns false in every case, so that callers can report and leave in one statement.
    bool fail(int line, const std::string& message)
    {
        *_error = _name + ":" + std::to_string(line) + ": " + message;
        return false;
    }

    std::string describe(int joint) const
    {
        const BvhJoint& j = _out->joints[std::size_t(joint)];
        // The recursion goes one level at most, since parseRoot allows nothing but "}" inside an
        // End Site and so no End Site becomes a parent.
        if (j.end_site) return "the End Site of " + describe(j.parent);
        return (j.parent < 0 ? "ROOT " : "JOINT ") + escaped(j.name, 60);
    }

    bool parseRoot(const Lexer::Word& keyword)
    {
        // Nesting is kept in this vector instead of in recursive calls, so a deeply nested file
        // can't exhaust the call stack. The root is finished when its own brace empties the
        // vector.
        std::vector<Open> open;
        if (!openJoint(keyword, -1, false, &open)) return false;
        while (!open.empty()) {
            // Taken as a copy because openJoint pushes onto the same vector, which may move its
            // elements.
            const Open top = open.back();
            const Lexer::Word w = _lexer.next();
            if (w.text == "}") {
                open.pop_back();
                continue;
            }
            const bool end_site = _out->joints[std::size_t(top.joint)].end_site;
            if (w.text.empty() || end_site) {
                return fail(w.line, "expected \"}\" to close " + describe(top.joint) +
                                        " (opened on line " + std::to_string(top.line) + "), " +
                                        found(w));
            }
            if (isWord(w, "JOINT")) {
                if (!openJoint(w, top.joint, false, &open)) return false;
            } else if (isWord(w, "End")) {
                const Lexer::Word site = _lexer.next();
                if (!isWord(site, "Site"))
                    return fail(site.line, "expected \"Site\" after \"End\", " + found(site));
                // Passes the "End" word for its line number. The lexer already stands behind
                // "Site", so openJoint sees only what follows it on that line.
                if (!openJoint(w, top.joint, true, &open)) return false;
            } else {
                return fail(w.line, "expected \"JOINT\", \"End Site\" or \"}\" in " +
                                        describe(top.joint) + ", " + found(w));
            }
        }
        return true;
    }

    // Reads a joint's name (not for an End Site), its "{", OFFSET and
    // CHANNELS, and pushes it on open.
    bool openJoint(const Lexer::Word& keyword, int parent, bool end_site, std::vector<Open>* open)
    {
        BvhJoint joint;
        joint.parent = parent;
        joint.end_site = end_site;
        bool brace = false;
        // The name is the rest of the line, not one word, so it may contain blanks: "JOINT Left
        // Arm {" gives "Left Arm" with the brace already seen. Without a brace at the end of the
        // line, the next word has to be one.
        std::string_view rest = _lexer.restOfLine();
        while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
        if (!rest.empty() && rest.back() == '{') {
            brace = true;
            rest.remove_suffix(1);
            while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
        }
        while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
        if (end_site) {
            if (!rest.empty())
                return fail(keyword.line,
                            "expected nothing after \"End Site\", found " + quoted(rest));
        } else {
            if (rest.empty())
                return fail(keyword.line, "expected a joint name after " + quoted(keyword.text));
            joint.name = std::string(rest);
        }
        // Stored before any of its children are read, so a parent's index is always lower than its
        // children's and the list is in depth-first order. The local joint is moved from here, so
        // later code goes through joints.back().
        _out->joints.push_back(std::move(joint));
        const int index = int(_out->joints.size()) - 1;
        const std::string what =
            end_site ? "End Site"
                     : std::string(keyword.text) + " " + escaped(_out->joints.back().name, 60);
        if (!brace) {
            const Lexer::Word w = _lexer.next();
            if (w.text != "{")
                return fail(w.line, "expected \"{\" after " + what + ", " + found(w));
        }
        open->push_back(Open{index, keyword.line});

        Lexer::Word w = _lexer.next();
        if (!isWord(w, "OFFSET"))
            return fail(w.line, "expected \"OFFSET\" in " + what + ", " + found(w));
        for (float& v : _out->joints.back().offset) {
            const Lexer::Word n = _lexer.next();
            if (!parseNumberWord(n.text, &v))
                return fail(n.line,
                            "expected three numbers after OFFSET in " + what + ", " + found(n));
        }
        if (end_site) return true;

        // A joint without CHANNELS has no channels.
        const Lexer::Word peek = peekWord();
        // The word was only peeked at, so when it isn't CHANNELS it is still there for parseRoot
        // to read as "JOINT", "End" or "}".
        if (!isWord(peek, "CHANNELS")) return true;
        _lexer.next();
        const Lexer::Word count = _lexer.next();
        long long n = 0;
        if (!parseIntWord(count.text, kMaxChannelsPerJoint, &n)) {
            return fail(count.line, "expected a channel count of 0 to 6 after CHANNELS in " + what +
                                        ", " + found(count));
        }
        for (long long i = 0; i < n; ++i) {
            const Lexer::Word c = _lexer.next();
            // The index doubles as the channel's value: "Zrotation" stops at 5. At the end of the
            // text the empty word matches nothing and also arrives at 6.
            int k = 0;
            while (k < 6 && !equalsIgnoringCase(c.text, kChannelNames[k])) ++k;
            if (k == 6) {
                if (c.text.empty())
                    return fail(c.line, "expected a channel name in " + what + ", " + found(c));
                return fail(
                    c.line,
                    "unknown channel name " + quoted(c.text) + " in " + what +
                        " (expected Xposition, Yposition, Zposition, Xrotation, Yrotation or "
                        "Zrotation)");
            }
            _out->joints.back().channels.push_back(BvhChannel(k));
        }
        return true;
    }

    // Reads from a copy of the lexer, so the real position and line number don't move. The copy is
    // cheap because it holds a view and two numbers, not the text.
    Lexer::Word peekWord() const
    {
        Lexer copy = _lexer;
        return copy.next();
    }

    bool parseMotion()
    {
        Lexer::Word w = _lexer.next();
        if (!isWord(w, "Frames:"))
            return fail(w.line, "expected \"Frames:\" after MOTION, " + found(w));
        const int frames_line = w.line;
        w = _lexer.next();
        long long n_frames = 0;
        if (!parseIntWord(w.text, std::numeric_limits<int>::max(), &n_frames))
            return fail(w.line, "expected a frame count after \"Frames:\", " + found(w));
        w = _lexer.next();
        if (!isWord(w, "Frame"))
            return fail(w.line, "expected \"Frame Time:\" after the frame count, " + found(w));
        w = _lexer.next();
        if (!isWord(w, "Time:"))
            return fail(w.line, "expected \"Frame Time:\" after the frame count, " + found(w));
        w = _lexer.next();
        // The separate test for a positive value also catches a tiny frame time that
        // parseNumberWord has turned into zero.
        if (!parseNumberWord(w.text, &_out->frame_time) || !(_out->frame_time > 0.0))
            return fail(
                w.line,
                "expected a positive frame time in seconds after \"Frame Time:\", " + found(w));
        std::vector<std::string_view> words;
        // Parsing goes by lines from here on. This call also consumes the line end, so the loop
        // below starts on the first line after the frame time.
        splitWords(_lexer.restOfLine(), &words);
        if (!words.empty())
            return fail(w.line, "expected the end of the line after the frame time, found " +
                                    quoted(words[0]));

        const int n_channels = _out->channelCount();
        _out->n_frames = int(n_frames);
        long long n_read = 0;
        int last_line = w.line;
        while (!_lexer.atEnd()) {
            // Has to be taken before restOfLine, which moves the lexer on to the next line.
            const int line = _lexer.line();
            last_line = line;
            splitWords(_lexer.restOfLine(), &words);
            if (words.empty()) continue;
            // Checked before the values are looked at, so with "Frames: 2" a third non-blank line
            // is reported as surplus, even if its value count is wrong too.
            if (n_read == n_frames) {
                return fail(line, "more frame lines than the " + std::to_string(n_frames) +
                                      " that \"Frames:\" on line " + std::to_string(frames_line) +
                                      " announces");
            }
            if (int(words.size()) != n_channels) {
                return fail(line, "frame " + std::to_string(n_read + 1) + " has " +
                                      std::to_string(words.size()) + " values, expected " +
                                      std::to_string(n_channels) +
                                      " (the channels of the hierarchy)");
            }
            for (std::string_view word : words) {
                float v = 0.0f;
                if (!parseNumberWord(word, &v)) {
                    return fail(line, "expected a finite number in frame " +
                                          std::to_string(n_read + 1) + ", found " + quoted(word));
                }
                // Values lie in one flat list, frame after frame: with 6 channels, channel 2 of
                // the second frame is at 1 * 6 + 2 = 8. The list grows with the numbers actually
                // read, so a huge announced frame count reserves no memory.
                _out->values.push_back(v);
            }
            ++n_read;
        }
        // With no channels, the frame lines are empty and cannot be counted.
        if (n_channels > 0 && n_read < n_frames) {
            return fail(last_line, "the file ends after " + std::to_string(n_read) +
                                       " frame lines, but \"Frames:\" on line " +
                                       std::to_string(frames_line) + " announces " +
                                       std::to_string(n_frames));
        }
        return true;
    }

    Lexer _lexer;
    // Held by reference, so the name passed to the constructor has to outlive the parser.
    const std::string& _name;
    Bvh* _out;
    std::string* _error;
};

// Deep hierarchies stop indenting at some point, or the text would grow with
// the square of the depth.
std::string indent(int depth)
{
    return std::string(std::size_t(std::min(depth, 32)), '\t');
}

void appendOffset(std::string* out, const BvhJoint& j, int depth)
{
    *out += indent(depth) + "OFFSET " + formatBvhFloat(j.offset[0]) + " " +
            formatBvhFloat(j.offset[1]) + " " + formatBvhFloat(j.offset[2]) + "\n";
}

}  // namespace

// The parser leaves the name of an End Site empty; this derives one from its parent, so "Hand"
// gives "Hand_End".
std::string bvhEndSiteName(const std::string& parent_name)
{
    return parent_name + "_End";
}

const char* bvhChannelName(BvhChannel channel)
{
    return kChannelNames[int(channel)];
}

// Together with bvhChannelAxis this undoes bvhChannel: rotation about axis 1 gives 3 + 1 = 4,
// which is at least 3, and 4 % 3 is 1 again.
bool isBvhRotation(BvhChannel channel)
{
    return int(channel) >= 3;
}

int bvhChannelAxis(BvhChannel channel)
{
    return int(channel) % 3;
}

BvhChannel bvhChannel(bool rotation, int axis)
{
    assert(axis >= 0 && axis <= 2);
    return BvhChannel((rotation ? 3 : 0) + axis);
}

int Bvh::channelCount() const
{
    int n = 0;
    for (const BvhJoint& j : joints) n += int(j.channels.size());
    return n;
}

// On success *out holds the clip and *error is untouched; on failure *out is empty and *error
// holds one message with name and line. Names and numbers are copied into *out, so the text may go
// away afterwards.
bool parseBvh(std::string_view text, const std::string& name, Bvh* out, std::string* error)
{
    *out = Bvh();
    // A UTF-8 byte-order mark, as some editors write, is no part of the text.
    const std::string_view bom = "\xEF\xBB\xBF";
    // Has to happen before parsing, or the mark would stick to the first word and "HIERARCHY"
    // wouldn't match.
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        const int line = 1 + int(std::count(text.begin(), text.begin() + long(nul), '\n'));
        *error = name + ":" + std::to_string(line) +
                 ": expected text, found a NUL byte (not a BVH file?)";
        return false;
    }
    Parser parser(text, name, out, error);
    if (parser.parse()) return true;
    *out = Bvh();
    return false;
}

// Failures before the parse leave *out as it was; from the parse on, parseBvh's rules hold.
bool readBvhFile(const std::string& path, Bvh* out, std::string* error)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Asks about the open stream, not the path, so the file checked is the file read. Directories
    // and pipes are refused because their size says nothing about how much there is to read.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        *error = path + ": not a regular file";
        return false;
    }
    if (st.st_size > kMaxFileSize) {
        std::fclose(f);
        *error = path + ": too large for a motion clip (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    std::string text(std::size_t(st.st_size), '\0');
    const std::size_t n = std::fread(&text[0], 1, text.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    // If the file shrank after its size was taken, fewer bytes arrive. The unused tail still holds
    // NUL bytes, which parseBvh would reject.
    text.resize(n);
    return parseBvh(text, path, out, error);
}

std::string formatBvhFloat(float value)
{
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same float,
    // independent of the locale: 0.1f becomes "0.1". It adds no terminator, so the string is built
    // up to r.ptr.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    assert(r.ec == std::errc());
    return std::string(buffer, r.ptr);
}

// Takes the frame count separately from the Bvh, so a caller can write the header first and append
// frame lines from elsewhere. The count has to match the lines that follow, or parseMotion refuses
// the text.
std::string formatBvhHeader(const Bvh& bvh, int n_frames)
{
    std::string out = "HIERARCHY\n";
    std::vector<int> open;
    auto close = [&]() {
        // Popping first makes the stack size equal the joint's own depth, which lines the closing
        // brace up with its opening one.
        open.pop_back();
        out += indent(int(open.size())) + "}\n";
    };
    for (std::size_t i = 0; i < bvh.joints.size(); ++i) {
        // Every open joint that isn't the parent is closed first. With joints 0, 1 and 2 nested
        // and joint 3 a child of 0, braces close 2 and 1 and leave 0 open. A root's parent of -1
        // matches no index, so it closes everything.
        const BvhJoint& j = bvh.joints[i];
        while (!open.empty() && open.back() != j.parent) close();
        assert(j.parent == -1 ? open.empty() : !open.empty());
        const int depth = int(open.size());
        if (j.end_site) {
            out += indent(depth) + "End Site\n";
        } else {
            out += indent(depth) + (j.parent < 0 ? "ROOT " : "JOINT ") + j.name + "\n";
        }
        out += indent(depth) + "{\n";
        appendOffset(&out, j, depth + 1);
        if (!j.end_site) {
            // A joint without channels gets "CHANNELS 0", which openJoint accepts and reads back
            // as an empty list.
            out += indent(depth + 1) + "CHANNELS " + std::to_string(j.channels.size());
            for (BvhChannel c : j.channels) out += std::string(" ") + bvhChannelName(c);
            out += "\n";
        }
        open.push_back(int(i));
    }
    while (!open.empty()) close();
    char frame_time[32];
    const auto r = std::to_chars(frame_time, frame_time + sizeof frame_time, bvh.frame_time);
    assert(r.ec == std::errc());
    out += "MOTION\nFrames: " + std::to_string(n_frames) +
           "\nFrame Time: " + std::string(frame_time, r.ptr) + "\n";
    return out;
}

// Appends to what *out already holds, without a temporary string per value. With n of 0 it writes
// a bare line end, which parseMotion skips as blank.
void appendBvhFrameLine(std::string* out, const float* values, int n)
{
    char buffer[32];
    for (int i = 0; i < n; ++i) {
        if (i > 0) *out += ' ';
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, values[i]);
        out->append(buffer, r.ptr);
    }
    *out += '\n';
}

std::string formatBvh(const Bvh& bvh)
{
    // The header and the loop use the same n_frames, so the announced count equals the number of
    // lines written.
    std::string out = formatBvhHeader(bvh, bvh.n_frames);
    const int n = bvh.channelCount();
    for (int i = 0; i < bvh.n_frames; ++i) appendBvhFrameLine(&out, bvh.frame(i), n);
    return out;
}

}  // namespace vorxtools
