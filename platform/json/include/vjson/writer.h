// A JSON writer with two layouts.
//
// Pretty: every element of a non-empty array or object on a line of its own,
// indented by two blanks per level, "," at the end of the line between
// elements, the closing bracket on its own line at the indentation of the
// opening one; a key is followed by ": "; empty containers are "[]" and "{}";
// no final line feed. Compact: no white space at all.
//
// Strings escape '"', '\\' and the control characters below U+0020 (\b, \f,
// \n, \r, \t, else \u00xx in lower-case hex); everything else, non-ASCII
// included, is written as it is. Doubles use the shortest text that reads back
// to the same value (format_double); a non-finite double is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vjson {

class Writer {
public:
    enum class Layout : std::uint8_t { Pretty, Compact };

    explicit Writer(Layout layout = Layout::Pretty) : layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next object member.
    void key(std::string_view name);

    void string(std::string_view value);
    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void number(double value);
    // A string, or null when absent.
    void optional_string(const std::optional<std::string>& value);
    // An array of strings.
    template <class Range>
    void string_array(const Range& items) {
        begin_array();
        for (const auto& item : items) string(item);
        end_array();
    }

    // True once exactly one complete value has been written without misuse.
    bool ok() const { return error_.empty() && stack_.empty() && done_; }
    // Why ok() is false (empty when it is true).
    std::string error() const;

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Frame {
        bool object;
        bool has_elements;
        bool after_key;
    };

    bool before_value();
    void close(bool object);
    void newline_indent(std::size_t depth);

    Layout layout_;
    std::string out_;
    std::vector<Frame> stack_;
    std::string error_;
    bool done_ = false;
};

// value as one JSON string, quotes included.
std::string quote_string(std::string_view value);

}  // namespace vjson
