#pragma once

#include <any>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace encoding {

// A value of any type, held in one std::any: the input of Packer::pack and
// the output of Packer::unpack.
class Generic {
 public:
  Generic() = default;

  // Deliberately implicit, so that any value converts to a Generic where one
  // is expected. A std::any is taken by its content, never nested in another.
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Generic>>>
  Generic(T&& v)  // NOLINT(google-explicit-constructor)
      : _value(std::forward<T>(v)) {}

  // The held value; throws std::bad_any_cast when it is not a T.
  template <typename T>
  const T& value() const {
    return std::any_cast<const T&>(_value);
  }
  template <typename T>
  T& value() {
    return std::any_cast<T&>(_value);
  }

  // The held value's type; typeid(void) when empty.
  const std::type_info& type() const { return _value.type(); }

  const std::any& get() const { return _value; }
  std::any& get() { return _value; }

 protected:
  std::any _value;
};

}  // namespace encoding
