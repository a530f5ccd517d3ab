// Conversions of C++ values into new Python objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vpy/errors.h"

namespace vpy {

// The UTF-8 text as a str.
Ref str(std::string_view text);
Ref boolean(bool value);
Ref integer(unsigned long long value);
Ref floating(double value);
Ref text_list(const std::vector<std::string>& items);

// A dict of str to str from any range of (key, value) pairs, inserted in the
// range's order.
Ref new_dict();
void dict_set(const Ref& dict, std::string_view key, std::string_view value);
template <class Map>
Ref text_dict(const Map& map) {
    Ref dict = new_dict();
    for (const auto& [key, value] : map) dict_set(dict, key, value);
    return dict;
}

// The UTF-8 text of a str object; TypeError when it is not a str.
std::string_view utf8_view(PyObject* object);

// The name of the object's type (e.g. "int").
std::string type_name(PyObject* object);
// The name of a type object.
std::string name_of_type(PyTypeObject* type);

}  // namespace vpy
