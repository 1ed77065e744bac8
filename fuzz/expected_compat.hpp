// Clang 14 cannot use libstdc++ 12's <expected> (it needs newer concepts support), so the fuzz build
// force-includes this minimal stand-in with just what the wire module uses. GCC builds never see it.
#pragma once
#include <version>
#if !defined(__cpp_lib_expected)
#include <utility>
#include <variant>

namespace std {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename T, typename E>
class expected {
 public:
  template <typename U = T>
  expected(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <typename G>
  expected(unexpected<G> error) : state_(std::in_place_index<1>, E(std::move(error).error())) {}
  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace std
#endif
