// Typed reading driven by short declarative descriptions.
//
// A record type is described once, as its fields in declared order, each with
// its key, whether it may be left out, and the member it fills:
//
//   template <> struct vjson::RecordSpecOf<Point> {
//       static constexpr auto spec = vjson::record<Point>(
//           "Point", vjson::field<&Point::x>("x", vjson::Presence::Required),
//                    vjson::field<&Point::label>("label", vjson::Presence::Defaulted));
//   };
//
// The same description reads the object form ({"x": 1}) and the array form
// ([1]) of the record. The value kind of each field follows from the member's
// type: std::string, std::optional<T> (null reads as absent), std::uint64_t,
// bool, std::vector<T>, std::pair<std::string, std::string> (an array of two
// strings), maps from std::string (a repeated key keeps its last value), and
// other described records.
//
// Rules: keys match exactly; keys that the record does not name are skipped
// with their value (which must be well-formed); a named key given twice fails
// ("duplicate field"); required fields missing from an object are reported in
// field order ("missing field"); an array form that ends before a field that
// has no default fails with "invalid length {index}", one with more elements
// than fields with "trailing characters".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vjson/messages.h"
#include "vjson/reader.h"

namespace vjson {

enum class Presence : std::uint8_t {
    Required,   // must be given, in either form
    Optional,   // may be left out of an object (the member keeps its value); an array must hold it
    Defaulted,  // may be left out of both forms (the member keeps its value)
};

template <class Record>
struct FieldSpec {
    std::string_view key;
    Presence presence;
    bool (*read)(Reader&, Record&);
};

template <class Record, std::size_t N>
struct RecordSpec {
    static_assert(N > 0 && N <= 64);
    std::string_view name;  // expected as "struct {name}"
    std::array<FieldSpec<Record>, N> fields;
};

// Specialise with `static constexpr auto spec = record<T>(...)`.
template <class T>
struct RecordSpecOf;

template <class T>
concept DescribedRecord = requires { RecordSpecOf<T>::spec; };

// ---- Value kinds -----------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept StringKeyedMap = requires(T& m, std::string k, typename T::mapped_type v) {
    typename T::key_type;
    typename T::mapped_type;
    m.insert_or_assign(std::move(k), std::move(v));
} && std::is_same_v<typename T::key_type, std::string>;

template <class T>
bool read_value(Reader& r, T& out);

// The {expected} text of a value of type T.
template <class T>
std::string expected_text() {
    if constexpr (std::is_same_v<T, std::string>) return std::string(msg::kExpectString);
    else if constexpr (IsOptional<T>::value) return expected_text<typename T::value_type>();
    else if constexpr (std::is_same_v<T, std::uint64_t>) return std::string(msg::kExpectU64);
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (IsVector<T>::value) return std::string(msg::kExpectSequence);
    else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) return msg::expect_array_length(2);
    else if constexpr (StringKeyedMap<T>) return std::string(msg::kExpectMap);
    else if constexpr (DescribedRecord<T>) return msg::expect_struct(RecordSpecOf<T>::spec.name);
    else static_assert(!sizeof(T), "no JSON value kind for this type");
}

template <class Record, std::size_t N>
bool read_record(Reader& r, Record& out, const RecordSpec<Record, N>& spec) {
    const int c = r.peek();
    if (c == Reader::kEnd) return r.expect_value_start();
    if (c == '{') {
        if (!r.enter_object()) return false;
        std::uint64_t seen = 0;
        std::string key;
        bool first = true;
        for (;;) {
            bool has = false;
            if (!r.next_key(&key, first, has)) return false;
            if (!has) break;
            std::size_t i = 0;
            while (i < N && spec.fields[i].key != key) ++i;
            if (i == N) {
                if (!r.read_colon() || !r.skip_value()) return false;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) return r.fail(msg::duplicate_field(key));
            seen |= bit;
            if (!r.read_colon() || !spec.fields[i].read(r, out)) return false;
        }
        if (!r.end_object()) return false;
        for (std::size_t i = 0; i < N; ++i) {
            if (spec.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i)))
                return r.fail(msg::missing_field(spec.fields[i].key));
        }
        return true;
    }
    if (c == '[') {
        if (!r.enter_array()) return false;
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            bool has = false;
            if (!r.next_element(first, has)) return false;
            if (has) {
                if (!spec.fields[i].read(r, out)) return false;
                continue;
            }
            // The array ended: the remaining fields must all have defaults.
            for (std::size_t j = i; j < N; ++j) {
                if (spec.fields[j].presence != Presence::Defaulted) {
                    if (!r.end_array()) return false;
                    return r.fail(msg::invalid_length(j, msg::expect_struct_length(spec.name, N)));
                }
            }
            break;
        }
        return r.end_array();
    }
    return r.fail_invalid_type(msg::expect_struct(spec.name));
}

template <class T>
bool read_value(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return r.read_string(out, msg::kExpectString);
    } else if constexpr (IsOptional<T>::value) {
        bool is_null = false;
        if (!r.read_null_if_present(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        typename T::value_type value{};
        if (!read_value(r, value)) return false;
        out = std::move(value);
        return true;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return r.read_u64(out, msg::kExpectU64);
    } else if constexpr (std::is_same_v<T, bool>) {
        return r.read_bool(out, expected_text<T>());
    } else if constexpr (IsVector<T>::value) {
        if (!r.begin_array(msg::kExpectSequence)) return false;
        out.clear();
        bool first = true;
        for (;;) {
            bool has = false;
            if (!r.next_element(first, has)) return false;
            if (!has) break;
            out.emplace_back();
            if (!read_value(r, out.back())) return false;
        }
        return r.end_array();
    } else if constexpr (std::is_same_v<T, std::pair<std::string, std::string>>) {
        const std::string expected = msg::expect_array_length(2);
        if (!r.begin_array(expected)) return false;
        bool first = true;
        std::string* halves[2] = {&out.first, &out.second};
        for (std::size_t i = 0; i < 2; ++i) {
            bool has = false;
            if (!r.next_element(first, has)) return false;
            if (!has) {
                if (!r.end_array()) return false;
                return r.fail(msg::invalid_length(i, expected));
            }
            if (!r.read_string(*halves[i], msg::kExpectString)) return false;
        }
        return r.end_array();
    } else if constexpr (StringKeyedMap<T>) {
        if (!r.begin_object(msg::kExpectMap)) return false;
        out.clear();
        bool first = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!r.next_key(&key, first, has)) return false;
            if (!has) break;
            typename T::mapped_type value{};
            if (!r.read_colon() || !read_value(r, value)) return false;
            out.insert_or_assign(std::move(key), std::move(value));
            key = std::string();
        }
        return r.end_object();
    } else if constexpr (DescribedRecord<T>) {
        return read_record(r, out, RecordSpecOf<T>::spec);
    } else {
        static_assert(!sizeof(T), "no JSON value kind for this type");
    }
}

// ---- Building descriptions -------------------------------------------------

template <auto Member>
struct MemberOf;
template <class C, class M, M C::*P>
struct MemberOf<P> {
    using Record = C;
    using Value = M;
};

template <auto Member>
bool read_member(Reader& r, typename MemberOf<Member>::Record& record) {
    return read_value(r, record.*Member);
}

template <auto Member>
constexpr FieldSpec<typename MemberOf<Member>::Record> field(std::string_view key, Presence presence) {
    return {key, presence, &read_member<Member>};
}

// A member that Record inherits from a base: field<Record, &Base::member>.
template <class Record, auto Member>
bool read_inherited_member(Reader& r, Record& record) {
    return read_value(r, record.*Member);
}
template <class Record, auto Member>
constexpr FieldSpec<Record> field(std::string_view key, Presence presence) {
    return {key, presence, &read_inherited_member<Record, Member>};
}

template <class Record, class... Fields>
constexpr RecordSpec<Record, sizeof...(Fields)> record(std::string_view name, Fields... fields) {
    return {name, {fields...}};
}

// Reads text as exactly one value of type T.
template <class T>
std::optional<Error> read_document(std::string_view text, T& out) {
    return read_document_with(text, [&out](Reader& r) { return read_value(r, out); });
}

}  // namespace vjson
