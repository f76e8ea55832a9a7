/*
 * A variant holds either the value (index 0) or the error (index 1). Err wraps an error in
 * ErrValue so that a return statement converts to whichever Result the function declares. Unit
 * with Ok stands for a success that carries nothing, in Status.
 */
#pragma once
// Failures are values: every fallible operation returns Result<T, E>.
#include <type_traits>
#include <utility>
#include <variant>

namespace reraduz {

template <class E>
struct ErrValue {
  E error;
};

// Err(e) converts to any Result<T, E'> whose E' is constructible from e.
template <class E>
ErrValue<std::decay_t<E>> Err(E&& e) {
  return {std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(ErrValue<U>&& e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() and error() go through std::get, which throws bad_variant_access on the other
  // alternative, so callers test ok() or the bool conversion first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The rvalue overloads move the held object out, so a temporary Result's contents can be taken
  // without a copy.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result<void-like> helper.
template <class E>
using Status = Result<Unit, E>;

inline Unit Ok() {
  return {};
}

}  // namespace reraduz
