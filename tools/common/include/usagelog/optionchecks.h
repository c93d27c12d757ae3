// Validators for option values, in the programs' words: each failure says
// what was expected and what came ("--sync: expected normal or full, got
// 'sometimes'"), and none adds text of its own to the help (the option's
// type_name says what it takes). For use with CLI::Option::check and
// ::transform, under the command-line handling of <usagelog/commandline.h>.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace usagelog {

// One of `names` (compared ignoring case); the text becomes the name as
// written in `names`.
CLI::Validator OneOf(std::vector<std::string> names);

// One of the names of `values` (ignoring case), stored in an option of the
// enum or integer type T as the value named.
template <class T>
CLI::Validator OneOf(const std::vector<std::pair<std::string, T>>& values);

// A decimal integer from `min` to `max`, as an int option takes it.
CLI::Validator IntegerIn(std::int64_t min, std::int64_t max);
template <class T>
CLI::Validator IntegerOf() {
  return IntegerIn(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// A duration (<usagelog/quantities.h>: "90s", "36h", "30d") greater than
// zero, stored in an integer option as microseconds.
CLI::Validator Duration();

// A byte size ("500000", "64K", "10MiB") greater than zero, stored in an
// integer option as bytes.
CLI::Validator ByteSize();

// A text that is not empty (a path, a directory, a name).
CLI::Validator NotEmpty(const std::string& what);

namespace detail {
// The validator of both OneOf forms: a name found becomes replacement(i).
CLI::Validator Choice(std::vector<std::string> names, std::vector<std::string> replacements);
}  // namespace detail

template <class T>
CLI::Validator OneOf(const std::vector<std::pair<std::string, T>>& values) {
  std::vector<std::string> names;
  std::vector<std::string> numbers;
  for (const auto& [name, value] : values) {
    names.push_back(name);
    if constexpr (std::is_enum_v<T>) {
      numbers.push_back(std::to_string(static_cast<std::underlying_type_t<T>>(value)));
    } else {
      numbers.push_back(std::to_string(value));
    }
  }
  return detail::Choice(std::move(names), std::move(numbers));
}

}  // namespace usagelog
