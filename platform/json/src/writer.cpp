/*
 * Builds JSON text piece by piece in one output string, with a stack that holds a frame for each
 * open object or array. Value methods first pass through before_value, which places the comma and
 * indentation or records misuse; containers then push a frame that close later pops. The first
 * error sticks and later writes add nothing, so a caller may issue a whole sequence and check
 * error() once at the end. One top-level value is accepted, and done_ records its completion.
 */
#include "vjson/writer.h"

#include <cmath>

#include "vjson/messages.h"
#include "vjson/number.h"

namespace vjson {

namespace {

// Copies stretches that need no escape in one piece; run is where the pending stretch starts.
// Bytes from 0x80 up pass through as they are, so the output is valid UTF-8 only if the input is.
void append_escaped(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned matters here: where char is signed, bytes from 0x80 up would compare below 0x20
        // and be escaped.
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(value.substr(run));
    out.push_back('"');
}

}  // namespace

std::string quote_string(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    append_escaped(out, value);
    return out;
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
}

// Places the separator and indentation before a value (or a key); false on misuse.
bool Writer::before_value() {
    if (!error_.empty()) return false;
    if (stack_.empty()) {
        if (done_) {
            error_ = msg::kWriterSecondValue;
            return false;
        }
        return true;
    }
    Frame& frame = stack_.back();
    // key() has already written the comma and indentation, so the value follows directly; clearing
    // the flag allows the next key or the closing brace.
    if (frame.after_key) {
        frame.after_key = false;
        return true;
    }
    if (frame.object) {
        error_ = msg::kWriterValueWithoutKey;
        return false;
    }
    if (frame.has_elements) out_.push_back(',');
    frame.has_elements = true;
    if (layout_ == Layout::Pretty) newline_indent(stack_.size());
    return true;
}

void Writer::key(std::string_view name) {
    if (!error_.empty()) return;
    // A second key in a row is refused too, since the first still waits for its value.
    if (stack_.empty() || !stack_.back().object || stack_.back().after_key) {
        error_ = msg::kWriterKeyOutsideObject;
        return;
    }
    Frame& frame = stack_.back();
    if (frame.has_elements) out_.push_back(',');
    frame.has_elements = true;
    if (layout_ == Layout::Pretty) newline_indent(stack_.size());
    append_escaped(out_, name);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    frame.after_key = true;
}

void Writer::begin_object() {
    if (!before_value()) return;
    out_.push_back('{');
    stack_.push_back(Frame{true, false, false});
}

void Writer::begin_array() {
    if (!before_value()) return;
    out_.push_back('[');
    stack_.push_back(Frame{false, false, false});
}

void Writer::end_object() { close(true); }
void Writer::end_array() { close(false); }

void Writer::close(bool object) {
    if (!error_.empty()) return;
    if (stack_.empty() || stack_.back().object != object || stack_.back().after_key) {
        error_ = msg::kWriterUnbalancedEnd;
        return;
    }
    // Read before the pop discards the frame. An empty container stays {} or [] even in Pretty
    // layout.
    const bool has = stack_.back().has_elements;
    stack_.pop_back();
    // The stack is already one shorter, so the bracket sits one level left of the elements.
    if (has && layout_ == Layout::Pretty) newline_indent(stack_.size());
    out_.push_back(object ? '}' : ']');
    if (stack_.empty()) done_ = true;
}

void Writer::string(std::string_view value) {
    if (!before_value()) return;
    append_escaped(out_, value);
    if (stack_.empty()) done_ = true;
}

void Writer::null() {
    if (!before_value()) return;
    out_ += "null";
    if (stack_.empty()) done_ = true;
}

void Writer::boolean(bool value) {
    if (!before_value()) return;
    out_ += value ? "true" : "false";
    if (stack_.empty()) done_ = true;
}

void Writer::integer(std::int64_t value) {
    if (!before_value()) return;
    out_ += std::to_string(value);
    if (stack_.empty()) done_ = true;
}

void Writer::unsigned_integer(std::uint64_t value) {
    if (!before_value()) return;
    out_ += std::to_string(value);
    if (stack_.empty()) done_ = true;
}

void Writer::number(double value) {
    if (!before_value()) return;
    // JSON has no NaN or infinity, so these become null.
    out_ += std::isfinite(value) ? format_double(value) : "null";
    if (stack_.empty()) done_ = true;
}

void Writer::optional_string(const std::optional<std::string>& value) {
    if (value) string(*value);
    else null();
}

// Recorded misuse takes precedence over incompleteness; an empty result means one complete value
// was written.
std::string Writer::error() const {
    if (!error_.empty()) return error_;
    if (!stack_.empty() || !done_) return std::string(msg::kWriterIncomplete);
    return {};
}

}  // namespace vjson
