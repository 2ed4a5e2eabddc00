#pragma once

#include <any>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace encoding {

namespace detail {
struct GenericView;
}  // namespace detail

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

  // A copy, or a moved Generic, always owns its value.
  Generic(const Generic& other) : _value(other.get()) {}
  Generic(Generic&& other) noexcept : _value(std::move(other._value)) {}
  Generic& operator=(const Generic& other) {
    if (this != &other) {
      _value = other.get();
      _view = nullptr;
    }
    return *this;
  }
  Generic& operator=(Generic&& other) noexcept {
    _value = std::move(other._value);
    _view = nullptr;
    return *this;
  }
  ~Generic() = default;

  // The held value; throws std::bad_any_cast when it is not a T.
  template <typename T>
  const T& value() const {
    return std::any_cast<const T&>(get());
  }
  template <typename T>
  T& value() {
    return std::any_cast<T&>(_value);
  }

  // The held value's type; typeid(void) when empty.
  const std::type_info& type() const { return get().type(); }

  const std::any& get() const { return _view != nullptr ? *_view : _value; }
  std::any& get() { return _value; }

 protected:
  std::any _value;

 private:
  friend struct detail::GenericView;

  // A Generic that reads held in place, for packing a container's element
  // without copying it. Only the packer makes one, as a temporary that a
  // codec sees as a const Generic for the duration of one call.
  struct ViewOf {};
  Generic(ViewOf /*tag*/, const std::any& held) : _view(&held) {}

  const std::any* _view = nullptr;
};

}  // namespace encoding
